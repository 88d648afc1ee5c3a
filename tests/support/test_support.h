// Test helpers: private temporary directories, child processes and a managed analyser-sim.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brisel::testing {

/// A private directory (mkdtemp under the inherited temporary directory), removed with
/// its contents on destruction. Give it to child processes as TMPDIR so that Qt's
/// local-socket and shared-memory key files of one test never meet another's.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "brisel-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Where the build put analyser-sim, brisel and brisel-mcp.
std::filesystem::path bin_dir();
/// The built client library, libBrisel64.so.
std::filesystem::path library_path();
/// The sample captures shipped with analyser-sim.
std::filesystem::path samples_dir();
/// bin_dir() / "analyser-sim".
std::filesystem::path sim_path();
/// The local-server name of an application type ("kr" -> "Corva_KR40"); empty if unknown.
std::string server_name_for(const std::string& app_type);

struct ProcessOptions {
  /// Set in the child on top of the inherited environment (e.g. TMPDIR, BRISEL_LIBRARY).
  std::map<std::string, std::string> env;
  /// Variables removed from the child's environment.
  std::vector<std::string> unset_env;
  /// Written to the child's standard input, which is then closed; empty input otherwise.
  std::string stdin_text;
  /// The child is killed (SIGKILL) after this long, and the result says so.
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  std::optional<std::filesystem::path> working_dir;
};

struct ProcessResult {
  int exit_code = -1;      ///< exit status when the child exited, else -1
  int term_signal = 0;     ///< the signal that ended the child, else 0
  bool timed_out = false;  ///< killed because the timeout passed
  bool spawn_failed = false;
  std::string out;
  std::string err;

  bool exited() const { return exit_code >= 0; }
};

/// Runs argv[0] (looked up in PATH when it has no slash) with the given options, and
/// waits for it. Never throws for the child's failures: they are in the result.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

/// A running analyser-sim, stopped on destruction.
///
/// The stand-in prints one line, "analyser-sim ready: <server name>", on standard output
/// once it holds its presence segment and listens; start() waits for that line, so a test
/// may connect as soon as start() returns. Its standard error goes to log_path().
class SimProcess {
 public:
  static constexpr auto DEFAULT_READY_TIMEOUT = std::chrono::seconds(30);
  static constexpr auto DEFAULT_STOP_TIMEOUT = std::chrono::seconds(10);

  SimProcess() = default;
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  /// Launches analyser-sim with TMPDIR=tmpdir and the given options, and waits until it
  /// accepts connections. False (with the reason in error()) if it exits or stays silent
  /// beyond ready_timeout; a silent child is killed.
  bool start(const std::filesystem::path& tmpdir, const std::vector<std::string>& args = {},
             std::chrono::milliseconds ready_timeout = DEFAULT_READY_TIMEOUT,
             const std::map<std::string, std::string>& extra_env = {});

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  /// The server name from the ready line ("Corva_KR40").
  const std::string& server_name() const { return server_name_; }
  const std::string& error() const { return error_; }
  std::filesystem::path log_path() const { return log_path_; }
  /// Everything the stand-in wrote to standard error so far.
  std::string log_text() const;

  /// SIGTERM, wait up to timeout, then SIGKILL. Returns the exit status (0 for a clean
  /// exit), or 128 + signal when a signal ended it; -1 when nothing was running.
  int stop(std::chrono::milliseconds timeout = DEFAULT_STOP_TIMEOUT);
  /// SIGKILL at once and reap: the stand-in leaves its socket and segment files behind.
  void kill();

 private:
  int reap(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string server_name_;
  std::string error_;
  std::filesystem::path log_path_;
};

/// The temporary export files (brisel-page-*) in `directory`, by name.
std::vector<std::string> export_files_in(const std::filesystem::path& directory);
/// Waits (generously: `timeout` only catches a hang) until an export file in `directory` holds
/// at least one byte, so the application has taken the save command and the transfer waits for
/// the rest. False when none did in time.
bool wait_for_export_under_way(const std::filesystem::path& directory,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60));

/// A locale that writes numbers with a decimal comma, made for tests: give its directory as
/// LOCPATH and COMMA_LOCALE as LC_ALL. Made once per build tree with localedef (the sources
/// come with Debian's `locales` package); empty, with the reason in `why_not`, when it cannot
/// be made.
inline constexpr const char* COMMA_LOCALE = "de_DE.UTF-8";
std::optional<std::filesystem::path> comma_locale_dir(std::string& why_not);

/// True in sanitizer builds. Their dlopen interceptor looks a bare library name up on behalf
/// of the sanitizer runtime rather than the program, so the program's RUNPATH is not searched
/// and "found beside the program" cannot be shown there.
inline constexpr bool DLOPEN_SKIPS_PROGRAM_RUNPATH =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

}  // namespace brisel::testing
