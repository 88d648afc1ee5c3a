// The kind and retry advice of every core error variant.
#include "core/error_class.h"

#include <type_traits>
#include <variant>

namespace brisel {

ErrorClass classify(const CoreError& error, bool unsafe_to_repeat) {
  return std::visit(
      [&](const auto& e) -> ErrorClass {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, err::LibraryLoad> || std::is_same_v<E, err::MissingSymbol> ||
                      std::is_same_v<E, err::LibraryNotFound>) {
          return {"library_unavailable", false};
        } else if constexpr (std::is_same_v<E, err::ApplicationNotStarted>) {
          return {"application_not_started", false};
        } else if constexpr (std::is_same_v<E, err::FailedToConnect>) {
          return {"failed_to_connect", true};
        } else if constexpr (std::is_same_v<E, err::Busy>) {
          return {"busy", true};
        } else if constexpr (std::is_same_v<E, err::PreconditionFailed>) {
          return {"precondition_failed", false};
        } else if constexpr (std::is_same_v<E, err::PageLimitReached>) {
          return {"page_limit_reached", false};
        } else if constexpr (std::is_same_v<E, err::UnspecifiedFailure>) {
          return {"unspecified_failure", false};
        } else if constexpr (std::is_same_v<E, err::Timeout>) {
          return {"timeout", !unsafe_to_repeat};
        } else if constexpr (std::is_same_v<E, err::Command>) {
          return {"command_failed", false};
        } else if constexpr (std::is_same_v<E, err::InteriorNul> || std::is_same_v<E, err::UnquotableParameter> ||
                             std::is_same_v<E, err::MissingFileExtension>) {
          return {"invalid_parameter", false};
        } else if constexpr (std::is_same_v<E, err::NothingToExport>) {
          return {"nothing_to_export", false};
        } else if constexpr (std::is_same_v<E, err::ReportTooLargeToScan>) {
          return {"report_too_large_to_scan", false};
        } else if constexpr (std::is_same_v<E, err::UnknownColumn>) {
          return {"unknown_column", false};
        } else if constexpr (std::is_same_v<E, err::UnexpectedReply>) {
          return {"unexpected_reply", false};
        } else if constexpr (std::is_same_v<E, err::NotUtf8>) {
          return {"response_not_utf8", false};
        } else if constexpr (std::is_same_v<E, err::TemporaryFile>) {
          return {"temporary_file_failed", false};
        } else {
          static_assert(std::is_same_v<E, err::Unsupported>, "every variant needs a class");
          return {"unsupported", false};
        }
      },
      error.value());
}

}  // namespace brisel
