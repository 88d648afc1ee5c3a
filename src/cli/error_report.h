// The report brisel prints on standard error when a run fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace brisel::cli {

inline constexpr std::string_view LOAD_CONTEXT = "could not load the Brisel client library";
inline constexpr std::string_view CONNECT_CONTEXT = "could not connect to the application";
inline constexpr std::string_view WRITE_CONTEXT = "could not write to standard output";

/// The errors `error` carries beneath its own message, innermost last: the loader's own
/// description for a failed load, the decoder's for a reply that is not UTF-8.
std::vector<std::string> carried_causes(const CoreError& error);

/// "Error: " and the context (or the error's message when there is none); then, when there
/// are causes, a blank line, "Caused by:" and one four-space indented line per cause,
/// numbered from 0 when there are two or more. Ends with a line feed.
std::string error_report(std::optional<std::string_view> context, const CoreError& error);

/// Remark lines ("# ...", each ending with a line feed) that follow the report of `error`:
/// when one of brisel's own limits ran out, which one and how to raise it. Empty otherwise.
std::string error_remarks(const CoreError& error);

/// The same layout for a failure of brisel's own: "Error: " and `message`, then the causes.
std::string failure_report(std::string_view message, const std::vector<std::string>& causes);

}  // namespace brisel::cli
