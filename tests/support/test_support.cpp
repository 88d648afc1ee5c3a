// Test helpers: private temporary directories, child processes and a managed analyser-sim.
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "common/app_type_table.h"

extern char** environ;

namespace brisel::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* READY_PREFIX = "analyser-sim ready: ";

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  Pipe p;
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  return p;
}

// The environment as the child will see it: ours, with overrides and removals.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& set,
                                           const std::vector<std::string>& unset) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (set.contains(name)) continue;
    bool removed = false;
    for (const auto& u : unset) removed = removed || u == name;
    if (!removed) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct SpawnSpec {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  int stdin_fd = -1;  // -1: /dev/null
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::optional<std::filesystem::path> working_dir;
};

// posix_spawn rather than fork: the test process may run threads (the client library's
// worker), and nothing but exec is safe in a forked child of a threaded process.
pid_t spawn(SpawnSpec spec, std::string& error) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  if (spec.stdin_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, spec.stdin_fd, STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (spec.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, spec.stdout_fd, STDOUT_FILENO);
  if (spec.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, spec.stderr_fd, STDERR_FILENO);
  if (spec.working_dir) posix_spawn_file_actions_addchdir_np(&actions, spec.working_dir->c_str());

  // The test process may ignore SIGPIPE or block signals; the child starts clean.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  auto argv = c_strings(spec.argv);
  auto envp = c_strings(spec.env);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    error = "cannot start " + spec.argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

// Waits for pid until the deadline; true with *status when it ended.
bool wait_until(pid_t pid, Clock::time_point deadline, int* status) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // already reaped elsewhere; nothing to wait for
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 1000)));
}

// A killed stand-in leaves its presence segment behind, and once its key file is gone nothing
// can find it by name. Its key, derived from the key file's inode, can later collide with a
// new key file's in another test and make that name look taken. So segments keyed by the
// key files in `dir` that no process holds any more are removed while the files still exist.
void remove_orphaned_segments(const std::filesystem::path& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().rfind("qipc_sharedmemory_", 0) != 0) continue;
    const key_t key = ::ftok(entry.path().c_str(), 'Q');
    if (key == -1) continue;
    const int id = ::shmget(key, 0, 0);
    shmid_ds info{};
    if (id == -1 || ::shmctl(id, IPC_STAT, &info) != 0 || info.shm_nattch != 0) continue;
    ::shmctl(id, IPC_RMID, nullptr);
  }
}

