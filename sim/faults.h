// Misbehaviour on purpose: which commands to delay, refuse as busy, ignore or drop on.
#pragma once

#include <map>
#include <set>
#include <string>

namespace brisel::sim {

/// Fault settings. Commands are named by their header ("*STB?"), matched without regard to
/// ASCII case; the name ALL stands for every command.
struct FaultOptions {
  int delay_ms = 0;                         ///< before every answer
  std::map<std::string, int> delay_ms_for;  ///< before the answers of one command
  std::map<std::string, int> busy_first;    ///< answer SwBusy the first N times
  std::set<std::string> never_answer;       ///< read the command, answer nothing
  std::set<std::string> drop_on;            ///< close the connection on receipt
  size_t garbage_bytes = 0;                 ///< bytes that start no frame, before every answer
  bool byte_counted = false;                ///< text replies' length counts bytes
  bool data_frames = false;                 ///< replies as data frames instead of text frames
};

enum class FaultAction { Normal, Busy, NeverAnswer, Drop };

class FaultPlan {
 public:
  explicit FaultPlan(FaultOptions options);

  /// What to do with a command of this header; counts the busy answers it gives.
  FaultAction action_for(const std::string& header);
  int delay_ms_for(const std::string& header) const;
  const FaultOptions& options() const { return options_; }

 private:
  static bool names(const std::set<std::string>& set, const std::string& header);

  FaultOptions options_;
  std::map<std::string, int> busy_given_;
};

/// Parses "CMD=N" (N a non-negative integer); false when malformed.
bool parse_command_count(const std::string& text, std::string& command, int& count);

}  // namespace brisel::sim
