// The application's command language as the operations use it: every command they send and
// the rules that read its replies.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/records.h"

namespace brisel {

namespace command {
inline constexpr std::string_view IDENTITY = "*IDN?";
/// "1" once the application is idle.
inline constexpr std::string_view READY = "*STB?";
inline constexpr std::string_view CAPTURE_START = "*LA:CAPTURE:START";
inline constexpr std::string_view CAPTURE_STOP = "*LA:CAPTURE:STOP";
inline constexpr std::string_view CAPTURE_STATE = "*LA:CAPTURE:STATUS?";
inline constexpr std::string_view CAPTURE_TRIGGERED = "*LA:CAPTURE:TRIGGERED?";
inline constexpr std::string_view CAPTURE_PROGRESS = "*LA:CAPTURE:PROGRESS?";
}  // namespace command

/// "*FILE:LOAD" with the quoted path; built (and refused) without sending.
[[nodiscard]] std::expected<std::string, CoreError> open_capture_command(std::string_view path);
/// "*FILE:SAVEIMAGE" with the quoted path and " -WAVEAREA", after the file-name check.
[[nodiscard]] std::expected<std::string, CoreError> waveform_image_command(std::string_view path);
/// "*FILE:CLOSE" for every page or only the current one.
std::string_view close_capture_command(bool all);
/// The row count query of `source`'s report.
std::string_view row_count_command(ReportSource source);
/// The column count query of `source`'s report.
std::string_view column_count_command(ReportSource source);
/// The command that saves the whole report to the user's `path`, after the checks that come
/// before sending it (layout options, file name, quoting).
[[nodiscard]] std::expected<std::string, CoreError> report_export_command(ReportSource source,
                                                                          const ExportRequest& request);
/// The save command of `source`'s report into `quoted_path`, `flags` following it.
std::string report_save_command(ReportSource source, std::string_view quoted_path, std::string_view flags);
/// The flags that save the whole report: none for the decode report, " -SAVEALL" for the exerciser's.
std::string_view whole_report_flags(ReportSource source);
/// The flags that save rows `first`..`last` of every one of `columns` columns.
std::string range_flags(std::uint64_t first, std::uint64_t last, std::uint64_t columns);
/// A native path as a command shows it, backslashes turned into forward slashes; empty when
/// the path is not valid UTF-8, since no command can name that file.
std::optional<std::string> path_for_command(const std::filesystem::path& path);
/// A native path as text for messages: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);
/// True when the file name (after the last slash or backslash) has a dot that is neither
/// its first nor its last character.
bool has_file_extension(std::string_view path);

/// A query that needs a reply: an absent one is `Command` carrying `NoReturnData`.
[[nodiscard]] std::expected<std::string, CoreError> require_reply(
    std::expected<std::optional<std::string>, CoreError> result);
/// The "1" rule: true exactly when the reply, trimmed, is the single character 1.
bool is_one(std::string_view reply);
/// Reads a row or column count reply.
[[nodiscard]] std::expected<std::uint64_t, CoreError> parse_count(const std::optional<std::string>& reply);
/// The percent rule: "42%" gives 42; absent when the reply does not say.
std::optional<double> parse_percent(std::string_view reply);

}  // namespace brisel
