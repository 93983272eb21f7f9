// Tasks: abort, join, failures, the blocking pool and shutdown.
#include "runtime/runtime.hpp"
#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "runtime/timeout.hpp"
#include "support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace olvarn::runtime {
namespace {

using namespace std::chrono_literals;

// A runtime whose context the test drives, with virtual time on it.
struct Driven {
  // With no worker threads, tasks move forward just when the test thread drives the context
  // through idle() or the clock. The clock is built on the runtime's context, so it has to stay
  // declared after `rt`.
  Runtime rt{RuntimeOptions{.worker_threads = 0, .blocking_threads = 1}};
  VirtualClock clock{rt.context()};
  std::vector<std::string> failures;

  Driven() {
    // The hook writes through `this`. The destructor's shutdown runs before the members go, so a
    // line reported that late still finds `failures` alive.
    rt.set_failure_hook([this](std::string_view line) { failures.emplace_back(line); });
  }
  // Tasks still sleeping on the clock unwind before the clock goes away.
  ~Driven() { rt.shutdown(); }
  std::size_t idle() { return run_until_idle(rt.context()); }
};

// A withdrawn sleep gives a false result and the coroutine returns without touching the flag, so a
// set flag means the sleep ran its full time.
asio::awaitable<void> sleep_then_mark(Clock& clock, Clock::duration d, bool& reached) {
  const auto slept = co_await clock.sleep_for(d);
  if (!slept) co_return;
  reached = true;
}

// `out` stays empty until the join returns, which tells a joiner still waiting from one that has
// its answer.
asio::awaitable<void> join_into(TaskHandle task, std::optional<TaskEnd>& out) { out = co_await task.join(); }

TEST(Runtime, AbortEndsATaskInTheMiddleOfASleep) {
  Driven d;
  bool reached = false;
  std::optional<TaskEnd> joined;
  TaskHandle sleeper = d.rt.spawn(sleep_then_mark(d.clock, 600s, reached), "sleeper");
  d.rt.spawn(join_into(sleeper, joined), "joiner");
  // Both tasks must reach their waits first; without this run the abort would hit a task that has
  // not started, which is a different case.
  d.idle();
  EXPECT_EQ(d.clock.sleepers(), 1u);
  EXPECT_FALSE(sleeper.is_finished());
  EXPECT_FALSE(joined);

  sleeper.abort();
  d.idle();
  EXPECT_EQ(sleeper.end(), TaskEnd::Aborted);
  EXPECT_EQ(joined, TaskEnd::Aborted);
  EXPECT_EQ(d.clock.sleepers(), 0u);  // the sleep was withdrawn, not left to fire
  // Virtual time passes the 600 s deadline, so a sleep left behind would wake here and set the
  // flag.
  d.clock.advance(700s);
  EXPECT_FALSE(reached);
  // The streamed message is evaluated on failure alone, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(d.failures.empty()) << d.failures.front();  // an abort is not a failure
  EXPECT_EQ(d.rt.live_tasks(), 0u);
}

TEST(Runtime, AbortReachesOperationsInsideWithTimeout) {
  Driven d;
  BoundedQueue<int> queue(1);
  // The coroutine lambda takes its inputs as parameters, which are kept in the coroutine frame.
  // Captures would live in the temporary lambda, which is gone before the task first runs.
  TaskHandle task = d.rt.spawn(
      [](Clock& clock, BoundedQueue<int> q) -> asio::awaitable<void> {
        (void)co_await with_timeout(clock, 600s, q.pop());
      }(d.clock, queue),
      "waiter");
  d.idle();
  task.abort();
  d.idle();
  EXPECT_EQ(task.end(), TaskEnd::Aborted);
  EXPECT_EQ(d.clock.sleepers(), 0u);
  EXPECT_TRUE(d.failures.empty()) << d.failures.front();
  // The aborted pop took nothing.
  queue.try_push(1);
  EXPECT_EQ(queue.try_pop()->item, 1);
}

TEST(Runtime, TasksEndingNormallyOrAbortedBeforeTheirFirstWaitReportCorrectly) {
  Driven d;
  bool reached = false;
  TaskHandle done = d.rt.spawn(sleep_then_mark(d.clock, 0s, reached), "quick");
  bool never = false;
  TaskHandle early = d.rt.spawn(sleep_then_mark(d.clock, 1s, never), "aborted early");
  early.abort();  // before it has run at all
  d.idle();
  d.clock.advance(2s);
  EXPECT_EQ(done.end(), TaskEnd::Completed);
  EXPECT_TRUE(reached);
  EXPECT_EQ(early.end(), TaskEnd::Aborted);
  EXPECT_FALSE(never);
  // A handle with no task behind it counts as finished.
  EXPECT_TRUE(TaskHandle().is_finished());
}

// `what` is taken by value because the coroutine throws long after the caller's temporary string
// is gone.
asio::awaitable<void> throw_after(Clock& clock, Clock::duration d, std::string what) {
  const auto slept = co_await clock.sleep_for(d);
  if (!slept) co_return;
  throw std::runtime_error(what);
}

TEST(Runtime, AFailingTaskIsReportedThroughTheHookAndOthersCarryOn) {
  Driven d;
  TaskHandle failing = d.rt.spawn(throw_after(d.clock, 1s, "the device vanished"), "capture");
  d.rt.spawn_detached(throw_after(d.clock, 2s, "no route"), "uploader");
  bool reached = false;
  TaskHandle healthy = d.rt.spawn(sleep_then_mark(d.clock, 3s, reached), "healthy");
  // The sleeps have to be registered at time zero. The single advance then passes the deadlines at
  // 1, 2 and 3 s, and the healthy task wakes after both failures, which shows they did not stop
  // the others.
  d.idle();
  d.clock.advance(3s);
  EXPECT_EQ(failing.end(), TaskEnd::Failed);
  EXPECT_EQ(healthy.end(), TaskEnd::Completed);
  EXPECT_TRUE(reached);
  EXPECT_THAT(d.failures, ::testing::ElementsAre("Runtime: task \"capture\" failed: the device vanished",
                                                 "Runtime: task \"uploader\" failed: no route"));
}

// ---- worker threads ----

// Collects hook lines from worker threads.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  // The returned hook keeps a pointer to this object, so a `Lines` must be declared before the
  // runtime that uses it and so outlive its workers.
  std::function<void(std::string_view)> hook() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
  }
  // Returns a copy under the lock and leaves the collected lines in place; a second call sees them
  // again.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// The promise is fulfilled just before the sleep, so the test thread knows the body has started
