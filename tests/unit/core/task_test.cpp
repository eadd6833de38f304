/*
 * Checks the coroutine tasks and what they can wait for: loop turns, delays, Qt signals, processes
 * and work on another thread. Small coroutines record their steps in a log or counter owned by the
 * test, and runSync drives each one to its end, returning its result or rethrowing its failure.
 * The order of the recorded steps shows when a task started, was suspended and went on. The last
 * tests run many steps through inLanes, with a limit on how many are under way at once.
 */
#include <QCoreApplication>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/awaitables.h"
#include "core/in_lanes.h"
#include "core/spawn.h"
#include "core/task.h"
#include "core/worker.h"

namespace {

using namespace std::chrono_literals;

// Keeps only the pointer in its frame, so the log must outlive the task.
Task<int> answerAfterTurn(std::vector<std::string>* log) {
  log->push_back("before");
  co_await nextTurn();
  log->push_back("after");
  co_return 42;
}

TEST(TaskTest, StartsOnlyWhenAwaitedAndResumesOnALaterLoopTurn) {
  std::vector<std::string> log;
  Task<int> task = answerAfterTurn(&log);
  EXPECT_TRUE(log.empty()) << "a task must not start before it is awaited";

  // A queued call posted before the task starts must run before the code
  // after its co_await, which proves the continuation waited for the loop.
  QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { log.push_back("queued"); }, Qt::QueuedConnection);
  EXPECT_EQ(runSync(std::move(task)), 42);
  EXPECT_EQ(log, (std::vector<std::string>{"before", "queued", "after"}));
}

// Each level waits one turn before going deeper, so failDeep(3) throws from the fourth nested
// frame, and the exception passes through three suspended callers.
Task<void> failDeep(int depth) {
  co_await nextTurn();
  if (depth == 0) throw std::runtime_error("deep failure");
  co_await failDeep(depth - 1);
}

Task<std::string> catchAtTop() {
  try {
    co_await failDeep(3);
  } catch (const std::runtime_error& error) {
    co_return std::string("caught: ") + error.what();
  }
  co_return "not caught";
}

TEST(TaskTest, ExceptionsPropagateThroughNestedAwaits) {
  EXPECT_EQ(runSync(catchAtTop()), "caught: deep failure");
  EXPECT_THROW(runSync(failDeep(2)), std::runtime_error);
}

Task<void> throwLater(bool* reachedThrow) {
  co_await delay(5ms);
  *reachedThrow = true;
  throw std::logic_error("nobody waits for this");
}

TEST(TaskTest, StartedAndForgottenTaskThatThrowsIsContained) {
  bool reachedThrow = false;
  spawn(throwLater(&reachedThrow));
  EXPECT_FALSE(reachedThrow);
  // Waits well beyond the 5 ms of the spawned task, so that its throw happens while reachedThrow,
  // a local it writes to through a pointer, still exists.
  runSync([]() -> Task<void> { co_await delay(30ms); }());
  EXPECT_TRUE(reachedThrow);
}

Task<int> runsImmediatelyUntilFirstSuspension(int* steps) {
  ++*steps;
  co_await nextTurn();
  ++*steps;
  co_return *steps;
}

TEST(TaskTest, SpawnRunsUpToTheFirstSuspensionAtOnce) {
  int steps = 0;
  spawn(runsImmediatelyUntilFirstSuspension(&steps));
  EXPECT_EQ(steps, 1);
  // Gives the spawned task the turns it needs for its second step, as nobody awaits it.
  runSync([]() -> Task<void> { co_await nextTurn(); co_await nextTurn(); }());
  EXPECT_EQ(steps, 2);
}

// The caller of a started task works for `callerTurns` loop turns, then
// awaits it: the task must go on meanwhile and hand over its result either
// way, also when it ended before it was awaited.
Task<int> overlap(std::vector<std::string>* log, int callerTurns) {
  Task<int> answer = answerAfterTurn(log);
  answer.start();
  log->push_back("started");
  for (int i = 0; i < callerTurns; ++i) co_await nextTurn();
  log->push_back("awaiting");
  const int value = co_await std::move(answer);
  co_return value;
}

