// The _brisel extension: the instrument core behind a thin Python surface. Arguments arrive
// already checked by the pure-Python package; this file owns the GIL, the lock, Ctrl-C and
// turning core errors into the package's exceptions.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/adapter.h"
#include "core/app_types.h"
#include "core/error.h"
#include "core/error_class.h"
#include "core/loader.h"
#include "core/local_path.h"
#include "core/operations.h"
#include "core/platform.h"
#include "core/scan_limit.h"
#include "core/session.h"
#include "core/status_code.h"

namespace py = pybind11;
using namespace brisel;

namespace {

using Clock = std::chrono::steady_clock;

/// A failed core operation on its way to Python; `unsafe_to_repeat` as the MCP server's
/// tool of the same operation has it.
struct CoreFailure {
  CoreError error;
  bool unsafe_to_repeat;
};

py::dict status_fields(const StatusCode& status) {
  return py::dict(py::arg("status") = status.to_string(), py::arg("status_code") = status.code());
}

/// The method through which Python asks for each operation the core may refuse.
const char* method_running(Operation operation) {
  switch (operation) {
    case Operation::ReportExport:
      return "export_report";
  }
  return "";
}

/// The variant's name and its fields as Python values.
std::pair<const char*, py::dict> describe(const CoreError& error) {
  return std::visit(
      [](const auto& e) -> std::pair<const char*, py::dict> {
        using E = std::decay_t<decltype(e)>;
        using py::arg;
        if constexpr (std::is_same_v<E, err::LibraryLoad>) {
          return {"LibraryLoad", py::dict(arg("path") = e.path, arg("source") = e.source)};
        } else if constexpr (std::is_same_v<E, err::MissingSymbol>) {
          return {"MissingSymbol", py::dict(arg("path") = e.path, arg("symbol") = e.symbol)};
        } else if constexpr (std::is_same_v<E, err::LibraryNotFound>) {
          return {"LibraryNotFound", py::dict()};
        } else if constexpr (std::is_same_v<E, err::ApplicationNotStarted>) {
          return {"ApplicationNotStarted", py::dict(arg("server_name") = e.server_name)};
        } else if constexpr (std::is_same_v<E, err::FailedToConnect>) {
          return {"FailedToConnect", status_fields(e.status)};
        } else if constexpr (std::is_same_v<E, err::Busy>) {
          return {"Busy", status_fields(e.status)};
        } else if constexpr (std::is_same_v<E, err::PreconditionFailed>) {
          return {"PreconditionFailed", py::dict(arg("page") = e.page)};
        } else if constexpr (std::is_same_v<E, err::PageLimitReached>) {
          return {"PageLimitReached", py::dict()};
        } else if constexpr (std::is_same_v<E, err::UnspecifiedFailure>) {
          return {"UnspecifiedFailure", py::dict()};
        } else if constexpr (std::is_same_v<E, err::Timeout>) {
          return {"Timeout", py::dict(arg("duration") = std::chrono::duration<double>(e.duration).count())};
        } else if constexpr (std::is_same_v<E, err::Command>) {
          return {"Command", status_fields(e.status)};
        } else if constexpr (std::is_same_v<E, err::InteriorNul>) {
          return {"InteriorNul", py::dict()};
        } else if constexpr (std::is_same_v<E, err::UnquotableParameter>) {
          return {"UnquotableParameter", py::dict(arg("reason") = e.reason)};
        } else if constexpr (std::is_same_v<E, err::MissingFileExtension>) {
          return {"MissingFileExtension", py::dict(arg("what") = e.what, arg("example") = e.example)};
        } else if constexpr (std::is_same_v<E, err::NothingToExport>) {
          return {"NothingToExport", py::dict(arg("report") = e.report)};
        } else if constexpr (std::is_same_v<E, err::ReportTooLargeToScan>) {
          return {"ReportTooLargeToScan", py::dict(arg("rows") = e.rows, arg("limit") = e.limit)};
        } else if constexpr (std::is_same_v<E, err::UnknownColumn>) {
          return {"UnknownColumn", py::dict(arg("name") = e.name, arg("available") = e.available)};
        } else if constexpr (std::is_same_v<E, err::UnexpectedReply>) {
          const py::object time_limit =
              e.time_limit ? py::object(py::float_(std::chrono::duration<double>(*e.time_limit).count()))
                           : py::object(py::none());
          return {"UnexpectedReply", py::dict(arg("what") = e.what, arg("time_limit") = time_limit)};
        } else if constexpr (std::is_same_v<E, err::NotUtf8>) {
          return {"NotUtf8", py::dict(arg("bytes") = py::bytes(e.bytes), arg("error") = brisel::describe(e.error))};
        } else if constexpr (std::is_same_v<E, err::TemporaryFile>) {
          return {"TemporaryFile", py::dict(arg("directory") = e.directory, arg("reason") = e.reason)};
        } else {
          static_assert(std::is_same_v<E, err::Unsupported>, "every variant needs a class");
          return {"Unsupported", py::dict(arg("tool") = method_running(e.operation), arg("reason") = e.reason)};
        }
      },
      error.value());
}

/// The client library holds one connection per process, and another Instrument has it.
struct AlreadyOpenFailure {};

/// True when opening failed because this process is connected already: the library then
/// refuses to select an application type.
bool already_open(const CoreError& error) {
  const auto* command = error.as<err::Command>();
  return command && command->status.kind() == StatusKind::SelAppAfterVmOpened;
}

/// Sets the Python error to an instance of brisel.errors.<name>.
void raise_error(const char* name, const std::string& message, const ErrorClass& error_class,
                 const py::dict& fields = py::dict()) {
  py::object cls = py::module_::import("brisel.errors").attr(name);
  py::object instance = cls(message, py::str(std::string(error_class.kind)), error_class.retryable, **fields);
  PyErr_SetObject(cls.ptr(), instance.ptr());
}

/// Sets the Python error for a core error: an instance of brisel.errors.<Variant>.
void raise_core_error(const CoreFailure& failure) {
  auto [name, fields] = describe(failure.error);
  raise_error(name, failure.error.message(), classify(failure.error, failure.unsafe_to_repeat), fields);
}

/// The command timeout of `seconds`, saturating at the longest the clock can represent.
SessionConfig config_with_timeout(double seconds) {
  SessionConfig config = SessionConfig::with_timeout_seconds(0);
  const std::chrono::duration<double> wanted(seconds);
  config.command_timeout = wanted >= std::chrono::nanoseconds::max()
                               ? std::chrono::nanoseconds::max()
                               : std::chrono::duration_cast<std::chrono::nanoseconds>(wanted);
  return config;
}

/// The steady clock, with sleeps cut short once an interruptible wait is cancelled.
class PyClock final : public brisel::Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override {
    if (!cancelled) {
      std::this_thread::sleep_for(duration);
      return;
    }
    // Short slices, so that Ctrl-C ends the wait well before the longest poll interval.
    constexpr std::chrono::nanoseconds SLICE = std::chrono::milliseconds(50);
    const auto until = now() + duration;
    for (auto at = now(); at < until; at = now()) {
      if (cancelled()) return;
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(SLICE, until - at));
    }
  }
  void yield() override { std::this_thread::yield(); }

  std::function<bool()> cancelled;  ///< set only while a capture wait runs
};

