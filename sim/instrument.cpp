// The application's state and command language: dispatch, pages and the capture's phases.
#include "sim/instrument.h"

#include <algorithm>
#include <cmath>

#include "common/version.h"
#include "sim/sim_platform.h"
#include "sim/waveform_image.h"

namespace brisel::sim {
namespace {

using std::chrono::milliseconds;

bool no_params(const CommandText& c) { return c.params.empty(); }

}  // namespace

std::string default_identity(std::string_view app_type) {
  const common::AppTypeRow* row = common::find_app_type_by_option(app_type);
  std::string model(row != nullptr ? row->server_name : std::string_view());
  if (const auto us = model.find('_'); us != std::string::npos) model = model.substr(us + 1);
  return "Corva," + model + " Protocol Analyzer (analyser-sim),SIM-000001," + std::string(common::VERSION);
}

std::string_view phase_name(CapturePhase phase) {
  switch (phase) {
    case CapturePhase::Idle:
      return "Idle";
    case CapturePhase::WaitForTrigger:
      return "Wait For Trigger";
    case CapturePhase::Capturing:
      return "Capturing";
    case CapturePhase::Analyzing:
      return "Analyzing";
    case CapturePhase::Finished:
      return "Analysis Finished";
  }
  return "Idle";
}

Instrument::Instrument(InstrumentOptions options, ExportWriter& exports, Clock clock)
    : options_(std::move(options)), exports_(exports), clock_(std::move(clock)) {}

const std::vector<std::pair<std::string_view, Instrument::Handler>>& Instrument::handlers() {
  static const std::vector<std::pair<std::string_view, Handler>> table = {
      {"*IDN?", &Instrument::identify},
      {"*STB?", &Instrument::status_byte},
      {"*FILE:LOAD", &Instrument::file_load},
      {"*FILE:CLOSE", &Instrument::file_close},
      {"*FILE:SAVEIMAGE", &Instrument::file_save_image},
      {"*LA:CAPTURE:START", &Instrument::capture_start},
      {"*LA:CAPTURE:STOP", &Instrument::capture_stop},
      {"*LA:CAPTURE:STATUS?", &Instrument::capture_status},
      {"*LA:CAPTURE:TRIGGERED?", &Instrument::capture_triggered},
      {"*LA:CAPTURE:PROGRESS?", &Instrument::capture_progress},
      {"*LA:DECODEREPORT:ROWCOUNT?", &Instrument::la_row_count},
      {"*LA:DECODEREPORT:COLUMNCOUNT?", &Instrument::la_column_count},
      {"*LA:DECODEREPORT:SAVE", &Instrument::la_save},
      {"*PX:REPORT:ROWCOUNT?", &Instrument::px_row_count},
      {"*PX:REPORT:COLUMNCOUNT?", &Instrument::px_column_count},
      {"*PX:REPORT:SAVE", &Instrument::px_save},
  };
  return table;
}

Answer Instrument::execute(std::string_view text) {
  auto command = parse_command(text);
  if (!command) return Answer::failed(command.error());
  settle();
  for (const auto& [header, handler] : handlers())
    if (command->header == header) return (this->*handler)(*command);
  return Answer::failed(Status::UnknownCommandError);
}

// --- pages -----------------------------------------------------------------------------

Status Instrument::open_page(const std::filesystem::path& path, std::string* error) {
  if (pages_.size() >= options_.max_pages) {
    if (error) *error = "the page limit of " + std::to_string(options_.max_pages) + " is reached";
    return Status::SubWndCntExceed;
  }
  auto capture = load_capture(path, error);
  if (!capture) return capture.error();
  auto shared = std::make_shared<const Capture>(std::move(*capture));
  pages_.push_back(Page{path.string(), shared, shared, next_page_id_++});
  return Status::NoError;
}

Instrument::Page* Instrument::find_page(std::uint64_t id) {
  for (auto& p : pages_)
    if (p.id == id) return &p;
  return nullptr;
}

Instrument::Page* Instrument::la_page() {
  for (auto it = pages_.rbegin(); it != pages_.rend(); ++it)
    if (it->current->has_la) return &*it;
  return nullptr;
}

Instrument::Page* Instrument::px_page() {
  for (auto it = pages_.rbegin(); it != pages_.rend(); ++it)
    if (it->current->has_px) return &*it;
  return nullptr;
}

Answer Instrument::identify(const CommandText& c) {
  if (!no_params(c)) return Answer::failed(Status::InputCommandFormatError);
  return Answer::reply(options_.identity);
}

Answer Instrument::status_byte(const CommandText& c) {
  if (!no_params(c)) return Answer::failed(Status::InputCommandFormatError);
  const auto phase = view(clock_()).phase;
  const bool capture_idle = phase == CapturePhase::Idle || phase == CapturePhase::Finished;
  // An export keeps the application busy from the save command's answer to its last byte.
  const bool writing = !options_.export_leaves_idle && exports_.pending() > 0;
  return Answer::reply(capture_idle && !writing ? "1" : "0");
}

Answer Instrument::file_load(const CommandText& c) {
  if (c.params.size() != 1 || !c.params[0].quoted) return Answer::failed(Status::InputCommandFormatError);
  if (c.params[0].text.empty()) return Answer::failed(Status::InputFileDirInvalid);
  const Status s = open_page(platform::path_from_text(c.params[0].text));
  return s == Status::NoError ? Answer::done() : Answer::failed(s);
}

Answer Instrument::file_close(const CommandText& c) {
  if (c.params.size() != 1) return Answer::failed(Status::InputCommandFormatError);
  const std::string flag = ascii_upper(c.params[0].text);
  if (c.params[0].quoted || (flag != "-ALL" && flag != "-CURRENT"))
    return Answer::failed(Status::InputParameterInvalid);
  if (flag == "-ALL") {
    pages_.clear();
    run_.reset();
    return Answer::done();
  }
  if (pages_.empty()) return Answer::failed(Status::SubWndInvalid);
  if (run_ && run_->page_id == pages_.back().id) run_.reset();
  pages_.pop_back();
  return Answer::done();
}

Answer Instrument::file_save_image(const CommandText& c) {
  if (c.params.empty() || !c.params[0].quoted || c.params[0].text.empty())
    return Answer::failed(Status::InputCommandFormatError);
  for (size_t i = 1; i < c.params.size(); ++i)
    if (c.params[i].quoted || ascii_upper(c.params[i].text) != "-WAVEAREA")
      return Answer::failed(Status::InputParameterInvalid);
  if (pages_.empty()) return Answer::failed(Status::SubWndInvalid);
  const Page& page = pages_.back();
  if (run_busy_on(page)) return Answer::failed(Status::WaveformNotReady);
  const Status s = save_waveform_image(*page.current, platform::path_from_text(c.params[0].text));
  return s == Status::NoError ? Answer::done() : Answer::failed(s);
}

// --- the capture -----------------------------------------------------------------------

CaptureTimings Instrument::timings_for(const Capture& capture) const {
  CaptureTimings t = capture.timings.value_or(CaptureTimings{});
  if (options_.trigger_wait_ms) t.trigger_wait_ms = *options_.trigger_wait_ms;
  if (options_.capture_ms) t.capture_ms = *options_.capture_ms;
  if (options_.analysis_ms) t.analysis_ms = *options_.analysis_ms;
  return t;
}

Instrument::RunView Instrument::view(std::chrono::steady_clock::time_point now) const {
  RunView v;
  if (!run_) return v;
  const auto& t = run_->timings;
  const auto trigger_at = run_->started + milliseconds(t.trigger_wait_ms);
  const auto capture_end = trigger_at + milliseconds(t.capture_ms);
  auto fraction_at = [&](std::chrono::steady_clock::time_point at) {
    if (at <= trigger_at) return 0.0;
    if (at >= capture_end || t.capture_ms == 0) return 1.0;
    return std::chrono::duration<double>(at - trigger_at) / std::chrono::duration<double>(capture_end - trigger_at);
  };

  if (run_->stopped && *run_->stopped < capture_end) {
    // Stopped early: what was captured so far is analysed; before the trigger there is nothing.
    const auto stop = *run_->stopped;
    v.triggered = stop >= trigger_at;
    v.progress = fraction_at(stop);
    const auto analysis_end = stop + (v.triggered ? milliseconds(t.analysis_ms) : milliseconds(0));
    v.phase = now < analysis_end ? CapturePhase::Analyzing : CapturePhase::Finished;
    return v;
  }
  v.triggered = now >= trigger_at;
  v.progress = fraction_at(now);
  if (now < trigger_at)
    v.phase = CapturePhase::WaitForTrigger;
  else if (now < capture_end)
    v.phase = CapturePhase::Capturing;
  else if (now < capture_end + milliseconds(t.analysis_ms))
    v.phase = CapturePhase::Analyzing;
  else
    v.phase = CapturePhase::Finished;
  return v;
}

CapturePhase Instrument::phase() { return view(clock_()).phase; }

bool Instrument::run_busy_on(const Page& page) { return run_ && run_->page_id == page.id && !run_->applied; }

void Instrument::settle() {
  if (!run_ || run_->applied) return;
  const RunView v = view(clock_());
  if (v.phase != CapturePhase::Finished) return;
  run_->applied = true;
  Page* page = find_page(run_->page_id);
  if (!page) return;

  auto result = std::make_shared<Capture>(*page->original);
  if (result->decode_report) {
    Report& report = *result->decode_report;
    const bool stopped_early = v.progress < 1.0;
    if (stopped_early) {
      const auto keep = static_cast<size_t>(std::floor(v.progress * static_cast<double>(report.rows.size())));
      report.rows.resize(std::min(keep, report.rows.size()));
      // The annotation goes in the first column that is not the timestamp.
      std::vector<std::string> marker(report.headers.size());
      const auto ts = report.timestamp_column();
      for (size_t i = 0; i < marker.size(); ++i) {
        if (!ts || i != *ts) {
          marker[i] = "** Capture Stopped";
          break;
        }
      }
      report.rows.push_back(std::move(marker));
    }
  }
  page->current = std::move(result);
}

Answer Instrument::capture_start(const CommandText& c) {
  if (!no_params(c)) return Answer::failed(Status::InputCommandFormatError);
  const auto now = clock_();
  if (run_ && view(now).phase != CapturePhase::Finished) return Answer::failed(Status::CaptureAlreadyRunning);
  Page* page = la_page();
  if (!page) {
    // Capturing without an open logic-analyser page records into a new one.
    if (pages_.size() >= options_.max_pages) return Answer::failed(Status::SubWndCntExceed);
    auto live = std::make_shared<const Capture>(default_live_capture());
    pages_.push_back(Page{"Live capture", live, live, next_page_id_++});
    page = &pages_.back();
  }
  run_ = Run{page->id, now, timings_for(*page->original), std::nullopt, false};
  return Answer::done();
}

Answer Instrument::capture_stop(const CommandText& c) {
  if (!no_params(c)) return Answer::failed(Status::InputCommandFormatError);
  const auto now = clock_();
  const auto phase = view(now).phase;
  if (phase == CapturePhase::Idle || phase == CapturePhase::Finished) return Answer::failed(Status::CaptureNotRunning);
  // Stopping during analysis changes nothing: the data is already in.
  if (phase != CapturePhase::Analyzing) run_->stopped = now;
  return Answer::done();
}

Answer Instrument::capture_status(const CommandText& c) {
  if (!no_params(c)) return Answer::failed(Status::InputCommandFormatError);
  return Answer::reply(std::string(phase_name(view(clock_()).phase)));
}

Answer Instrument::capture_triggered(const CommandText& c) {
  if (!no_params(c)) return Answer::failed(Status::InputCommandFormatError);
  return Answer::reply(view(clock_()).triggered ? "1" : "0");
}

Answer Instrument::capture_progress(const CommandText& c) {
  if (!no_params(c)) return Answer::failed(Status::InputCommandFormatError);
  const auto v = view(clock_());
  const int percent = static_cast<int>(std::floor(v.progress * 100.0 + 1e-9));
  return Answer::reply(std::to_string(std::clamp(percent, 0, 100)) + "%");
}

}  // namespace brisel::sim
