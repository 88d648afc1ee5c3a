// The mapping from every core error variant to its code, kind, retry advice and data keys.
#include "mcp/mcp_error.h"

#include <chrono>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error_class.h"
#include "core/platform.h"

namespace brisel::mcp {
namespace {

using nlohmann::json;

constexpr std::string_view TIMEOUT_REASON =
    "the application may already have run this command and been slow to answer, so sending it "
    "again could apply it twice; check the current state before deciding";
constexpr std::string_view NOTE_UNSPECIFIED =
    "the application returned a bare failure; its status code is indistinguishable from "
    "application-not-started on the wire";
constexpr std::string_view UNKNOWN_COLUMN_REASON =
    "omit the column to search every field; naming one that is not in the report is refused "
    "rather than widened";

// Kind and retry advice come from the core's classification; this adds the code and the keys.
struct Mapping {
  std::int32_t code;
  json extra = json::object();
};

// The tool through which a client asks for each operation the core may refuse.
std::string_view tool_running(Operation operation) {
  switch (operation) {
    case Operation::ReportExport:
      return "export_report";
  }
  return "";
}

std::int64_t whole_millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

Mapping map_variant(const CoreError::Variant& value, bool unsafe_to_repeat) {
  using namespace rpc_code;
  return std::visit(
      [&](const auto& e) -> Mapping {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, err::LibraryLoad> || std::is_same_v<E, err::MissingSymbol> ||
                      std::is_same_v<E, err::LibraryNotFound>) {
          return {INTERNAL_ERROR};
        } else if constexpr (std::is_same_v<E, err::ApplicationNotStarted>) {
          // Where it was looked for, as brisel's remark says: a host started without the user's
          // TMPDIR looks in another directory than the application's.
          return {
              INTERNAL_ERROR,
              {{"search_scope", platform::application_search_scope()}, {"server_name", std::string(e.server_name)}}};
        } else if constexpr (std::is_same_v<E, err::FailedToConnect>) {
          return {INTERNAL_ERROR, {{"status_code", e.status.code()}}};
        } else if constexpr (std::is_same_v<E, err::Busy>) {
          return {INTERNAL_ERROR, {{"status_code", e.status.code()}}};
        } else if constexpr (std::is_same_v<E, err::PreconditionFailed>) {
          return {INVALID_REQUEST, {{"required_page", std::string(e.page)}}};
        } else if constexpr (std::is_same_v<E, err::PageLimitReached>) {
          return {INVALID_REQUEST, {{"remedy", "call close_capture, then retry"}}};
        } else if constexpr (std::is_same_v<E, err::UnspecifiedFailure>) {
          return {INTERNAL_ERROR, {{"note", NOTE_UNSPECIFIED}}};
        } else if constexpr (std::is_same_v<E, err::Timeout>) {
          Mapping m{INTERNAL_ERROR, {{"waited_ms", whole_millis(e.duration)}}};
          if (unsafe_to_repeat) m.extra["reason"] = TIMEOUT_REASON;
          return m;
        } else if constexpr (std::is_same_v<E, err::Command>) {
          return {INTERNAL_ERROR, {{"status_code", e.status.code()}}};
        } else if constexpr (std::is_same_v<E, err::InteriorNul>) {
          return {INVALID_PARAMS, {{"reason", "interior NUL byte"}}};
        } else if constexpr (std::is_same_v<E, err::UnquotableParameter>) {
          return {INVALID_PARAMS, {{"reason", std::string(e.reason)}}};
        } else if constexpr (std::is_same_v<E, err::MissingFileExtension>) {
          std::string reason =
              std::string(e.what) + " must name a file with an extension, such as " + std::string(e.example);
          return {INVALID_PARAMS, {{"reason", std::move(reason)}}};
        } else if constexpr (std::is_same_v<E, err::NothingToExport>) {
          std::string reason = "the " + std::string(e.report) +
                               " report has no rows; capture something, or wait for the analysis to "
                               "finish, before exporting";
          return {INVALID_REQUEST, {{"reason", std::move(reason)}}};
        } else if constexpr (std::is_same_v<E, err::ReportTooLargeToScan>) {
          std::string reason = "the report holds " + std::to_string(e.rows) + " rows, more than the " +
                               std::to_string(e.limit) +
                               " that can be read in one go; capture less, or export it to a file instead (the "
                               "server's operator can raise the limit with brisel-mcp --max-scan-rows)";
          return {INVALID_PARAMS, {{"reason", std::move(reason)}}};
        } else if constexpr (std::is_same_v<E, err::UnknownColumn>) {
          return {INVALID_PARAMS,
                  {{"column", e.name}, {"available_columns", e.available}, {"reason", UNKNOWN_COLUMN_REASON}}};
        } else if constexpr (std::is_same_v<E, err::UnexpectedReply>) {
          Mapping m{INTERNAL_ERROR, {{"what", std::string(e.what)}}};
          if (e.time_limit) {
            // The limit is the operator's to raise, not the agent's: say which one it is.
            m.extra["waited_ms"] = whole_millis(*e.time_limit);
            m.extra["reason"] = "the application did not finish writing the export file within " +
                                render_duration(*e.time_limit) +
                                ", the server's time limit per command; brisel-mcp --timeout raises it";
          }
          return m;
        } else if constexpr (std::is_same_v<E, err::NotUtf8>) {
          return {INTERNAL_ERROR};
        } else if constexpr (std::is_same_v<E, err::TemporaryFile>) {
          return {INTERNAL_ERROR, {{"directory", e.directory}, {"reason", e.reason}}};
        } else {
          static_assert(std::is_same_v<E, err::Unsupported>, "every variant needs a row");
          return {METHOD_NOT_FOUND,
                  {{"tool", std::string(tool_running(e.operation))}, {"reason", std::string(e.reason)}}};
        }
      },
      value);
}

}  // namespace

json ProtocolError::to_json() const {
  json out = {{"code", code}, {"message", message}};
  if (data) out["data"] = *data;
  return out;
}

ProtocolError to_protocol_error(const CoreError& error, bool unsafe_to_repeat) {
  Mapping m = map_variant(error.value(), unsafe_to_repeat);
  const ErrorClass error_class = classify(error, unsafe_to_repeat);
  json data = std::move(m.extra);
  data["kind"] = error_class.kind;
  data["retryable"] = error_class.retryable;
  return ProtocolError{m.code, error.message(), std::move(data)};
}

ProtocolError plain_error(std::int32_t code, std::string message) {
  return ProtocolError{code, std::move(message), std::nullopt};
}

ProtocolError invalid_request(std::string detail) {
  return plain_error(rpc_code::INVALID_REQUEST, "Invalid request: " + std::move(detail));
}

}  // namespace brisel::mcp
