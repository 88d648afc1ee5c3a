// The stand-in's command line.
#include "sim/sim_options.h"

#include <CLI/CLI.hpp>

#include <map>

#include "common/app_type_table.h"
#include "sim/sim_platform.h"

namespace brisel::sim {
namespace {

// By spelling, so that --help lists them in the order it always has.
const std::map<std::string, std::string>& server_names() {
  static const std::map<std::string, std::string> names = [] {
    std::map<std::string, std::string> by_option;
    for (const common::AppTypeRow& row : common::APP_TYPES) by_option.emplace(row.option, row.server_name);
    return by_option;
  }();
  return names;
}

// CLI11 validator for CMD=N values.
struct CommandCount : CLI::Validator {
  CommandCount() {
    name_ = "CMD=N";
    func_ = [](std::string& value) -> std::string {
      std::string command;
      int count = 0;
      return parse_command_count(value, command, count) ? std::string()
                                                        : "expected COMMAND=N, e.g. '*STB?=3', got " + value;
    };
  }
};

// How long --export-answer-first leaves an older file alone after answering the save.
constexpr std::chrono::milliseconds ANSWER_FIRST_DELAY{500};

}  // namespace

std::string server_name_for(const std::string& app_type) {
  const auto it = server_names().find(app_type);
  return it == server_names().end() ? std::string() : it->second;
}

ParsedCommandLine parse_command_line(int argc, char** argv) {
  SimOptions o;
  CLI::App app{
      "analyser-sim: a stand-in for the analyser application. It holds the presence segment and "
      "the local-socket server of its application type, speaks the frame protocol and carries out "
      "the command language with real state: pages opened from capture files, a capture that "
      "moves through its phases, decode and exerciser reports exported over time, waveform images. "
      "Fault options make it misbehave on purpose. On start it prints 'analyser-sim ready: <server>' "
      "on standard output once it accepts connections; it logs to standard error; " +
          std::string(platform::stop_requests()) + " end it cleanly.",
      "analyser-sim"};
  app.get_formatter()->column_width(38);

  std::vector<std::string> types;
  for (const auto& [t, _] : server_names()) types.push_back(t);
  app.add_option("--app-type", o.app_type, "Application type whose server name to take")
      ->check(CLI::IsMember(types))
      ->capture_default_str();
  app.add_option("--open", o.open, "Open this capture file as a page at start (repeatable)")->type_name("FILE");
  app.add_option("--max-pages", o.instrument.max_pages, "Most pages open at once; one more answers SubWndCntExceed")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  std::optional<std::string> identity;
  app.add_option("--identity", identity, "Reply to *IDN? (default names the application type)")->type_name("TEXT");
  app.add_flag("--presence-only", o.presence_only, "Hold the presence segment but never listen (a hung application)");
  app.add_flag("--quiet", o.quiet, "Log no line per command");

  auto* capture = app.add_option_group("Capture timings", "Phase lengths; they override a capture file's timings");
  capture->add_option("--trigger-ms", o.instrument.trigger_wait_ms, "Time in \"Wait For Trigger\"")
      ->check(CLI::Range(0, 3600000));
  capture->add_option("--capture-ms", o.instrument.capture_ms, "Time from trigger to 100 %")
      ->check(CLI::Range(0, 3600000));
  capture->add_option("--analysis-ms", o.instrument.analysis_ms, "Time analysing before \"Analysis Finished\"")
      ->check(CLI::Range(0, 3600000));

  auto* exports = app.add_option_group("Exports", "How report exports are written");
  exports->add_option("--export-rate", o.exports.bytes_per_second, "Bytes per second written to an export file")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 40))
      ->capture_default_str();
  exports->add_flag("--export-never-finish", o.exports.never_finish, "Truncate export files and never write them");
  exports->add_flag("--export-invalid-utf8", o.exports.invalid_utf8, "Put bytes that are not UTF-8 into export files");
  exports->add_flag("--export-garbled", o.exports.garbled_rows, "Write export rows as plain comma-separated values");
  exports
      ->add_option("--export-stop-after", o.exports.stop_after,
                   "Stop writing an export file once it holds this many bytes, as on a full disk")
      ->type_name("BYTES");
  auto* pause_at = exports
                       ->add_option("--export-pause-at", o.exports.pause_at,
                                    "Pause writing an export file once it holds this many bytes")
                       ->type_name("BYTES");
  std::uint64_t pause_ms = 2000;
  exports->add_option("--export-pause-ms", pause_ms, "How long --export-pause-at pauses")
      ->type_name("MS")
      ->check(CLI::Range(std::uint64_t{0}, std::uint64_t{3600000}))
      ->needs(pause_at)
      ->capture_default_str();
  exports->add_flag("--export-leaves-idle", o.instrument.export_leaves_idle,
                    "Answer *STB? with 1 while an export file is still being written, which the application "
                    "does not (it is busy until the last byte is written)");
  bool answer_first = false;
  exports->add_flag("--export-answer-first", answer_first,
                    "Answer a save before emptying an older file at its path; the file is emptied and written "
                    "half a second later");
  // Dropping the end of a range is what the application does, so it is the default; the old
  // flag stays accepted for scripts that name it.
  auto* drops = exports->add_flag("--px-range-drops-last", o.instrument.px_range_drops_last,
                                  "Leave the last row of a *PX:REPORT:SAVE -SAVERANGE export out, as the "
                                  "application does (the default)");
  bool keeps_last = false;
  exports
      ->add_flag("--px-range-keeps-last", keeps_last,
                 "Write every row of a -SAVERANGE export, which the application does not (ideal behaviour)")
      ->excludes(drops);

  auto* faults =
      app.add_option_group("Faults", "Misbehaviour on purpose; CMD is a command header such as '*STB?', or ALL");
  faults->add_option("--fault-delay-ms", o.faults.delay_ms, "Delay before every answer")->check(CLI::Range(0, 3600000));
  std::vector<std::string> delays, busy;
  faults->add_option("--fault-delay", delays, "Delay before the answers of one command (repeatable)")
      ->type_name("CMD=MS")
      ->check(CommandCount());
  faults->add_option("--fault-busy", busy, "Answer SwBusy the first N times (repeatable)")
      ->type_name("CMD=N")
      ->check(CommandCount());
  std::vector<std::string> never, drop;
  faults->add_option("--fault-never-answer", never, "Never answer this command (repeatable)")->type_name("CMD");
  faults->add_option("--fault-drop-on", drop, "Close the connection on this command (repeatable)")->type_name("CMD");
  faults->add_option("--fault-garbage", o.faults.garbage_bytes, "Send this many garbage bytes before every answer")
      ->check(CLI::Range(0, 1 << 20));
  faults->add_flag("--fault-byte-counted", o.faults.byte_counted,
                   "Count text replies' length in bytes, not UTF-16 code units");
  faults->add_flag("--fault-data-frames", o.faults.data_frames, "Answer with data frames instead of text frames");

  auto* gen = app.add_option_group("Generator", "Write a large capture file and exit");
  auto* gen_file = gen->add_option("--generate-capture", o.generate_capture,
                                   "Write a capture whose two reports each hold --rows rows, then exit")
                       ->type_name("FILE");
  gen->add_option("--rows", o.rows, "Rows per report for --generate-capture")
      ->check(CLI::Range(std::uint64_t{0}, std::uint64_t{100'000'000}))
      ->needs(gen_file)
      ->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return {std::nullopt, app.exit(e)};
  }

  if (keeps_last) o.instrument.px_range_drops_last = false;
  o.exports.pause = std::chrono::milliseconds(pause_ms);
  if (answer_first) o.exports.answer_first = ANSWER_FIRST_DELAY;
  o.instrument.identity = identity.value_or(default_identity(o.app_type));
  for (const auto& d : delays) {
    std::string command;
    int ms = 0;
    parse_command_count(d, command, ms);
    o.faults.delay_ms_for[command] = ms;
  }
  for (const auto& b : busy) {
    std::string command;
    int n = 0;
    parse_command_count(b, command, n);
    o.faults.busy_first[command] = n;
  }
  o.faults.never_answer.insert(never.begin(), never.end());
  o.faults.drop_on.insert(drop.begin(), drop.end());
  return {std::move(o), 0};
}

}  // namespace brisel::sim
