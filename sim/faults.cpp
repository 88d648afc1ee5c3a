// Misbehaviour on purpose: which commands to delay, refuse as busy, ignore or drop on.
#include "sim/faults.h"

#include <charconv>

#include "sim/command_text.h"

namespace brisel::sim {
namespace {

// Decides, from a command's header, whether it is dropped, ignored, refused as busy or handled,
// and how long its answer waits. The constructor upper-cases the configured names once; lookups
// then compare exactly, so callers must pass upper-cased headers.
constexpr const char* ALL = "ALL";

std::set<std::string> upper_set(const std::set<std::string>& in) {
  std::set<std::string> out;
  for (const auto& s : in) out.insert(ascii_upper(s));
  return out;
}

std::map<std::string, int> upper_map(const std::map<std::string, int>& in) {
  std::map<std::string, int> out;
  // Names that differ only in case merge and the last in map order wins: {"*STB?": 1, "*stb?": 2}
  // gives 2.
  for (const auto& [k, v] : in) out[ascii_upper(k)] = v;
  return out;
}

}  // namespace

FaultPlan::FaultPlan(FaultOptions options) : options_(std::move(options)) {
  options_.delay_ms_for = upper_map(options_.delay_ms_for);
  options_.busy_first = upper_map(options_.busy_first);
  options_.never_answer = upper_set(options_.never_answer);
  options_.drop_on = upper_set(options_.drop_on);
}

bool FaultPlan::names(const std::set<std::string>& set, const std::string& header) {
  return set.contains(header) || set.contains(ALL);
}

FaultAction FaultPlan::action_for(const std::string& header) {
  // The order is the precedence: a command named in several settings is dropped first of all, and
  // one never answered uses up no busy count.
  if (names(options_.drop_on, header)) return FaultAction::Drop;
  if (names(options_.never_answer, header)) return FaultAction::NeverAnswer;
  // The header's own count is used up before the shared ALL count, so they add up: 2 for *STB? and
  // 1 for ALL can refuse *STB? three times.
  for (const std::string& key : {header, std::string(ALL)}) {
    auto it = options_.busy_first.find(key);
    if (it == options_.busy_first.end()) continue;
    int& given = busy_given_[key];
    if (given < it->second) {
      ++given;
      return FaultAction::Busy;
    }
  }
  return FaultAction::Normal;
}

int FaultPlan::delay_ms_for(const std::string& header) const {
  // The delays do not add up: the header's own value wins over ALL, and ALL over the general
  // delay.
  for (const std::string& key : {header, std::string(ALL)}) {
    auto it = options_.delay_ms_for.find(key);
    if (it != options_.delay_ms_for.end()) return it->second;
  }
  return options_.delay_ms;
}

bool parse_command_count(const std::string& text, std::string& command, int& count) {
  // Splitting at the last equals sign lets the command contain one: A=B=3 gives A=B and 3.
  const auto eq = text.rfind('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) return false;
  command = text.substr(0, eq);
  const char* begin = text.data() + eq + 1;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(begin, end, count);
  return ec == std::errc() && ptr == end && count >= 0;
}

}  // namespace brisel::sim
