// One run of brisel after parsing: bind, connect, perform one subcommand, disconnect.
#include "cli/run.h"

#include <cerrno>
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

namespace brisel::cli {
namespace {

/// Writes and flushes `text`; the system's reason when it did not all arrive.
std::optional<std::string> write_all(std::FILE* stream, std::string_view text) {
  errno = 0;
  const bool written = text.empty() || std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  if (written && std::fflush(stream) == 0 && !std::ferror(stream)) return std::nullopt;
  const int reason = errno;
  std::clearerr(stream);
  if (reason == 0) return "the stream refused the text";
  return std::error_code(reason, std::generic_category()).message();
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
    Adapter adapter(std::move(*session), make_system_export_files());
    result = cli.subcommand->run(adapter, cli.arguments);
  }
  if (!result) return fail(err, result.error());

  return print(out, err, *result);
}

int main_entry(int argc, const char* const* argv) {
  platform::hold_closed_standard_streams();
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