/// One connection: the adapter, its lock, and the per-call interruption state.
class Instrument {
 public:
  Instrument(std::optional<std::string> library, std::int32_t app_type_value, double timeout_seconds,
             std::uint64_t max_scan_rows)
      : app_type_value_(app_type_value) {
    std::optional<CoreError> failure;
    {
      py::gil_scoped_release release;
      auto bound = ClientLibrary::load(library);
      if (!bound) {
        failure.emplace(std::move(bound.error()));
      } else {
        auto session = Session::open(*bound, app_type_value, config_with_timeout(timeout_seconds), clock_);
        if (!session) {
          failure.emplace(std::move(session.error()));
        } else {
          adapter_.emplace(std::move(*session), make_system_export_files(), max_scan_rows);
        }
      }
    }
    if (failure && already_open(*failure)) throw AlreadyOpenFailure{};
    if (failure) throw CoreFailure{std::move(*failure), false};
  }

  /// Runs `op` on the adapter with the GIL released and the lock held; Ctrl-C (or an
  /// exception from a callback) cancels the wait in progress and is raised here. An `op` that
  /// also takes a WaitPollFn is handed one that calls `on_progress` (when given) with the GIL.
  template <class Op>
  auto run(InstrumentOperation operation, Op&& op, py::object on_progress = py::none()) {
    const bool unsafe_to_repeat = !repeat_safe(operation);
    Interruption interruption;
    constexpr bool REPORTS_POLLS = std::is_invocable_v<Op, Adapter&, const WaitPollFn&>;
    using Result = typename std::conditional_t<REPORTS_POLLS, std::invoke_result<Op, Adapter&, const WaitPollFn&>,
                                               std::invoke_result<Op, Adapter&>>::type;
    std::optional<Result> result;
    bool closed = false;
    {
      py::gil_scoped_release release;
      // The lock is taken without the GIL, so a thread waiting here never blocks the holder's
      // callbacks.
      std::lock_guard lock(mutex_);
      if (!adapter_) {
        closed = true;
      } else {
        Adapter& adapter = *adapter_;
        adapter.session().set_cancel_check([&] { return interruption.check(); });
        struct Unhook {
          Adapter& adapter;
          PyClock& clock;
          ~Unhook() {
            adapter.session().set_cancel_check(nullptr);
            clock.cancelled = nullptr;
          }
        } unhook{adapter, *clock_};
        if constexpr (REPORTS_POLLS) {
          WaitPollFn on_poll;
          if (!on_progress.is_none()) {
            on_poll = [&](const WaitPoll& poll) {
              if (interruption.raised()) return;
              py::gil_scoped_acquire acquire;
              try {
                on_progress(poll.polls, std::chrono::duration<double>(poll.waited).count());
              } catch (py::error_already_set& e) {
                interruption.keep(std::move(e));
              }
            };
          }
          result.emplace(op(adapter, on_poll));
        } else {
          result.emplace(op(adapter));
        }
      }
    }
    // A pending interruption wins over whatever the operation returned.
    interruption.rethrow();
    if (closed) throw py::value_error("the instrument is closed");
    if (!*result) throw CoreFailure{std::move(result->error()), unsafe_to_repeat};
    return std::move(*result);
  }

