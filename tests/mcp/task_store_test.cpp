// The task store on its own: a task ends once, its waiters are answered once, the store keeps a
// bounded number of tasks without ever dropping a working one, forgets what outlived its time to
// live, and pages its listing.
#include "mcp/task_store.h"

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/alarm.h"
#include "mcp/task_wire.h"

namespace brisel::mcp {
namespace {

using namespace std::chrono_literals;

TaskLimits small_store(std::size_t kept, std::size_t page = 100) {
  TaskLimits limits;
  limits.kept = kept;
  limits.page = page;
  return limits;
}

TEST(TaskLifecycle, ATaskEndsOnceAndItsWaitersHearOfItOnce) {
  TaskStore store;
  auto task = *store.create(std::nullopt);
  std::vector<EndedTask> heard;
  task->when_ended([&heard](const EndedTask& ended) { heard.push_back(ended); });
  task->note("Still waiting after 3 polls");
  EXPECT_EQ(task->view().status_message, "Still waiting after 3 polls");

  EXPECT_TRUE(task->cancel("The task was cancelled by request."));
  // The work ends afterwards with what it had: the task stays cancelled.
  task->finish(std::string(R"({"ok":true})"));
  EXPECT_FALSE(task->cancel("again"));
  task->note("late news");
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].view.status, TaskStatus::Cancelled);
  EXPECT_FALSE(heard[0].outcome);
  EXPECT_TRUE(task->cancellation().cancelled());
  EXPECT_EQ(task->view().status_message, "The task was cancelled by request.");

  // A waiter that comes after the end is answered at once, with the same end.
  std::vector<EndedTask> late;
  task->when_ended([&late](const EndedTask& ended) { late.push_back(ended); });
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].view.status, TaskStatus::Cancelled);
}

// The work of a cancelled task wakes from its wait and ends at once with what it has (a wait
// that did not settle is a result): by then the task must be cancelled already, or that result
// makes it completed. The hook looks at the task the moment the work could wake.
TEST(TaskLifecycle, ACancelledTasksWorkFindsItCancelledWhenItWakes) {
  TaskStore store;
  auto task = *store.create(std::nullopt);
  std::optional<TaskStatus> seen;
  task->cancellation().on_cancel([&] {
    seen = task->view().status;
    task->finish(std::string(R"({"settled":false})"));  // what the woken wait would do
  });
  ASSERT_TRUE(task->cancel("The task was cancelled by request."));
  EXPECT_EQ(seen, TaskStatus::Cancelled);
  EXPECT_EQ(task->view().status, TaskStatus::Cancelled);
  EXPECT_FALSE(task->snapshot().outcome);
}

TEST(TaskLifecycle, TheOutcomeDecidesCompletedOrFailed) {
  TaskStore store;
  auto done = *store.create(std::nullopt);
  done->finish(std::string("{}"));
  EXPECT_EQ(done->view().status, TaskStatus::Completed);
  EXPECT_EQ(done->view().status_message, "");
  auto failed = *store.create(std::nullopt);
  failed->finish(std::unexpected(plain_error(rpc_code::INTERNAL_ERROR, "the application is busy")));
  const EndedTask ended = failed->snapshot();
  EXPECT_EQ(ended.view.status, TaskStatus::Failed);
  EXPECT_EQ(ended.view.status_message, "the application is busy");
  ASSERT_TRUE(ended.outcome && !*ended.outcome);
  EXPECT_EQ(ended.outcome->error().message, "the application is busy");
}

// A task's time to live ends its work's wait at once, with nobody cancelling it, and the store
// forgets it at its next use; a lookup then says it expired.
TEST(TaskLifecycle, ATaskPastItsTimeToLiveIsForgottenAndItsWorkGivenUp) {
  TaskStore store;
  auto task = *store.create(0ms);
  EXPECT_FALSE(task->cancellation().pause(1h)) << "the wait outlived the task";
  auto found = store.find(task->id());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().code, rpc_code::INVALID_PARAMS);
  EXPECT_EQ(found.error().message, "Failed to retrieve task: Task has expired");
  EXPECT_TRUE(task->snapshot().expired);
  EXPECT_EQ(task->view().status, TaskStatus::Cancelled);
  // Its work ending afterwards changes nothing.
  task->finish(std::string("{}"));
  EXPECT_EQ(task->view().status, TaskStatus::Cancelled);
  EXPECT_EQ(store.find("786512e2-9e0d-44bd-8f29-789f320fe840").error().message,
            "Failed to retrieve task: Task not found");
}

TEST(TaskLifecycle, TheTimeToLiveIsKeptWithinTheLimits) {
  TaskStore store;
  EXPECT_EQ((*store.create(std::nullopt))->view().ttl, store.limits().default_ttl);
  EXPECT_EQ((*store.create(1000h))->view().ttl, store.limits().longest_ttl);
  EXPECT_EQ((*store.create(1500ms))->view().ttl, 1500ms);
}