void remove_directory(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  remove_orphaned_segments(dir);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

// ---------------------------------------------------------------------------------------
TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() { remove_directory(path_); }

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove_directory(path_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

// ---------------------------------------------------------------------------------------
std::filesystem::path bin_dir() { return BRISEL_BIN_DIR; }
std::filesystem::path library_path() { return std::filesystem::path(BRISEL_LIB_DIR) / "libBrisel64.so"; }
std::filesystem::path samples_dir() { return BRISEL_SAMPLES_DIR; }
std::filesystem::path sim_path() { return bin_dir() / "analyser-sim"; }

std::optional<std::filesystem::path> comma_locale_dir(std::string& why_not) {
  namespace fs = std::filesystem;
  const fs::path dir = bin_dir().parent_path() / "test-locales";
  const auto made = [](const fs::path& root) { return fs::exists(root / COMMA_LOCALE / "LC_NUMERIC"); };
  if (made(dir)) return dir;
  // Made aside and renamed into place, so tests running at once never see half a locale.
  std::string pattern = (bin_dir().parent_path() / "test-locales.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    why_not = "cannot make a directory beside " + dir.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  const fs::path scratch = pattern;
  ProcessOptions options;
  options.timeout = std::chrono::minutes(5);
  const ProcessResult r =
      run_process({"localedef", "-i", "de_DE", "-f", "UTF-8", (scratch / COMMA_LOCALE).string()}, options);
  // localedef exits with 1 when it only warned.
  if (!(r.exit_code == 0 || r.exit_code == 1) || !made(scratch)) {
    why_not = "localedef could not make " + std::string(COMMA_LOCALE) +
              " (install the locales package): " + (r.spawn_failed ? std::string("localedef not found") : r.err);
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return std::nullopt;
  }
  std::error_code renamed;
  fs::rename(scratch, dir, renamed);
  if (renamed) {
    std::error_code ignored;
    fs::remove_all(scratch, ignored);  // another test got there first
  }
  if (made(dir)) return dir;
  why_not = "cannot put the test locale into " + dir.string() + ": " + renamed.message();
  return std::nullopt;
}

std::vector<std::string> export_files_in(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("brisel-page-")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool wait_for_export_under_way(const std::filesystem::path& directory, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& name : export_files_in(directory)) {
      std::error_code error;
      if (std::filesystem::file_size(directory / name, error) > 0 && !error) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string server_name_for(const std::string& app_type) {
  const brisel::common::AppTypeRow* row = brisel::common::find_app_type_by_option(app_type);
  return row == nullptr ? std::string() : std::string(row->server_name);
}

// ---------------------------------------------------------------------------------------
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty()) {
    result.spawn_failed = true;
    result.err = "run_process: empty argv";
    return result;
  }
  Pipe in = make_pipe(), out = make_pipe(), err = make_pipe();

  SpawnSpec spec;
  spec.argv = argv;
  spec.env = child_environment(options.env, options.unset_env);
  spec.stdin_fd = in.read.get();
  spec.stdout_fd = out.write.get();
  spec.stderr_fd = err.write.get();
  spec.working_dir = options.working_dir;
  std::string error;
  const pid_t pid = spawn(std::move(spec), error);
  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (pid < 0) {
    result.spawn_failed = true;
    result.err = error;
    return result;
  }

  ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (options.stdin_text.empty()) in.write.reset();

  const auto deadline = Clock::now() + options.timeout;
  bool killed = false;
  char buf[65536];
  while (out.read.get() >= 0 || err.read.get() >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out.read.get() >= 0) {
      idx_out = static_cast<int>(n);
      fds[n++] = {out.read.get(), POLLIN, 0};
    }
    if (err.read.get() >= 0) {
      idx_err = static_cast<int>(n);
      fds[n++] = {err.read.get(), POLLIN, 0};
    }
    if (in.write.get() >= 0) {
      idx_in = static_cast<int>(n);
      fds[n++] = {in.write.get(), POLLOUT, 0};
    }
    if (!killed && Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
      result.timed_out = true;
    }
    const int rc = ::poll(fds, n, killed ? 1000 : remaining_ms(deadline));
    if (rc < 0 && errno != EINTR) break;
    auto drain = [&](int idx, Fd& fd, std::string& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      const ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0)
        sink.append(buf, static_cast<size_t>(r));
      else if (r == 0 || (errno != EINTR && errno != EAGAIN))
        fd.reset();
    };
    drain(idx_out, out.read, result.out);
    drain(idx_err, err.read, result.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // MSG_NOSIGNAL does not apply to pipes; a child that closed its input gives EPIPE
      // here only because the spawned child, not this process, gets SIGPIPE by default.
      sigset_t block, old;
      sigemptyset(&block);
      sigaddset(&block, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &block, &old);
      const ssize_t w =
          ::write(in.write.get(), options.stdin_text.data() + written, options.stdin_text.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 && errno == EPIPE) {
        timespec zero{0, 0};
        sigtimedwait(&block, nullptr, &zero);  // consume the pending SIGPIPE
      }
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == options.stdin_text.size()) in.write.reset();
    }
    if (killed && Clock::now() >= deadline + std::chrono::seconds(10)) break;  // grandchildren hold the pipes
  }
  in.write.reset();

  int status = 0;
  if (!wait_until(pid, killed ? deadline + std::chrono::seconds(10) : Clock::time_point::max(), &status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

// ---------------------------------------------------------------------------------------
SimProcess::~SimProcess() {
  if (running()) stop();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

bool SimProcess::start(const std::filesystem::path& tmpdir, const std::vector<std::string>& args,
                       std::chrono::milliseconds ready_timeout, const std::map<std::string, std::string>& extra_env) {
  if (running()) {
    error_ = "already running";
    return false;
  }
  error_.clear();
  server_name_.clear();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdout_fd_ = -1;

  log_path_ = tmpdir / "analyser-sim.log";
  Fd log(::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (log.get() < 0) {
    error_ = "cannot open " + log_path_.string() + ": " + std::strerror(errno);
    return false;
  }
  Pipe out = make_pipe();

  auto env = extra_env;
  env["TMPDIR"] = tmpdir.string();
  SpawnSpec spec;
  spec.argv.push_back(sim_path().string());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = child_environment(env, {});
  spec.stdout_fd = out.write.get();
  spec.stderr_fd = log.get();
  pid_ = spawn(std::move(spec), error_);
  out.write.reset();
  if (pid_ < 0) return false;
  stdout_fd_ = out.read.release();

  // Read the ready line; the child keeps its stdout open afterwards and writes nothing more.
  const auto deadline = Clock::now() + ready_timeout;
  std::string line;
  for (;;) {
    const auto nl = line.find('\n');
    if (nl != std::string::npos) {
      const std::string first = line.substr(0, nl);
      if (first.rfind(READY_PREFIX, 0) == 0) {
        server_name_ = first.substr(std::strlen(READY_PREFIX));
        if (const auto sp = server_name_.find(' '); sp != std::string::npos) server_name_.resize(sp);
        return true;
      }
      line.erase(0, nl + 1);
      continue;
    }
    if (Clock::now() >= deadline) {
      error_ = "analyser-sim did not report ready within the time limit";
      kill();
      return false;
    }
    pollfd pfd{stdout_fd_, POLLIN, 0};
    const int rc = ::poll(&pfd, 1, remaining_ms(deadline));
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    char buf[512];
    const ssize_t r = ::read(stdout_fd_, buf, sizeof buf);
    if (r > 0) {
      line.append(buf, static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;  // EOF: it exited before it was ready
  }
  const int status = reap(std::chrono::seconds(5));
  error_ = "analyser-sim exited before it was ready (status " + std::to_string(status) + "): " + log_text();
  return false;
}

std::string SimProcess::log_text() const {
  std::ifstream in(log_path_, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int SimProcess::reap(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  int status = 0;
  if (!wait_until(pid_, Clock::now() + timeout, &status)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdout_fd_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int SimProcess::stop(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  return reap(timeout);
}

void SimProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(std::chrono::seconds(10));
}

}  // namespace brisel::testing
