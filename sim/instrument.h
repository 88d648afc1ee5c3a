// The application's state and command language: pages, the capture's phases, reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_type_table.h"
#include "sim/capture.h"
#include "sim/command_text.h"
#include "sim/export_writer.h"
#include "sim/status_codes.h"

namespace brisel::sim {

/// The reply to *IDN? of an application type: its model and the stand-in's version.
std::string default_identity(std::string_view app_type);

struct InstrumentOptions {
  std::string identity = default_identity(common::DEFAULT_APP_TYPE.option);
  size_t max_pages = 8;
  /// Phase timings; when unset, the page's capture file says, else CaptureTimings' defaults.
  std::optional<int> trigger_wait_ms;
  std::optional<int> capture_ms;
  std::optional<int> analysis_ms;
  /// Leaves the last row of a -SAVERANGE export out, as the application does; off only for
  /// the ideal behaviour.
  bool px_range_drops_last = true;
  /// "*STB?" answers 1 while an export file is still being written, which the application does
  /// not do: it is busy until the last byte is out.
  bool export_leaves_idle = false;
};

/// What a command gave: reply texts (UTF-8) and a status. The result frame's value follows.
struct Answer {
  std::vector<std::string> replies;
  Status status = Status::NoError;

  std::int32_t result() const {
    if (status != Status::NoError) return BriselCommandNotSent;
    return replies.empty() ? BriselCommandNone : BriselCommandReply;
  }
  static Answer reply(std::string text) { return Answer{{std::move(text)}, Status::NoError}; }
  static Answer done() { return Answer{}; }
  static Answer failed(Status s) { return Answer{{}, s}; }
};

enum class CapturePhase { Idle, WaitForTrigger, Capturing, Analyzing, Finished };

/// The application's own name of a phase ("Wait For Trigger", "Analysis Finished").
std::string_view phase_name(CapturePhase phase);

class Instrument {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  Instrument(InstrumentOptions options, ExportWriter& exports, Clock clock = std::chrono::steady_clock::now);

  /// Carries out one command and says what to answer. Never throws for bad input.
  Answer execute(std::string_view command);

  /// Opens a capture file as a new page, as "*FILE:LOAD" does; `error` gets the reason.
  Status open_page(const std::filesystem::path& path, std::string* error = nullptr);

  size_t page_count() const { return pages_.size(); }
  CapturePhase phase();

 private:
  struct Page {
    std::string name;
    std::shared_ptr<const Capture> original;  ///< as loaded: what a new capture replays
    std::shared_ptr<const Capture> current;   ///< what the reports show now
    std::uint64_t id = 0;
  };

  struct Run {
    std::uint64_t page_id = 0;
    std::chrono::steady_clock::time_point started;
    CaptureTimings timings;
    std::optional<std::chrono::steady_clock::time_point> stopped;
    bool applied = false;
  };

  struct RunView {
    CapturePhase phase = CapturePhase::Idle;
    double progress = 0;  ///< 0..1 of the capture phase
    bool triggered = false;
  };

  using Handler = Answer (Instrument::*)(const CommandText&);
  static const std::vector<std::pair<std::string_view, Handler>>& handlers();

  Answer identify(const CommandText&);
  Answer status_byte(const CommandText&);
  Answer file_load(const CommandText&);
  Answer file_close(const CommandText&);
  Answer file_save_image(const CommandText&);
  Answer capture_start(const CommandText&);
  Answer capture_stop(const CommandText&);
  Answer capture_status(const CommandText&);
  Answer capture_triggered(const CommandText&);
  Answer capture_progress(const CommandText&);
  Answer la_row_count(const CommandText&);
  Answer la_column_count(const CommandText&);
  Answer la_save(const CommandText&);
  Answer px_row_count(const CommandText&);
  Answer px_column_count(const CommandText&);
  Answer px_save(const CommandText&);

  RunView view(std::chrono::steady_clock::time_point now) const;
  /// Brings a finished run's result into its page.
  void settle();
  Page* find_page(std::uint64_t id);
  Page* la_page();
  Page* px_page();
  bool run_busy_on(const Page& page);
  std::expected<const Report*, Status> la_report();
  std::expected<const Report*, Status> px_report();
  CaptureTimings timings_for(const Capture& capture) const;

  InstrumentOptions options_;
  ExportWriter& exports_;
  Clock clock_;
  std::vector<Page> pages_;
  std::optional<Run> run_;
  std::uint64_t next_page_id_ = 1;
};

}  // namespace brisel::sim