// Room is made from the oldest ended task; a store full of working ones refuses, and a task
// that ends makes room again.
TEST(TaskStoreBound, TheOldestEndedTaskMakesRoomAndWorkingOnesAreNeverDropped) {
  TaskStore store(small_store(3));
  auto first = *store.create(std::nullopt);
  auto second = *store.create(std::nullopt);
  auto third = *store.create(std::nullopt);
  auto refused = store.create(std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, rpc_code::INVALID_REQUEST);
  EXPECT_NE(refused.error().message.find("3 tasks are kept and every one is still working"), std::string::npos);

  third->finish(std::string("{}"));
  second->finish(std::string("{}"));
  auto fourth = store.create(std::nullopt);
  ASSERT_TRUE(fourth);
  EXPECT_FALSE(store.find(second->id())) << "the oldest ended task gives way";
  EXPECT_TRUE(store.find(third->id()));
  EXPECT_TRUE(store.find(first->id())) << "a working task is never dropped";
}

TEST(TaskStoreBound, ListingPagesInTheOrderTasksWereMade) {
  TaskStore store(small_store(10, 2));
  std::vector<std::string> made;
  for (int i = 0; i < 5; ++i) made.push_back((*store.create(std::nullopt))->id());
  std::vector<std::string> listed;
  std::optional<std::string> cursor;
  int pages = 0;
  do {
    auto page = store.list(cursor);
    ASSERT_TRUE(page);
    ++pages;
    EXPECT_LE(page->tasks.size(), 2u);
    for (const TaskView& view : page->tasks) listed.push_back(view.id);
    cursor = page->next_cursor;
  } while (cursor && pages < 10);
  EXPECT_EQ(listed, made);
  EXPECT_EQ(pages, 3);
  for (const char* bad : {"", "x", "-1", "1x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(store.list(std::string(bad)));
  }
}

TEST(TaskStoreBound, CancellingAllLeavesNothingWorking) {
  TaskStore store;
  auto working = *store.create(std::nullopt);
  auto done = *store.create(std::nullopt);
  done->finish(std::string("{}"));
  store.cancel_all("The client has gone.");
  EXPECT_EQ(working->view().status, TaskStatus::Cancelled);
  EXPECT_TRUE(working->cancellation().cancelled());
  EXPECT_EQ(done->view().status, TaskStatus::Completed);
}

TEST(TaskIds, AreDistinctVersionFourUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = new_task_id();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 36u);
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(TaskWire, TimesAreUtcToTheMillisecond) {
  using namespace std::chrono;
  const sys_days day = 2027y / January / 5;
  EXPECT_EQ(task_wire::iso_time(day + 3h + 15min + 1s + 123ms), "2027-01-05T03:15:01.123Z");
  EXPECT_EQ(task_wire::iso_time(sys_days(1999y / December / 31) + 23h + 59min + 59s + 999ms),
            "1999-12-31T23:59:59.999Z");
}

TEST(TaskWire, ResultsTaggedWithTheirTaskKeepTheCallsText) {
  EXPECT_EQ(task_wire::core::related_result(R"({"content":[],"isError":false})", "t"),
            R"({"_meta":{"io.modelcontextprotocol/related-task":{"taskId":"t"}},"content":[],"isError":false})");
  EXPECT_EQ(task_wire::core::related_result("{}", "t"),
            R"({"_meta":{"io.modelcontextprotocol/related-task":{"taskId":"t"}}})");
}

TEST(TaskLifecycle, AForgottenWaiterNeverRuns) {
  TaskStore store;
  auto task = *store.create(std::nullopt);
  int kept = 0;
  int forgotten = 0;
  task->when_ended([&kept](const EndedTask&) { ++kept; });
  const auto key = task->when_ended([&forgotten](const EndedTask&) { ++forgotten; });
  ASSERT_NE(key, 0u);
  task->forget_waiter(key);
  task->finish(std::string("{}"));
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(forgotten, 0);
  EXPECT_EQ(task->when_ended([](const EndedTask&) {}), 0u) << "an ended task answers at once";
}

// Callbacks run in the order they fall due, whatever the order they came in; one due later
// than the alarm lives is dropped with it, unrun.
TEST(AlarmThread, RunsCallbacksInTheOrderTheyFallDueAndDropsTheRestAtTheEnd) {
  auto alarm = Alarm::start();
  ASSERT_TRUE(alarm) << alarm.error();
  std::mutex mutex;
  std::vector<int> ran;
  std::promise<void> last;
  const auto now = Alarm::Clock::now();
  (*alarm)->at(now + 40ms, [&] {
    std::lock_guard lock(mutex);
    ran.push_back(3);
    last.set_value();
  });
  (*alarm)->at(now + 20ms, [&] {
    std::lock_guard lock(mutex);
    ran.push_back(2);
  });
  (*alarm)->at(now, [&] {
    std::lock_guard lock(mutex);
    ran.push_back(1);
  });
  auto never = std::make_shared<int>(0);
  (*alarm)->at(now + 1h, [never] { ++*never; });
  // The bound only catches an alarm that never rings.
  ASSERT_EQ(last.get_future().wait_for(60s), std::future_status::ready);
  alarm->reset();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(*never, 0);
  EXPECT_EQ(never.use_count(), 1) << "a dropped callback is released with the alarm";
}

TEST(AlarmThread, AThreadThatCannotStartIsAnError) {
  auto alarm = Alarm::start([](std::function<void()>) -> std::expected<std::thread, std::string> {
    return std::unexpected(std::string("no threads left"));
  });
  ASSERT_FALSE(alarm);
  EXPECT_EQ(alarm.error(), "no threads left");
}

}  // namespace
}  // namespace brisel::mcp