// and its abort is not an early one.
asio::awaitable<void> announce_then_sleep(std::promise<void>& sleeping, bool& reached) {
  sleeping.set_value();
  const auto slept = co_await system_clock().sleep_for(600s);
  if (!slept) co_return;
  reached = true;
}

// Carries the join's result out of the coroutine to a test thread that blocks on the future.
asio::awaitable<void> join_and_promise(TaskHandle task, std::promise<TaskEnd>& out) {
  out.set_value(co_await task.join());
}

TEST(Runtime, AbortEndsARealTimerSleepOnWorkerThreads) {
  Runtime rt;
  std::promise<void> sleeping;
  auto started = sleeping.get_future();
  bool reached = false;
  TaskHandle task = rt.spawn(announce_then_sleep(sleeping, reached), "sleeper");
  std::promise<TaskEnd> ended;
  auto end = ended.get_future();
  rt.spawn(join_and_promise(task, ended), "joiner");
  ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
  task.abort();
  EXPECT_EQ(testing::wait_for_result(end), TaskEnd::Aborted);
  EXPECT_FALSE(reached);
}

struct BlockingReport {
  std::thread::id before, pool, after;
  int value = 0;
  std::string error;
  bool void_ran = false;
  std::string joined;
  int from_shared = 0;
  long shared_owners_after = 0;  // the job's copy of the pointer must be gone, exactly once
};

// One parameter by value and one by reference, so run_blocking is tried with both ways of taking
// an argument.
std::string join_words(std::string a, const std::string& b) { return a + " " + b; }

