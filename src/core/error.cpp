// The core's error messages, one per variant.
#include "core/error.h"

#include <cstddef>

namespace brisel {
namespace {

// The separator goes before every item but the first, so "A" and "B" with ", " give "A, B", and an
// empty list gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += separator;
    out += items[i];
  }
  return out;
}

// Replaces each "{}" in `pattern` with the next argument, in order.
std::string as_text(std::string_view text) { return std::string(text); }
// Lets fill take numbers beside text, since it passes each of its arguments through as_text.
template <class T>
requires std::is_integral_v<T> std::string as_text(T number) { return std::to_string(number); }

// The pattern is scanned once and inserted text is never scanned again, so a path that itself
// contains "{}" comes out unchanged. Placeholders beyond the last argument stay as written, and
// surplus arguments are ignored. At least one argument is needed, because `values` would otherwise
// be an array of no elements; messages without placeholders are therefore built as plain strings.
template <class... Args>
std::string fill(std::string_view pattern, const Args&... args) {
  const std::string values[] = {as_text(args)...};
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next < sizeof...(Args)) {
      out += values[next++];
      // Steps over the closing brace; the loop's own increment has only the opening one to pass.
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// Merges the call operators of several lambdas into one overload set, so std::visit picks the
// lambda by the type of the alternative held. An alternative that no lambda accepts fails to
// compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

// The switch has no default, which lets compilers warn when a new enumerator is left out. The
// return after it covers a value outside the enumeration.
std::string_view operation_name(Operation operation) {
  switch (operation) {
    case Operation::ReportExport:
      return "report export";
  }
  return "operation";
}

// std::visit needs the same return type from every lambda, which is why the fixed texts are
// wrapped in std::string instead of being returned as literals.
std::string CoreError::message() const {
  return std::visit(
      Overloaded{
          [](const err::LibraryLoad& e) {
            return fill("could not load the Brisel client library from {}: {}", e.path, e.source);
          },
          [](const err::MissingSymbol& e) {
            return fill("the Brisel client library at {} does not export {}", e.path, e.symbol);
          },
          [](const err::LibraryNotFound&) {
            return std::string("no Brisel client library found; pass --library or set BRISEL_LIBRARY");
          },
          [](const err::ApplicationNotStarted& e) {
            return fill("the application is not running (no {} server)", e.server_name);
          },
          [](const err::FailedToConnect& e) {
            return fill("could not connect to the running application: {}", e.status.to_string());
          },
          [](const err::Busy&) { return std::string("the application is busy; retry the command"); },
          [](const err::PreconditionFailed& e) { return fill("command needs the {} page to be open first", e.page); },
          [](const err::PageLimitReached&) {
            return std::string("the application is holding its maximum number of pages; close one first");
          },
          [](const err::UnspecifiedFailure&) {
            return std::string("the application refused the command without giving a reason");
          },
          [](const err::Timeout& e) { return fill("command did not finish within {}", render_duration(e.duration)); },
          [](const err::Command& e) { return fill("command failed: {}", e.status.to_string()); },
          [](const err::InteriorNul&) {
            return std::string("command contains an interior NUL byte and cannot be sent");
          },
          [](const err::UnquotableParameter& e) {
            return fill("parameter cannot be expressed in a command: {}", e.reason);
          },
          [](const err::MissingFileExtension& e) {
            // The error's `what` opens the sentence, so it has to read as its subject:
            // waveform_image_command's values give "the image path must name a file with an
            // extension, such as .png".
            return fill("{} must name a file with an extension, such as {}", e.what, e.example);
          },
          [](const err::NothingToExport& e) {
            return fill("the {} report has no rows, so there is nothing to export", e.report);
          },
          [](const err::ReportTooLargeToScan& e) {
            return fill(
                "the report holds {} rows, more than the {} that can be read in one go; narrow "
                "the capture",
                e.rows, e.limit);
          },
          [](const err::UnknownColumn& e) {
            // The column names are joined into a single argument first, because fill gives each
            // placeholder exactly one value.
            return fill("no column named {}; the report has {}", e.name, join(e.available, ", "));
          },
          [](const err::UnexpectedReply& e) { return fill("could not make sense of {}", e.what); },
          [](const err::NotUtf8& e) { return fill("the response is not valid UTF-8: {}", describe(e.error)); },
          [](const err::Unsupported& e) {
            // The reason ends the sentence after a colon, so it is worded without a capital or a
            // full stop of the message's own.
            return fill("{} with these options is not available over Brisel: {}", operation_name(e.operation),
                        e.reason);
          },
          [](const err::TemporaryFile& e) {
            return fill("could not create a temporary export file in {}: {}", e.directory, e.reason);
          },
      },
      value_);
}

}  // namespace brisel
