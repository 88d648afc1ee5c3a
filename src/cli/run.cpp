// One run of brisel after parsing: bind, connect, perform one subcommand, disconnect.
#include "cli/run.h"

#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "cli/error_report.h"
#include "cli/paths.h"
#include "core/adapter.h"
#include "core/loader.h"
#include "core/platform.h"
#include "core/session.h"
#include "core/stop_requests.h"

namespace brisel::cli {
namespace {

/// Writes and flushes `text`; the system's reason when it did not all arrive.
std::optional<std::string> write_all(std::FILE* stream, std::string_view text) {
  const auto written = platform::write_text(stream, text);
  if (written) return std::nullopt;
  if (written.error().value() == 0) return "the stream refused the text";
  return platform::error_text(written.error());
}

// A run that a stop request cut short says nothing more: what it was doing is given up.
std::optional<int> stopped() {
  switch (platform::stop_request()) {
    case platform::StopRequest::None:
      return std::nullopt;
    case platform::StopRequest::Interrupt:
      return EXIT_INTERRUPTED;
    case platform::StopRequest::Terminate:
      return EXIT_TERMINATED;
  }
  return std::nullopt;
}

int fail(std::FILE* err, std::optional<std::string_view> context, const CoreError& error) {
  write_all(err, error_report(context, error) + error_remarks(error));
  return EXIT_FAILED;
}

int fail(std::FILE* err, const SubcommandError& error) {
  if (const auto* own = std::get_if<Failure>(&error)) {
    write_all(err, failure_report(own->message, own->causes));
    return EXIT_FAILED;
  }
  return fail(err, std::nullopt, std::get<CoreError>(error));
}

/// Results first, then remarks. Output that cannot be written is a failed run: a script
/// must not take a full disk for an empty answer.
int print(std::FILE* out, std::FILE* err, const Output& output) {
  if (const auto reason = write_all(out, output.out)) {
    write_all(err, failure_report(WRITE_CONTEXT, {*reason}));
    return EXIT_FAILED;
  }
  write_all(err, output.err);
  return EXIT_OK;
}

}  // namespace

int run(const Cli& cli, std::FILE* out, std::FILE* err) {
  const auto library = ClientLibrary::load(cli.library);
  if (!library) return fail(err, LOAD_CONTEXT, library.error());

  auto session =
      Session::open(*library, app_type_value(cli.app_type), SessionConfig::with_timeout_seconds(cli.timeout_seconds));
  if (const auto status = stopped()) return *status;  // dropping the session closes it
  if (!session) {
    const int status = fail(err, CONNECT_CONTEXT, session.error());
    // The application is seen only from where its presence segment is (another TMPDIR on
    // POSIX, another session on Windows): say where it was looked for.
    if (session.error().is<err::ApplicationNotStarted>()) {
      write_all(err, "# looked for it " + platform::application_search_scope() + "\n");
    }
    return status;
  }

  std::expected<Output, SubcommandError> result = Output{};
  {
    // The adapter owns the session: leaving this scope closes the connection, whatever the result.
    Adapter adapter(std::move(*session), make_system_export_files(), cli.max_scan_rows);
    // A stop request gives up the command in flight and begins no other; a report transfer's
    // wait ends, and its temporary file goes.
    adapter.session().set_cancel_check([] { return platform::stop_request() != platform::StopRequest::None; });
    result = cli.subcommand->run(adapter, cli.arguments);
  }
  if (const auto status = stopped()) return *status;
  if (!result) {
    const int status = fail(err, result.error());
    const auto* core = std::get_if<CoreError>(&result.error());
    if (core && core->is<err::ReportTooLargeToScan>()) {
      write_all(err, "# " + std::string(MAX_SCAN_ROWS_OPTION) + " raises the limit, at the cost of holding the " +
                         "whole export in memory; export-report writes any size to a file\n");
    }
    return status;
  }

  return print(out, err, *result);
}

int main_entry(int argc, const char* const* argv) {
  platform::hold_closed_standard_streams();
  platform::catch_stop_requests();
  std::ostringstream out;
  std::ostringstream err;
  const auto parsed = parse_command_line(argc, argv, out, err);
  if (const auto* status = std::get_if<int>(&parsed)) {
    const int printed = print(stdout, stderr, Output{out.str(), err.str()});
    return printed == EXIT_OK ? *status : printed;
  }
  auto cli = std::get<Cli>(parsed);
  if (const auto refusal = settle_paths(cli)) {
    print(stdout, stderr, Output{{}, "error: " + *refusal + "\n"});
    return EXIT_USAGE;
  }
  return run(cli, stdout, stderr);
}

}  // namespace brisel::cli