  void enable_interruptible_sleep() {
    // Called inside run(), under the lock: the session's check is the call's interruption.
    clock_->cancelled = [this] { return adapter_->session().cancel_requested(); };
  }

  void close() {
    py::gil_scoped_release release;
    std::lock_guard lock(mutex_);
    adapter_.reset();  // drops the session, which closes the connection
    closed_ = true;
  }
  /// Read without the lock: a thread holding the GIL must never wait for a call in progress,
  /// whose callbacks need the GIL.
  bool closed() const { return closed_; }
  std::int32_t app_type_value() const { return app_type_value_; }

 private:
  /// The interruption state of one call: set by Ctrl-C seen through PyErr_CheckSignals, or by
  /// an exception escaping a callback. Checked without the GIL at most every few milliseconds.
  class Interruption {
   public:
    bool check() {
      if (error_) return true;
      const auto now = Clock::now();
      if (now - last_check_ < CHECK_GAP) return false;
      last_check_ = now;
      py::gil_scoped_acquire acquire;
      if (PyErr_CheckSignals() != 0) error_.emplace();  // fetches the pending KeyboardInterrupt
      return error_.has_value();
    }
    bool raised() const { return error_.has_value(); }
    void keep(py::error_already_set&& error) {
      if (!error_) error_.emplace(std::move(error));
    }
    void rethrow() {
      if (error_) throw std::move(*error_);
    }

   private:
    static constexpr auto CHECK_GAP = std::chrono::milliseconds(20);
    std::optional<py::error_already_set> error_;
    Clock::time_point last_check_{};
  };

  std::mutex mutex_;
  std::atomic<bool> closed_ = false;
  /// The clock of the session; a capture wait makes its sleeps interruptible.
  std::shared_ptr<PyClock> clock_ = std::make_shared<PyClock>();
  std::optional<Adapter> adapter_;
  std::int32_t app_type_value_ = 0;
};

