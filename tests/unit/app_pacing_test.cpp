// The progress pacing schedule, driven by a clock of the test's own so that a
// worker finishing after five minutes takes no real time.
#include <gtest/gtest.h>

#include "update/app.h"

#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

// What the pacing loop did, in milliseconds of the fake clock.
struct PacingRun {
  std::vector<std::pair<long, int>> shown;  // (time, value)
  std::optional<long> finishedAt;           // refresh and close request
  std::optional<long> failureAt;            // failure report
  long sleepsAfter98 = 0;
  long holdWaits = 0;                       // waits for the worker's end
};

// Runs the loop against a worker that raises downloadFinished at finishAt
// and, when failAt is given, clears networkOk at that moment too (the worker
// clears it just before raising the other).
PacingRun RunWithWorker(std::optional<long> finishAt, std::optional<long> failAt = std::nullopt) {
  PacingRun run;
  const PacingClock::time_point start{};
  PacingClock::time_point now = start;
  auto elapsed = [&] { return std::chrono::duration_cast<milliseconds>(now - start).count(); };
  bool holding = false;

  PacingHooks hooks;
  hooks.now = [&] { return now; };
  hooks.sleepUntil = [&](PacingClock::time_point when) {
    if (holding) ++run.sleepsAfter98;
    now = std::max(now, when);
  };
  hooks.networkOk = [&] { return !(failAt && elapsed() >= *failAt); };
  hooks.downloadFinished = [&] {
    const std::optional<long> at = failAt ? failAt : finishAt;
    return at && elapsed() >= *at;
  };
  hooks.waitForWorker = [&] {
    ++run.holdWaits;
    const std::optional<long> at = failAt ? failAt : finishAt;
    ASSERT_TRUE(at) << "the hold waits for a worker that never finishes";
    now = std::max(now, start + milliseconds(*at));
  };
  hooks.show = [&](int value) {
    run.shown.emplace_back(elapsed(), value);
    holding = value >= 98;
  };
  hooks.finish = [&] { run.finishedAt = elapsed(); };
  hooks.reportFailure = [&] { run.failureAt = elapsed(); };
  RunPacing(hooks);
  return run;
}

long ShownAt(const PacingRun& run, int value) {
  for (const auto& [time, shown] : run.shown)
    if (shown == value) return time;
  ADD_FAILURE() << value << " was never shown";
  return -1;
}

constexpr long kSlack = 10;  // every timing may be this much late, never early

}  // namespace

TEST(PacingSchedule, PauseByValueAndWorkerState) {
  struct Row {
    int value;
    bool finished;
    long pauseMs;
  };
  const Row rows[] = {
      {0, false, 200},   {25, false, 200},  {26, false, 1000}, {74, false, 1000},
      {75, false, 5000}, {98, false, 5000}, {0, true, 100},    {50, true, 100},
      {99, true, 100},   {100, true, 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "value " << row.value << ", finished " << row.finished);
    EXPECT_EQ(PacingPause(row.value, row.finished), milliseconds(row.pauseMs));
  }
}

TEST(PacingSchedule, SlowWorkerHoldsAt98UntilItFinishes) {
  const PacingRun run = RunWithWorker(300000);

  ASSERT_EQ(run.shown.size(), 101u);
  for (int value = 0; value <= 100; ++value) EXPECT_EQ(run.shown[value].second, value);
  EXPECT_EQ(ShownAt(run, 0), 200);
  EXPECT_EQ(ShownAt(run, 25), 5200);
  EXPECT_EQ(ShownAt(run, 26), 6200);
  EXPECT_EQ(ShownAt(run, 74), 54200);
  EXPECT_EQ(ShownAt(run, 75), 59200);
  EXPECT_EQ(ShownAt(run, 98), 174200);
  EXPECT_GE(ShownAt(run, 99), 300100);
  EXPECT_LE(ShownAt(run, 99), 300100 + kSlack);
  EXPECT_GE(ShownAt(run, 100), 300200);
  EXPECT_LE(ShownAt(run, 100), 300200 + kSlack);
  ASSERT_TRUE(run.finishedAt);
  EXPECT_EQ(*run.finishedAt, ShownAt(run, 100));
  EXPECT_FALSE(run.failureAt);
  // The hold is one wait for the worker, not a poll: after 98 only the
  // pauses of 99 and 100 sleep.
  EXPECT_EQ(run.holdWaits, 1);
  EXPECT_EQ(run.sleepsAfter98, 2);
}

