// Fault plans: which command misbehaves, and how often.
#include <gtest/gtest.h>

#include "sim/faults.h"

namespace brisel::sim {
namespace {

TEST(FaultPlanTest, BusyCountsPerCommandAndForAll) {
  FaultOptions o;
  o.busy_first = {{"*stb?", 2}, {"ALL", 1}};
  FaultPlan plan(o);
  // "*STB?" is busy twice by its own entry; ALL gives one more busy answer to the first
  // command that comes when the specific count is spent.
  EXPECT_EQ(plan.action_for("*STB?"), FaultAction::Busy);
  EXPECT_EQ(plan.action_for("*STB?"), FaultAction::Busy);
  EXPECT_EQ(plan.action_for("*STB?"), FaultAction::Busy);
  EXPECT_EQ(plan.action_for("*STB?"), FaultAction::Normal);
  EXPECT_EQ(plan.action_for("*IDN?"), FaultAction::Normal);
}

TEST(FaultPlanTest, DropComesBeforeNeverAnswer) {
  FaultOptions o;
  o.drop_on = {"*la:capture:start"};
  o.never_answer = {"ALL"};
  FaultPlan plan(o);
  EXPECT_EQ(plan.action_for("*LA:CAPTURE:START"), FaultAction::Drop);
  EXPECT_EQ(plan.action_for("*IDN?"), FaultAction::NeverAnswer);
}

TEST(FaultPlanTest, DelayPerCommandOverridesTheGlobalOne) {
  FaultOptions o;
  o.delay_ms = 5;
  o.delay_ms_for = {{"*idn?", 300}};
  FaultPlan plan(o);
  EXPECT_EQ(plan.delay_ms_for("*IDN?"), 300);
  EXPECT_EQ(plan.delay_ms_for("*STB?"), 5);
}

TEST(FaultPlanTest, ParsesCommandCounts) {
  std::string command;
  int n = -1;
  EXPECT_TRUE(parse_command_count("*STB?=3", command, n));
  EXPECT_EQ(command, "*STB?");
  EXPECT_EQ(n, 3);
  EXPECT_TRUE(parse_command_count("*X=Y=0", command, n));
  EXPECT_EQ(command, "*X=Y");
  for (const char* bad : {"*STB?", "=3", "*STB?=", "*STB?=-1", "*STB?=3x", "*STB?= 3"})
    EXPECT_FALSE(parse_command_count(bad, command, n)) << bad;
}

}  // namespace
}  // namespace brisel::sim