py::str utf8(const std::string& text) {
  return py::reinterpret_steal<py::str>(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

py::dict status_dict(const CaptureStatus& status) {
  py::dict out;
  out["state"] = utf8(status.state);
  out["ready"] = status.ready;
  out["triggered"] = status.triggered;
  out["progress_percent"] = status.progress_percent ? py::object(py::float_(*status.progress_percent)) : py::none();
  return out;
}

std::optional<ReportSource> source_from(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  return parse_report_source(*name);
}

py::dict page_dict(const TransactionPage& page) {
  py::list headers(page.headers.size());
  for (std::size_t i = 0; i < page.headers.size(); ++i) headers[i] = utf8(page.headers[i]);
  // Built straight into tuples: a 500-row page costs a few thousand small allocations.
  py::list rows(page.rows.size());
  for (std::size_t r = 0; r < page.rows.size(); ++r) {
    const auto& cells = page.rows[r];
    PyObject* row = PyTuple_New(static_cast<Py_ssize_t>(cells.size()));
    if (!row) throw py::error_already_set();
    for (std::size_t c = 0; c < cells.size(); ++c) {
      PyObject* cell = PyUnicode_DecodeUTF8(cells[c].data(), static_cast<Py_ssize_t>(cells[c].size()), "replace");
      if (!cell) {
        Py_DECREF(row);
        throw py::error_already_set();
      }
      PyTuple_SET_ITEM(row, static_cast<Py_ssize_t>(c), cell);
    }
    PyList_SET_ITEM(rows.ptr(), static_cast<Py_ssize_t>(r), row);
  }
  py::dict out;
  out["headers"] = std::move(headers);
  out["rows"] = std::move(rows);
  out["offset"] = page.offset;
  out["total_rows"] = page.total_rows;
  out["unreadable_rows"] = page.unreadable_rows;
  out["total_matched"] = page.total_matched;
  out["filtered"] = page.filtered;
  out["marker_rows"] = page.marker_rows;
  out["source"] = report_source_name(page.source);
  return out;
}

/// A path from the script, taken against its working directory as a shell user's would be: the
/// application's working directory is somewhere else. ValueError when it cannot be.
std::string local_path(const std::string& path) {
  auto absolute = from_working_directory(path);
  if (!absolute) throw py::value_error(absolute.error());
  return std::move(*absolute);
}

/// An export, and what the wait for its file saw when one was asked for.
// An export as Python's export_report returns it: the wait's verdict only when one was asked for.
struct PythonExport {
  ExportOutcome outcome;
  std::optional<ReportFileWait> seen;
};

using Filters = std::vector<std::pair<std::optional<std::string>, std::string>>;

TransactionQuery make_query(std::uint64_t offset, std::uint64_t limit, const Filters& filters, bool transactions_only,
                            const std::optional<std::string>& source) {
  TransactionQuery query;
  query.offset = offset;
  query.limit = limit;
  for (const auto& [column, text] : filters) query.filters.push_back(RowFilter{column, text});
  query.transactions_only = transactions_only;
  query.source = source_from(source);
  return query;
}

}  // namespace

PYBIND11_MODULE(_brisel, m) {
  m.doc() = "The Brisel instrument core; use the brisel package rather than this module.";

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const CoreFailure& failure) {
      raise_core_error(failure);
    } catch (const AlreadyOpenFailure&) {
      raise_error("InstrumentAlreadyOpen", "an instrument is already open in this process; close it first",
                  ErrorClass{"instrument_already_open", false});
    }
  });

  m.attr("VERSION") = BRISEL_VERSION;
  m.attr("MAX_PAGE_ROWS") = MAX_PAGE_ROWS;
  m.attr("MAX_SCAN_ROWS") = MAX_SCAN_ROWS;
  m.def("scan_limit_refusal", [](std::uint64_t rows) { return scan_limit_refusal(rows); });

  m.def("app_type_value", [](const std::string& name) -> py::object {
    auto type = parse_app_type(name);
    if (!type) return py::none();
    return py::int_(brisel::app_type_value(*type));
  });
  m.def("app_type_names", [] { return app_type_names(); });
  m.attr("DEFAULT_APP_TYPE") = std::string(app_type_name(DEFAULT_APP_TYPE));

  py::class_<Instrument>(m, "Instrument")
      .def(py::init<std::optional<std::string>, std::int32_t, double, std::uint64_t>(), py::arg("library"),
           py::arg("app_type_value"), py::arg("timeout_seconds"), py::arg("max_scan_rows"))
      .def("close", &Instrument::close)
      .def_property_readonly("closed", &Instrument::closed)
      .def("identity",
           [](Instrument& self) {
             return utf8(self.run(InstrumentOperation::Identity, [](Adapter& a) { return a.identity(); }).value());
           })
      .def("list_devices",
           [](Instrument& self) {
             return self.run(InstrumentOperation::ListDevices, [](Adapter& a) { return a.list_devices(); }).value();
           })
      .def("open_capture",
           [](Instrument& self, const std::string& path) {
             const std::string absolute = local_path(path);
             self.run(InstrumentOperation::OpenCapture, [&](Adapter& a) { return a.open_capture(absolute); });
           })
      .def("export_waveform_image",
           [](Instrument& self, const std::string& path) {
             const std::string absolute = local_path(path);
             self.run(InstrumentOperation::ExportWaveformImage,
                      [&](Adapter& a) { return a.export_waveform_image(absolute); });
           })
      .def("close_capture",
           [](Instrument& self, bool all) {
             self.run(InstrumentOperation::CloseCapture, [&](Adapter& a) { return a.close_capture(all); });
           })
      .def("start_capture",
           [](Instrument& self) {
             self.run(InstrumentOperation::StartCapture, [](Adapter& a) { return a.start_capture(); });
           })
      .def("stop_capture",
           [](Instrument& self) {
             self.run(InstrumentOperation::StopCapture, [](Adapter& a) { return a.stop_capture(); });
           })
      .def("capture_status",
           [](Instrument& self) {
             return status_dict(
                 self.run(InstrumentOperation::CaptureStatus, [](Adapter& a) { return a.capture_status(); }).value());
           })
      .def(
          "wait_for_capture",
          [](Instrument& self, double timeout_seconds, py::object on_progress) {
            const auto longest =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout_seconds));
            auto outcome = self.run(
                                   InstrumentOperation::WaitForCapture,
                                   [&](Adapter& a, const WaitPollFn& on_poll) {
                                     self.enable_interruptible_sleep();
                                     return a.wait_for_capture(longest, on_poll);
                                   },
                                   on_progress)
                               .value();
            py::dict out;
            out["settled"] = outcome.settled;
            out["status"] = status_dict(outcome.status);
            out["waited"] = std::chrono::duration<double>(outcome.waited).count();
            out["polls"] = outcome.polls;
            return out;
          },
          py::arg("timeout_seconds"), py::arg("on_progress") = py::none())
      .def("query_transactions",
           [](Instrument& self, std::uint64_t offset, std::uint64_t limit, const Filters& filters,
              bool transactions_only, const std::optional<std::string>& source) {
             const TransactionQuery query = make_query(offset, limit, filters, transactions_only, source);
             return page_dict(self.run(InstrumentOperation::QueryTransactions,
                                       [&](Adapter& a) { return a.query_transactions(query); })
                                  .value());
           })
      .def("query_matches",
           [](Instrument& self, std::uint64_t offset, std::uint64_t limit, const Filters& filters,
              bool transactions_only, const std::optional<std::string>& source) {
             const TransactionQuery query = make_query(offset, limit, filters, transactions_only, source);
             return page_dict(
                 self.run(InstrumentOperation::QueryTransactions, [&](Adapter& a) { return a.query_matches(query); })
                     .value());
           })
      .def("export_report",
           [](Instrument& self, const std::string& path, const std::optional<std::string>& source,
              bool include_timestamp, bool timestamp_in_seconds, bool include_header, bool wait) {
             ExportRequest request{local_path(path), source_from(source), include_timestamp, timestamp_in_seconds,
                                   include_header};
             if (wait && !request.path.empty()) {
               // The application writes the file, but this process watches it.
               const auto directory = platform::path_from_text(request.path).parent_path();
               std::error_code error;
               if (!std::filesystem::is_directory(directory, error)) {
                 throw py::value_error("wait=True cannot watch " + request.path + ": the directory " +
                                       platform::path_text(directory) + " does not exist here");
               }
             }
             std::chrono::nanoseconds longest{0};
             auto done =
                 self.run(InstrumentOperation::ExportReport, [&](Adapter& a) -> std::expected<PythonExport, CoreError> {
                   if (!wait) {
                     auto outcome = a.export_report(request);
                     if (!outcome) return std::unexpected(std::move(outcome.error()));
                     return PythonExport{std::move(*outcome), std::nullopt};
                   }
                   longest = a.session().config().command_timeout;
                   auto waited = a.export_report_and_wait(request, longest);
                   if (!waited) return std::unexpected(std::move(waited.error()));
                   return PythonExport{std::move(waited->outcome), waited->file};
                 });
             if (done->seen && !done->seen->complete) {
               const ReportFileWait& seen = *done->seen;
               const std::string message =
                   seen.connection_lost
                       ? "the connection to the application was lost before the report file held the whole report"
                       : "the report file did not hold the whole report within " + render_duration(longest);
               py::dict fields(py::arg("path") = done->outcome.path, py::arg("lines_expected") = seen.lines_expected,
                               py::arg("lines_seen") = seen.lines_seen,
                               py::arg("length") = seen.length ? py::object(py::int_(*seen.length)) : py::none(),
                               py::arg("growing") = seen.growing);
               raise_error("ReportFileIncomplete", message, ErrorClass{"report_file_incomplete", false}, fields);
               throw py::error_already_set();
             }
             py::dict out;
             out["path"] = done->outcome.path;
             out["source"] = report_source_name(done->outcome.source);
             out["rows"] = done->outcome.rows;
             return out;
           })
      .def("command", [](Instrument& self, const std::string& text) -> py::object {
        auto reply =
            self.run(InstrumentOperation::RawCommand, [&](Adapter& a) { return a.session().command(text); }).value();
        if (!reply) return py::none();
        return utf8(*reply);
      });
}
