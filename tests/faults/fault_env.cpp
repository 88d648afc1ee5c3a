// Shared pieces of the fault matrix: stand-in, brisel runs, leftover temporary files.
#include "faults/fault_env.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <map>
#include <mutex>

#include <gtest/gtest.h>

namespace brisel::faults {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessResult;

// Supplies fault tests with generated captures, a simulator and client runs. The simulator and its
// clients are given the same temporary directory, which is also where leftover export files and
// shared memory key files are looked for. Captures live in a separate static directory and are
// made once per row count under a mutex, so later tests reuse them.
fs::path generated_capture(std::uint64_t rows) {
  static std::mutex mutex;
  static testing::TempDir dir{"brisel-fault-captures-"};
  static std::map<std::uint64_t, fs::path> made;
  std::lock_guard lock(mutex);
  if (auto it = made.find(rows); it != made.end()) return it->second;
  const fs::path path = dir.path() / ("rows-" + std::to_string(rows) + ".json");
  ProcessOptions options;
  options.env["TMPDIR"] = dir.path().string();
  const ProcessResult result = testing::run_process(
      {testing::sim_path().string(), "--generate-capture", path.string(), "--rows", std::to_string(rows)}, options);
  // A failed generation returns an empty path and is not stored, so the next call with the same
  // row count tries again.
  if (result.exit_code != 0 || !fs::exists(path)) return {};
  made[rows] = path;
  return path;
}

FaultEnv::~FaultEnv() {
  sim_.stop();
  remove_dead_segments();
}

bool FaultEnv::start_sim(const std::vector<std::string>& args) {
  std::vector<std::string> all{"--quiet"};
  all.insert(all.end(), args.begin(), args.end());
  if (sim_.start(tmp(), all)) return true;
  // A segment that a killed process elsewhere left under the same key looks like a running
  // application; once our key file exists it can be found and removed.
  remove_dead_segments();
  return sim_.start(tmp(), all);
}

void FaultEnv::kill_sim() {
  // The order matters: a segment is removed only when nothing is attached to it, which cannot hold
  // while the simulator still has it mapped.
  sim_.kill();
  remove_dead_segments();
}

void FaultEnv::remove_dead_segments() const {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tmp(), ec)) {
    if (!entry.path().filename().string().starts_with("qipc_sharedmemory_")) continue;
    // ftok builds the key from the file's identity, so the key file must still exist here.
    const key_t key = ::ftok(entry.path().c_str(), 'Q');  // Qt's key for the segment of this file
    if (key == -1) continue;
    // Size 0 without IPC_CREAT only looks up an existing segment and never makes one.
    const int id = ::shmget(key, 0, 0);
    if (id < 0) continue;
    shmid_ds info{};
    if (::shmctl(id, IPC_STAT, &info) == 0 && info.shm_nattch == 0) ::shmctl(id, IPC_RMID, nullptr);
  }
}

std::unique_ptr<testing::McpProcess> FaultEnv::serve_mcp(const std::vector<std::string>& args) {
  const std::map<std::string, std::string> child_env = {{"TMPDIR", tmp().string()},
                                                        {"BRISEL_LIBRARY", testing::library_path().string()}};
  // The counter gives each server of this environment its own log, starting at
  // brisel-mcp-stderr-1.log.
  const std::string log = "brisel-mcp-stderr-" + std::to_string(++servers_) + ".log";
  auto child = std::make_unique<testing::McpProcess>(args, child_env, tmp() / log);
  // These checks record a failure without returning, so the caller gets the child even if it did
  // not start.
  EXPECT_TRUE(child->started());
  EXPECT_TRUE(child->initialize().contains("result")) << child->stderr_text();
  return child;
}

ProcessResult FaultEnv::brisel(const std::vector<std::string>& args, std::chrono::milliseconds timeout) const {
  std::vector<std::string> argv{(testing::bin_dir() / "brisel").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.env["TMPDIR"] = tmp().string();
  options.env["BRISEL_LIBRARY"] = testing::library_path().string();
  options.timeout = timeout;
  return testing::run_process(argv, options);
}

std::vector<std::string> FaultEnv::leftover_pages() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tmp(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("brisel-page-")) names.push_back(name);
  }
  return names;
}

}  // namespace brisel::faults
