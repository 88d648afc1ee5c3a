// Shared pieces of the fault matrix: a private TMPDIR with a stand-in, the brisel program
// run against it, and the check that no temporary export file was left behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/mcp_process.h"
#include "support/test_support.h"

namespace brisel::faults {

/// A capture file with `rows` rows in each report, written once per row count and process
/// by analyser-sim's generator.
std::filesystem::path generated_capture(std::uint64_t rows);

/// One private TMPDIR shared by a stand-in and the programs a test runs against it.
class FaultEnv {
 public:
  FaultEnv() = default;
  ~FaultEnv();

  const std::filesystem::path& tmp() const { return tmp_.path(); }
  /// Starts (or restarts, after stop or kill) the stand-in with these options.
  bool start_sim(const std::vector<std::string>& args = {});
  testing::SimProcess& sim() { return sim_; }
  /// Kills the stand-in at once, as a crash would, and removes the presence segment it
  /// leaves behind: a dead segment outlives the directory, and a later key file that gets
  /// the same inode would find it and take it for a running application.
  void kill_sim();
  /// Removes presence segments of this directory's key files that no process holds.
  void remove_dead_segments() const;

  /// Runs `brisel` with the built library and this TMPDIR.
  testing::ProcessResult brisel(const std::vector<std::string>& args,
                                std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  /// Starts `brisel-mcp` with the built library and this TMPDIR, and initializes it; each
  /// server's standard error goes to a log of its own in the TMPDIR.
  std::unique_ptr<testing::McpProcess> serve_mcp(const std::vector<std::string>& args = {});

  /// Names of files in the TMPDIR that begin with "brisel-page-".
  std::vector<std::string> leftover_pages() const;

 private:
  testing::TempDir tmp_{"brisel-faults-"};
  testing::SimProcess sim_;
  int servers_ = 0;
};

}  // namespace brisel::faults
