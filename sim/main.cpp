// analyser-sim: the stand-in for the analyser application, for tests, demos and benchmarks.
#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "sim/capture.h"
#include "sim/sim_options.h"
#include "sim/sim_server.h"

namespace {

int signal_pipe[2] = {-1, -1};

void on_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(signal_pipe[1], &byte, 1);
}

// SIGINT and SIGTERM end the event loop from inside it, so the socket file and the presence
// segment are removed on the way out.
bool install_signal_handlers() {
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}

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
  auto parsed = parse_command_line(argc, argv);
  if (!parsed.options) return parsed.exit_status;
  SimOptions& options = *parsed.options;
  if (options.generate_capture) return generate(*options.generate_capture, options.rows);

  if (!install_signal_handlers()) {
    std::perror("analyser-sim: pipe");
    return 1;
  }
  QCoreApplication app(argc, argv);
  QSocketNotifier notifier(signal_pipe[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });

  ExportWriter exports(options.exports);
  Instrument instrument(options.instrument, exports);
  for (const auto& file : options.open) {
    std::string error;
    const Status s = instrument.open_page(file, &error);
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
