// analyser-sim: the stand-in for the analyser application, for tests, demos and benchmarks.
#include <QCoreApplication>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "sim/capture.h"
#include "sim/sim_options.h"
#include "sim/sim_platform.h"
#include "sim/sim_server.h"

namespace {

int generate(const std::string& path, std::uint64_t rows) {
  const auto capture = brisel::sim::generate_capture(rows);
  std::string error;
  if (!brisel::sim::save_capture(capture, path, &error)) {
    std::cerr << "analyser-sim: " << error << "\n";
    return 1;
  }
  std::cerr << "analyser-sim: wrote " << path << " (" << rows << " rows in each report)\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brisel::sim;
  std::vector<std::string> arguments = platform::arguments(argc, argv);
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  auto parsed = parse_command_line(static_cast<int>(arguments.size()), pointers.data());
  if (!parsed.options) return parsed.exit_status;
  SimOptions& options = *parsed.options;
  if (options.generate_capture) return generate(*options.generate_capture, options.rows);

  QCoreApplication app(argc, argv);
  // A stop request ends the event loop from inside it, so the socket and the presence segment
  // are removed on the way out.
  if (!platform::quit_on_stop_requests()) {
    std::perror("analyser-sim: cannot watch for stop requests");
    return 1;
  }

  ExportWriter exports(options.exports);
  Instrument instrument(options.instrument, exports);
  for (const auto& file : options.open) {
    std::string error;
    const Status s = instrument.open_page(platform::path_from_text(file), &error);
    if (s != Status::NoError) {
      std::cerr << "analyser-sim: cannot open " << file << ": " << error << " (" << status_name(s) << ")\n";
      return 1;
    }
  }
  FaultPlan faults(options.faults);
  const QString server_name = QString::fromStdString(server_name_for(options.app_type));
  SimServer server({server_name, options.presence_only, options.quiet}, instrument, faults);
  QString error;
  if (!server.start(&error)) {
    std::cerr << "analyser-sim: " << error.toStdString() << "\n";
    return 1;
  }
  std::cerr << "analyser-sim: " << (options.presence_only ? "holding the presence segment of " : "serving as ")
            << server_name.toStdString() << " with " << instrument.page_count() << " page(s) open\n";
  std::printf("analyser-sim ready: %s%s\n", server_name.toUtf8().constData(),
              options.presence_only ? " (presence only)" : "");
  std::fflush(stdout);

  const int status = QCoreApplication::exec();
  server.shutdown();
  std::cerr << "analyser-sim: stopped\n";
  return status;
}