TEST(PacingSchedule, WorkerFinishedBeforeTheFirstStep) {
  const PacingRun run = RunWithWorker(0);

  ASSERT_EQ(run.shown.size(), 101u);
  for (int value = 0; value <= 100; ++value) {
    SCOPED_TRACE(value);
    EXPECT_EQ(run.shown[value].second, value);
    EXPECT_EQ(run.shown[value].first, 100L * (value + 1));
  }
  ASSERT_TRUE(run.finishedAt);
  EXPECT_EQ(*run.finishedAt, 10100);
}

TEST(PacingSchedule, WorkerFinishingMidwayShortensTheRest) {
  const PacingRun run = RunWithWorker(30000);

  // 50's one-second pause runs from 29.2 s to 30.2 s and is not cut short.
  EXPECT_EQ(ShownAt(run, 49), 29200);
  EXPECT_EQ(ShownAt(run, 50), 30200);
  for (int value = 51; value <= 100; ++value) {
    SCOPED_TRACE(value);
    EXPECT_EQ(ShownAt(run, value), 30200 + 100L * (value - 50));
  }
  ASSERT_TRUE(run.finishedAt);
  EXPECT_EQ(*run.finishedAt, 35200);
  EXPECT_FALSE(run.failureAt);
}

TEST(PacingSchedule, FailedDownloadIsReportedAfterThePauseInProgress) {
  const PacingRun run = RunWithWorker(std::nullopt, 20000);

  ASSERT_FALSE(run.shown.empty());
  EXPECT_EQ(run.shown.back().second, 40);
  EXPECT_EQ(run.shown.back().first, 20200);
  ASSERT_TRUE(run.failureAt);
  EXPECT_EQ(*run.failureAt, 20200);
  EXPECT_FALSE(run.finishedAt);
}

TEST(PacingSchedule, FailureDuringTheHoldShows99ThenReports) {
  const PacingRun run = RunWithWorker(std::nullopt, 200000);

  ASSERT_FALSE(run.shown.empty());
  EXPECT_EQ(ShownAt(run, 98), 174200);
  EXPECT_EQ(run.shown.back().second, 99);
  EXPECT_GE(run.shown.back().first, 200100);
  EXPECT_LE(run.shown.back().first, 200100 + kSlack);
  ASSERT_TRUE(run.failureAt);
  EXPECT_EQ(*run.failureAt, run.shown.back().first);
  EXPECT_FALSE(run.finishedAt);
}

TEST(PacingSchedule, FailureBeforeTheFirstStepShowsNothing) {
  const PacingRun run = RunWithWorker(std::nullopt, 0);

  EXPECT_TRUE(run.shown.empty());
  ASSERT_TRUE(run.failureAt);
  EXPECT_EQ(*run.failureAt, 0);
}

TEST(PacingSchedule, LateWakeUpsDoNotAddUp) {
  // Every sleep wakes 3 ms late, as a loaded machine does; the steps still
  // keep to the schedule rather than drifting by 3 ms each.
  PacingClock::time_point now{};
  std::vector<long> shownAt;
  PacingHooks hooks;
  hooks.now = [&] { return now; };
  hooks.sleepUntil = [&](PacingClock::time_point when) { now = std::max(now, when) + milliseconds(3); };
  hooks.networkOk = [] { return true; };
  hooks.downloadFinished = [] { return true; };
  hooks.show = [&](int) { shownAt.push_back(std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count()); };
  hooks.finish = [] {};
  hooks.reportFailure = [] { ADD_FAILURE() << "no failure was signalled"; };
  RunPacing(hooks);

  ASSERT_EQ(shownAt.size(), 101u);
  EXPECT_LE(shownAt.back(), 10100 + kSlack);
}

TEST(PacingHold, TheWaitEndsWhenTheWorkerRaisesTheFlag) {
  // Many rounds, so a raise that slips between the waiter's read of the flag
  // and its sleep would show as a hang (the test's time-out).
  for (int round = 0; round < 500; ++round) {
    downloadFinished.store(false);
    std::thread waiter(WaitForDownloadFinished);
    if (round % 2) std::this_thread::yield();
    downloadFinished.store(true);
    NotifyDownloadFinished();
    waiter.join();
  }
  // Raised before anyone waits: no wait at all.
  WaitForDownloadFinished();
  downloadFinished.store(false);
}
