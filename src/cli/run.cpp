// One run of brisel after parsing: bind, connect, perform one subcommand, disconnect.
#include "cli/run.h"

#include <iostream>
#include <sstream>
#include <string_view>

#include "cli/error_report.h"
#include "core/adapter.h"
#include "core/loader.h"
#include "core/session.h"

namespace brisel::cli {
namespace {

void write_all(std::FILE* stream, std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int fail(std::FILE* err, std::optional<std::string_view> context, const CoreError& error) {
  write_all(err, error_report(context, error));
  return EXIT_FAILED;
}

}  // namespace

int run(const Cli& cli, std::FILE* out, std::FILE* err) {
  const auto library = ClientLibrary::load(cli.library);
  if (!library) return fail(err, LOAD_CONTEXT, library.error());

  auto session = Session::open(*library, Session::Clock::now(), app_type_value(cli.app_type),
                               SessionConfig::with_timeout_seconds(cli.timeout_seconds));
  if (!session) return fail(err, CONNECT_CONTEXT, session.error());

  std::expected<Output, CoreError> result = Output{};
  {
    // The adapter owns the session: leaving this scope closes the connection, whatever the result.
    Adapter adapter(std::move(*session), make_file_system_reader());
    result = cli.subcommand->run(adapter, cli.arguments);
  }
  if (!result) return fail(err, std::nullopt, result.error());

  write_all(out, result->out);
  write_all(err, result->err);
  return EXIT_OK;
}

int main_entry(int argc, const char* const* argv) {
  std::ostringstream out;
  std::ostringstream err;
  const auto parsed = parse_command_line(argc, argv, out, err);
  write_all(stdout, out.str());
  write_all(stderr, err.str());
  if (const auto* status = std::get_if<int>(&parsed)) return *status;
  return run(std::get<Cli>(parsed), stdout, stderr);
}

}  // namespace brisel::cli