TEST(TaskTest, StartedTaskGoesOnWhileTheCallerWorks) {
  const struct {
    int callerTurns;
    std::vector<std::string> log;
  } cases[] = {
      {0, {"before", "started", "awaiting", "after"}},
      {3, {"before", "started", "after", "awaiting"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    EXPECT_EQ(runSync(overlap(&log, c.callerTurns)), 42) << c.callerTurns;
    EXPECT_EQ(log, c.log) << c.callerTurns;
  }
}

Task<void> startFailing() {
  Task<void> failing = failDeep(1);
  failing.start();
  // The exception is thrown inside the started task and must be kept there until this await
  // rethrows it.
  co_await std::move(failing);
}

TEST(TaskTest, StartedTaskHandsItsFailureToTheAwaitingCaller) {
  EXPECT_THROW(runSync(startFailing()), std::runtime_error);
}

Task<int> waitForTimeout(QTimer* timer) {
  // Starting before the wait loses no signal, since the timer can only fire once control is back
  // in the event loop. A single-shot timer is inactive after its timeout, hence the expected 0.
  timer->start();
  co_await nextSignal(timer, &QTimer::timeout);
  co_return timer->isActive() ? 1 : 0;
}

TEST(AwaitablesTest, WaitsForAnyQtSignal) {
  QTimer timer;
  timer.setSingleShot(true);
  timer.setInterval(5);
  EXPECT_EQ(runSync(waitForTimeout(&timer)), 0);
}

TEST(AwaitablesTest, SignalSourceDestroyedBeforeSignallingFails) {
  auto* timer = new QTimer;
  // The timer is never started, so its destruction is the only thing that can end the wait.
  QTimer::singleShot(1, [timer] { delete timer; });
  auto wait = [](QTimer* t) -> Task<void> { co_await nextSignal(t, &QTimer::timeout); };
  EXPECT_THROW(runSync(wait(timer)), SignalSourceDestroyed);
}

Task<ProcessResult> runCommand(QString program, QStringList arguments) {
  // The process lives in the coroutine's frame. Awaiting before returning keeps it alive until the
  // program has finished.
  QProcess process;
  co_return co_await runProcess(process, program, arguments);
}

TEST(AwaitablesTest, ProcessFinishingGivesItsExitCode) {
  ProcessResult result = runSync(runCommand(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit 3")}));
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.exitStatus, QProcess::NormalExit);
}

TEST(AwaitablesTest, ProcessThatCannotStartFailsWithTheReason) {
  try {
    runSync(runCommand(QStringLiteral("/nonexistent/ferrolyn-no-such-program"), {}));
    FAIL() << "expected a start failure";
  } catch (const ProcessStartError& error) {
    EXPECT_FALSE(std::string(error.what()).empty());
  }
}

// The first two fields are filled in on the worker, the last one after the return to the loop; all
// start as false, so a skipped step fails the test.
struct WorkerOutcome {
  bool loopTurnedMeanwhile = false;
  bool workRanElsewhere = false;
  bool resumedOnLoopThread = false;
};

Task<WorkerOutcome> awaitWorkWhileTheLoopTicks() {
  QThread* const loopThread = QThread::currentThread();
  // The work waits for a zero-timer that only a free event loop can fire.
  std::promise<void> ticked;
  QTimer::singleShot(0, QCoreApplication::instance(), [&ticked] { ticked.set_value(); });
  // The future is moved into the work, while the promise stays in this frame for the timer to
  // fulfil.
  auto work = onWorker([loopThread, seen = ticked.get_future()] {
    WorkerOutcome outcome;
    outcome.workRanElsewhere = QThread::currentThread() != loopThread;
    // Were the work to block the loop's thread, the timer could not fire; the limit turns that
    // deadlock into a failed check after 30 seconds.
    outcome.loopTurnedMeanwhile = seen.wait_for(30s) == std::future_status::ready;
    return outcome;
  });
  WorkerOutcome outcome = co_await work;
  outcome.resumedOnLoopThread = QThread::currentThread() == loopThread;
  co_return outcome;
}

TEST(WorkerTest, WorkRunsOffTheLoopWhichKeepsTurningAndTheCallerGoesOnOnTheLoop) {
  const WorkerOutcome outcome = runSync(awaitWorkWhileTheLoopTicks());
  EXPECT_TRUE(outcome.workRanElsewhere);
  EXPECT_TRUE(outcome.loopTurnedMeanwhile);
  EXPECT_TRUE(outcome.resumedOnLoopThread);
}

Task<void> failOnWorker() {
  auto work = onWorker([] { throw std::runtime_error("worker failure"); });
  co_await work;
}

TEST(WorkerTest, AFailureOnTheWorkerReachesTheAwaitingCaller) {
  try {
    runSync(failOnWorker());
    ADD_FAILURE() << "the failure was lost";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "worker failure");
  }
}

// `running` rises when a step begins and falls when it ends, and mostAtOnce keeps its peak. A
// value other than 0 at the end means that a step was left suspended.
struct LaneLog {
  std::vector<int> started;
  std::vector<int> ended;
  int running = 0;
  int mostAtOnce = 0;
};

// Each step takes a number of loop turns that differs from step to step, so
// lanes finish out of order; step `failing` fails after its turns.
Task<void> laneStep(LaneLog& log, int i, int failing) {
  log.started.push_back(i);
  log.mostAtOnce = std::max(log.mostAtOnce, ++log.running);
  // Steps 0 to 4 take 1, 4, 3, 2 and 1 turns; for step 1, 7 % 4 + 1 is 4.
  for (int turn = 0; turn < (i * 7) % 4 + 1; ++turn) co_await nextTurn();
  // Counted down before the throw, so that a failing step also appears as ended.
  --log.running;
  log.ended.push_back(i);
  if (i == failing) throw std::runtime_error("step " + std::to_string(i) + " failed");
}

TEST(InLanesTest, RunsUpToTheLanesAtOnceAndOneLaneKeepsTheOrder) {
  struct Case {
    int lanes;
    int mostAtOnce;
  };
  // Twenty lanes for ten steps can have no more than ten under way.
  for (const Case c : {Case{1, 1}, Case{3, 3}, Case{20, 10}}) {
    LaneLog log;
    // No step has the number -1, so none fails.
    const auto step = [&log](std::size_t i) { return laneStep(log, static_cast<int>(i), -1); };
    runSync(inLanes(c.lanes, 10, step));
    EXPECT_EQ(log.mostAtOnce, c.mostAtOnce) << c.lanes;
    EXPECT_EQ(log.started, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9})) << c.lanes;
    // Sorted, the ends must equal the starts 0 to 9: no step is lost or run twice, whatever order
    // the lanes finish in.
    std::vector<int> ended = log.ended;
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, log.started) << c.lanes;
    if (c.lanes == 1) EXPECT_EQ(log.ended, log.started);
  }
}

TEST(InLanesTest, AFailureLetsNoFurtherStepBeginAndWaitsForThoseInHand) {
  LaneLog log;
  const auto step = [&log](std::size_t i) { return laneStep(log, static_cast<int>(i), 1); };
  try {
    runSync(inLanes(3, 10, step));
    ADD_FAILURE() << "the failure was lost";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "step 1 failed");
  }
  // Step 1 takes four turns while the other lanes go on with shorter
  // steps; the steps after its failure never begin.
  EXPECT_EQ(log.running, 0) << "a step was left suspended";
  EXPECT_EQ(log.started.size(), log.ended.size());
  // Steps begun while step 1 was still running are allowed, so the bound is loose, but all ten
  // would mean that the failure stopped nothing.
  EXPECT_LT(log.started.size(), 8u);
}

}  // namespace
