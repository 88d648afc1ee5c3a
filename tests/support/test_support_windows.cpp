// Test helpers on Windows: private temporary directories, child processes through QProcess
// (CreateProcessW with UTF-16 command lines) and a managed analyser-sim.exe.
//
// Named pipes and shared memory belong to the whole Wine prefix (on Windows, to the session),
// not to a temporary directory: tests that start a stand-in share one CTest resource lock.
#include <windows.h>

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/app_type_table.h"
#include "support/test_support.h"

namespace brisel::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* READY_PREFIX = "analyser-sim ready: ";

QString q(const std::string& utf8) { return QString::fromStdString(utf8); }
QString q(const std::filesystem::path& path) { return QString::fromStdWString(path.wstring()); }

/// Sets `options` up on `process`: environment, working directory, and the temporary
/// directory under the names Windows programs read (a test gives it as TMPDIR).
void prepare(QProcess& process, const std::map<std::string, std::string>& set, const std::vector<std::string>& unset,
             const std::optional<std::filesystem::path>& working_dir) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const auto& name : unset) env.remove(q(name));
  for (const auto& [name, value] : set) {
    env.insert(q(name), q(value));
    if (name == "TMPDIR") {
      env.insert(QStringLiteral("TMP"), q(value));
      env.insert(QStringLiteral("TEMP"), q(value));
    }
  }
  process.setProcessEnvironment(env);
  if (working_dir) process.setWorkingDirectory(q(*working_dir));
}

std::string text(const QByteArray& bytes) { return bytes.toStdString(); }

}  // namespace

// ---------------------------------------------------------------------------------------
TempDir::TempDir(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::random_device seed;
  std::mt19937_64 random(seed() ^ ::GetCurrentProcessId());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = fs::temp_directory_path() / (prefix + std::to_string(random() % 1000000000));
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateDirectoryW");
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

// ---------------------------------------------------------------------------------------
std::filesystem::path bin_dir() { return BRISEL_BIN_DIR; }
std::filesystem::path library_path() { return bin_dir() / "Brisel64.dll"; }
std::filesystem::path samples_dir() { return BRISEL_SAMPLES_DIR; }
std::filesystem::path sim_path() { return bin_dir() / "analyser-sim.exe"; }

std::string server_name_for(const std::string& app_type) {
  const brisel::common::AppTypeRow* row = brisel::common::find_app_type_by_option(app_type);
  return row == nullptr ? std::string() : std::string(row->server_name);
}

std::optional<std::filesystem::path> comma_locale_dir(std::string& why_not) {
  why_not = "no test locale is made on Windows";
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty()) {
    result.spawn_failed = true;
    result.err = "run_process: empty argv";
    return result;
  }
  QProcess process;
  prepare(process, options.env, options.unset_env, options.working_dir);
  QStringList args;
  for (std::size_t i = 1; i < argv.size(); ++i) args << q(argv[i]);
  process.start(q(argv[0]), args);
  if (!process.waitForStarted(static_cast<int>(options.timeout.count()))) {
    result.spawn_failed = true;
    result.err = "run_process: cannot start " + argv[0] + ": " + process.errorString().toStdString();
    return result;
  }
  if (!options.stdin_text.empty())
    process.write(options.stdin_text.data(), static_cast<qint64>(options.stdin_text.size()));
  process.closeWriteChannel();
  if (!process.waitForFinished(static_cast<int>(options.timeout.count()))) {
    result.timed_out = true;
    process.kill();
    process.waitForFinished(-1);
  } else if (process.exitStatus() == QProcess::NormalExit) {
    result.exit_code = process.exitCode();
  } else {
    result.term_signal = 9;  // ended from outside (TerminateProcess) or crashed
  }
  result.out = text(process.readAllStandardOutput());
  result.err = text(process.readAllStandardError());
  return result;
}

// ---------------------------------------------------------------------------------------
// The child runs as a QProcess held here, not in the header: one stand-in per test at a time.
namespace {
QProcess* g_sim = nullptr;
}

SimProcess::~SimProcess() {
  if (running()) kill();
}

bool SimProcess::start(const std::filesystem::path& tmpdir, const std::vector<std::string>& args,
                       std::chrono::milliseconds ready_timeout, const std::map<std::string, std::string>& extra_env) {
  if (g_sim != nullptr) {
    error_ = "a stand-in is already running in this test";
    return false;
  }
  std::map<std::string, std::string> env = extra_env;
  env.emplace("TMPDIR", tmpdir.string());
  log_path_ = tmpdir / "analyser-sim.log";
  auto* process = new QProcess();
  prepare(*process, env, {}, std::nullopt);
  process->setStandardErrorFile(q(log_path_));
  QStringList list;
  for (const auto& arg : args) list << q(arg);
  process->start(q(sim_path()), list);
  const auto deadline = Clock::now() + ready_timeout;
  std::string line;
  while (true) {
    if (process->canReadLine()) {
      line = process->readLine().toStdString();
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (line.starts_with(READY_PREFIX)) break;
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || process->state() == QProcess::NotRunning) {
      if (process->state() != QProcess::NotRunning) {
        error_ = "analyser-sim was not ready in time";
      } else if (process->error() == QProcess::FailedToStart) {
        error_ = "analyser-sim did not start: " + process->errorString().toStdString();
      } else {
        error_ = "analyser-sim exited before it was ready, with status " + std::to_string(process->exitCode());
      }
      error_ += "; its log: " + log_text();
      process->kill();
      process->waitForFinished(-1);
      delete process;
      return false;
    }
    process->waitForReadyRead(static_cast<int>(std::min<long long>(left.count(), 500)));
  }
  server_name_ = line.substr(std::string(READY_PREFIX).size());
  pid_ = static_cast<pid_t>(process->processId());
  g_sim = process;
  return true;
}

std::string SimProcess::log_text() const {
  std::ifstream in(log_path_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int SimProcess::stop(std::chrono::milliseconds timeout) { return reap(timeout); }

void SimProcess::kill() { reap(std::chrono::milliseconds(0)); }

int SimProcess::reap(std::chrono::milliseconds timeout) {
  if (g_sim == nullptr) return -1;
  // A console program has no window to close: it is given the time, then ended.
  if (timeout.count() > 0) g_sim->waitForFinished(1);
  g_sim->kill();
  g_sim->waitForFinished(-1);
  const int status = g_sim->exitStatus() == QProcess::NormalExit ? g_sim->exitCode() : 128 + 9;
  delete g_sim;
  g_sim = nullptr;
  pid_ = -1;
  return status;
}

}  // namespace brisel::testing