asio::awaitable<void> use_the_pool(Runtime& rt, std::promise<BlockingReport>& out) {
  BlockingReport r;
  r.before = std::this_thread::get_id();
  // Capturing `r` by reference works because the coroutine stays suspended, with its frame alive,
  // until the job has ended.
  r.value = co_await rt.run_blocking([&r] {
    r.pool = std::this_thread::get_id();
    return 41 + 1;
  });
  r.after = std::this_thread::get_id();
  co_await rt.run_blocking([&r] { r.void_ran = true; });
  try {
    // The explicit int return type matters: a body that just throws would be deduced as void and
    // repeat the case above. The exception crosses from the pool thread and comes out of the
    // co_await.
    co_await rt.run_blocking([]() -> int { throw std::runtime_error("disk full"); });
  } catch (const std::runtime_error& e) {
    r.error = e.what();
  }
  r.joined = co_await rt.run_blocking(join_words, std::string("left"), std::string("right"));
  auto shared = std::make_shared<int>(21);
  // The job's copy raises the count to 2. Moving the job leaves its local pointer null, so once
  // the pool's job is destroyed `shared` is the sole owner and the count is 1.
  auto job = [shared] { return *shared * 2; };
  r.from_shared = co_await rt.run_blocking(std::move(job));
  r.shared_owners_after = shared.use_count();
  out.set_value(r);
}

TEST(Runtime, RunBlockingRunsOnThePoolAndResumesOnAWorker) {
  // A single worker makes the thread check exact: with two, the coroutine could resume on the
  // other one and `after` could differ from `before`.
  Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
  std::promise<BlockingReport> out;
  auto report = out.get_future();
  rt.spawn(use_the_pool(rt, out), "pool user");
  auto r = testing::wait_for_result(report);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, 42);
  EXPECT_NE(r->pool, r->before);
  EXPECT_NE(r->pool, std::this_thread::get_id());
  EXPECT_EQ(r->after, r->before);  // one worker: back on it
  EXPECT_TRUE(r->void_ran);
  EXPECT_EQ(r->error, "disk full");
  EXPECT_EQ(r->joined, "left right");
  EXPECT_EQ(r->from_shared, 42);
  EXPECT_EQ(r->shared_owners_after, 1);
}

TEST(Runtime, AThrowingHandlerDoesNotTakeAWorkerDown) {
  Lines lines;
  // With one worker, a thread lost to the stray exception would leave nobody to run the tasks
  // below, and the wait for `end` would time out.
  Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  rt.set_failure_hook(lines.hook());
  asio::post(rt.executor(), [] { throw std::runtime_error("stray handler"); });
  std::promise<TaskEnd> ended;
  auto end = ended.get_future();
  bool reached = false;
  TaskHandle after = rt.spawn(sleep_then_mark(system_clock(), 0s, reached), "after");
  rt.spawn(join_and_promise(after, ended), "joiner");
  EXPECT_EQ(testing::wait_for_result(end), TaskEnd::Completed);
  EXPECT_TRUE(reached);
  EXPECT_THAT(lines.take(), ::testing::Contains("Runtime: a handler failed: stray handler"));
}

// Nothing waits for the tasks to start, so shutdown may reach them before their first step or in
// the middle of a wait. Either way they must end as aborted.
TEST(Runtime, ShutdownAbortsEveryTaskAndRefusesNewOnes) {
  Lines lines;
  Runtime rt;
  rt.set_failure_hook(lines.hook());
  BoundedQueue<int> queue(1);
  std::vector<TaskHandle> tasks;
  bool reached[2] = {false, false};
  // The loop variable must be a reference, since each coroutine keeps the address of its flag; a
  // copy would be gone after the iteration.
  for (bool& flag : reached) tasks.push_back(rt.spawn(sleep_then_mark(system_clock(), 600s, flag), "sleeper"));
  tasks.push_back(rt.spawn(
      [](BoundedQueue<int> q) -> asio::awaitable<void> { (void)co_await q.pop(); }(queue), "popper"));
  rt.shutdown();  // returns well before the 2 s grace when the aborts work
  for (const auto& t : tasks) EXPECT_EQ(t.end(), TaskEnd::Aborted) << t.name();
  for (bool flag : reached) EXPECT_FALSE(flag);
  EXPECT_EQ(rt.live_tasks(), 0u);
  EXPECT_TRUE(lines.take().empty());

  bool ran = false;
  // The refused task still gets a usable handle, which reads as aborted at once, with no join or
  // wait.
  TaskHandle late = rt.spawn(sleep_then_mark(system_clock(), 0s, ran), "late");
  EXPECT_EQ(late.end(), TaskEnd::Aborted);
  EXPECT_FALSE(ran);
  rt.shutdown();  // a second call does nothing
}

}  // namespace
}  // namespace olvarn::runtime
