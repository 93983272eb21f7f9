// Virtual time, the system clock and time-outs.
#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "runtime/timeout.hpp"
#include "runtime/watch.hpp"
#include "support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace olvarn::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Loop;

// Times are stored relative to the clock's start, so the expected lists do not depend on where the
// clock begins. The defaulted equality lets whole logs be compared in one check.
struct Wake {
  std::string label;
  Clock::duration at;  // since the clock's start
  friend bool operator==(const Wake&, const Wake&) = default;
};

std::ostream& operator<<(std::ostream& os, const Wake& w) {
  // The cast truncates to whole seconds, so a wake at 1 ms prints as "0s" in a failure message.
  // Comparisons still use the full duration.
  return os << w.label << "@" << std::chrono::duration_cast<std::chrono::seconds>(w.at).count() << "s";
}

asio::awaitable<void> sleep_and_log(Clock& clock, Clock::duration d, std::string label, Clock::time_point start,
                                    std::vector<Wake>& log) {
  const auto slept = co_await clock.sleep_for(d);
  // A cancelled sleep leaves no entry, so each entry in the log stands for a sleep that ran to its
  // end. The time is read after the wait and is thus the moment the code really resumed.
  if (!slept) co_return;
  log.push_back(Wake{std::move(label), clock.now() - start});
}

TEST(VirtualClock, LongTimerFiresInstantlyAndOnlyAtItsDeadline) {
  Loop loop;
  const auto start = loop.clock.now();
  std::vector<Wake> log;
  loop.start(sleep_and_log(loop.clock, 10'200s, "long", start, log));
  // The coroutine has to run up to its sleep first, since that is what registers the timer with
  // the clock.
  loop.idle();
  EXPECT_EQ(loop.clock.sleepers(), 1u);
  EXPECT_EQ(loop.clock.next_deadline(), start + 10'200s);

  // One second short of the deadline nothing wakes. The next second wakes one sleeper, and its log
  // entry is there without another idle(), so advance also runs the code it wakes.
  EXPECT_EQ(loop.clock.advance(10'199s), 0u);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(loop.clock.advance(1s), 1u);
  EXPECT_EQ(log, (std::vector<Wake>{{"long", 10'200s}}));
  EXPECT_EQ(loop.clock.sleepers(), 0u);
  EXPECT_EQ(loop.finished, 1);
}

TEST(VirtualClock, SleepersWakeInDeadlineOrderWithTiesInStartOrder) {
  Loop loop;
  const auto start = loop.clock.now();
  std::vector<Wake> log;
  // The ties, b with d at 10 s and a with f at 30 s, have other deadlines listed between them. The
  // expected order therefore needs sorting by deadline first and by start order within a tie.
  const std::pair<const char*, Clock::duration> sleeps[] = {
      {"a", 30s}, {"b", 10s}, {"c", 600s}, {"d", 10s}, {"e", 5s}, {"f", 30s}, {"g", 1ms}};
  for (const auto& [label, d] : sleeps) loop.start(sleep_and_log(loop.clock, d, label, start, log));
  loop.idle();
  // The longest sleep ends exactly where the advance does, so a deadline equal to the target
  // counts as reached.
  EXPECT_EQ(loop.clock.advance(600s), 7u);
  EXPECT_EQ(log, (std::vector<Wake>{{"g", 1ms}, {"e", 5s}, {"b", 10s}, {"d", 10s}, {"a", 30s}, {"f", 30s}, {"c", 600s}}));
  EXPECT_EQ(loop.clock.now(), start + 600s);
}

asio::awaitable<void> tick(Clock& clock, Clock::duration period, int times, Clock::time_point start,
                           std::vector<Wake>& log) {
  for (int i = 0; i < times; ++i) {
    // Each sleep is started after the previous one has ended, so at most one deadline of this
    // coroutine is known to the clock at a time. The following one appears while advance is
    // already under way.
    const auto slept = co_await clock.sleep_for(period);
    if (!slept) co_return;
    log.push_back(Wake{"tick", clock.now() - start});
  }
}

TEST(VirtualClock, SleepsStartedByWokenCodeWithinOneAdvanceAreHonouredInOrder) {
  Loop loop;
  const auto start = loop.clock.now();
  std::vector<Wake> log;
  loop.start(tick(loop.clock, 10s, 100, start, log));
  loop.start(sleep_and_log(loop.clock, 25s, "once", start, log));
  loop.idle();
  // Seven wakes are six ticks, at 10 to 60 s, and the single sleep at 25 s. When the call begins
  // the clock knows two deadlines, 10 s and 25 s. If time jumped straight to 60 s, the later ticks
  // would be logged at the wrong moments.
  EXPECT_EQ(loop.clock.advance(60s), 7u);
  EXPECT_EQ(log, (std::vector<Wake>{{"tick", 10s},
                                    {"tick", 20s},
                                    {"once", 25s},
                                    {"tick", 30s},
                                    {"tick", 40s},
                                    {"tick", 50s},
                                    {"tick", 60s}}));
  // The tick at 60 s has already started its next sleep, which remains for a later advance.
  EXPECT_EQ(loop.clock.next_deadline(), start + 70s);
}

TEST(VirtualClock, AdvanceIsBoundedByItsWakeLimit) {
  Loop loop;
  const auto start = loop.clock.now();
  std::vector<Wake> log;
  loop.start(tick(loop.clock, 1ms, 1'000'000, start, log));
  loop.idle();
  // Code that keeps starting new sleeps could hold advance for a very long time: here an hour has
  // room for a million ticks. The second argument stops it after ten wakes.
  EXPECT_EQ(loop.clock.advance(1h, 10), 10u);
  EXPECT_EQ(log.size(), 10u);
  EXPECT_EQ(loop.clock.now(), start + 10ms);  // stopped at the last deadline it reached
}

TEST(VirtualClock, PastAndZeroDeadlinesCompleteWithoutMovingTime) {
  Loop loop;
  const auto start = loop.clock.now();
  std::vector<Wake> log;
  // Neither sleep needs an advance: idle() alone completes both, in start order. A deadline in the
  // past is not reported as an earlier time, so both entries show 0 s.
  loop.start(sleep_and_log(loop.clock, 0s, "zero", start, log));
  loop.start(sleep_and_log(loop.clock, -5s, "past", start, log));
  loop.idle();
  EXPECT_EQ(log, (std::vector<Wake>{{"zero", 0s}, {"past", 0s}}));
  EXPECT_EQ(loop.clock.sleepers(), 0u);
}

// ---- with_timeout ----

asio::awaitable<void> pop_with_timeout(Clock& clock, Clock::duration limit, BoundedQueue<int> queue,
                                       std::vector<std::string>& log) {
  // The result has two layers: the outer one says whether the time limit was met, the inner one is
  // what pop itself returned. The outer one has to be checked first, because there is no inner
  // result after a time-out.
  auto r = co_await with_timeout(clock, limit, queue.pop());
  if (!r) {
    log.push_back("timed out");
  } else if (!*r) {
    log.push_back("closed");
  } else {
    log.push_back("item " + std::to_string((*r)->item));
  }
}

TEST(WithTimeout, OperationFinishingFirstCancelsTheTimer) {
  Loop loop;
  BoundedQueue<int> queue(4);
  std::vector<std::string> log;
  loop.start(pop_with_timeout(loop.clock, 600s, queue, log));
  loop.idle();
  EXPECT_EQ(loop.clock.sleepers(), 1u);
  // This leaves the timer one second short of its limit, so the item pushed next ends the wait.
  loop.clock.advance(599s);
  queue.try_push(5);
  loop.idle();
  EXPECT_EQ(log, (std::vector<std::string>{"item 5"}));
  EXPECT_EQ(loop.clock.sleepers(), 0u);  // the losing sleep was cancelled and removed
  EXPECT_EQ(loop.finished, 1);
}

TEST(WithTimeout, TimingOutCancelsTheOperationWithoutLosingLaterItems) {
  Loop loop;
  BoundedQueue<int> queue(4);
  std::vector<std::string> log;
  loop.start(pop_with_timeout(loop.clock, 5s, queue, log));
  loop.idle();
  loop.clock.advance(5s);
  EXPECT_EQ(log, (std::vector<std::string>{"timed out"}));

  // The cancelled pop is gone: the next item goes to the next pop, not to a dead waiter.
  queue.try_push(7);
  // The item is already queued when this second pop starts, so it finishes without any advance.
  // Had the cancelled pop still been registered, it could have taken the 7.
  loop.start(pop_with_timeout(loop.clock, 5s, queue, log));
  loop.idle();
  EXPECT_EQ(log, (std::vector<std::string>{"timed out", "item 7"}));
  EXPECT_TRUE(loop.failures.empty());
}

// A clock whose sleeps push an item into a queue just as they end, so that the time-out and the
// operation it guards complete in the same turn.
class PushingClock final : public Clock {
 public:
  // The inner clock is held by reference and has to outlive this one. The queue is a copied handle
  // that shares its contents with the queue the test pops from.
  PushingClock(VirtualClock& inner, BoundedQueue<int> queue) : inner_(inner), queue_(std::move(queue)) {}
  [[nodiscard]] time_point now() const override { return inner_.now(); }
  asio::awaitable<Slept> sleep_until(time_point deadline) override {
    // The push sits between the end of the inner sleep and the return from this coroutine. The
    // waiting pop is therefore handed its item before with_timeout can learn that the limit has
    // passed. A cancelled sleep pushes nothing.
    auto slept = co_await inner_.sleep_until(deadline);
    if (slept) queue_.try_push(9);
    co_return slept;
  }

 private:
  VirtualClock& inner_;
  BoundedQueue<int> queue_;
};

TEST(WithTimeout, AnItemArrivingAsTheTimerFiresIsNotThrownAway) {
  Loop loop;
  BoundedQueue<int> queue(4);
  PushingClock clock(loop.clock, queue);
  std::vector<std::string> log;
  loop.start(pop_with_timeout(clock, 5s, queue, log));
  loop.idle();
  loop.clock.advance(5s);  // the sleep wins, but the pop has already been handed the item
  // The empty queue together with the logged item shows that the pop's result was kept. Reporting
  // a time-out here would lose the 9, since it has already left the queue.
  EXPECT_EQ(log, (std::vector<std::string>{"item 9"}));
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_TRUE(loop.failures.empty());
}

asio::awaitable<void> fail_after(Clock& clock, Clock::duration d) {
  const auto slept = co_await clock.sleep_for(d);
  // Cancellation takes a different path from the failure below, so the failure text in the log
  // proves that the full sleep elapsed.
  if (!slept) throw_cancelled();
  throw std::runtime_error("the operation failed");
}

asio::awaitable<void> guarded_failure(Clock& clock, std::vector<std::string>& log) {
  try {
    auto r = co_await with_timeout(clock, 10s, fail_after(clock, 1s));
    log.push_back(r ? "completed" : "timed out");
  } catch (const std::runtime_error& e) {
    log.push_back(e.what());
  }
}

TEST(WithTimeout, AFailureIsRethrownAtOnceNotTurnedIntoATimeout) {
  Loop loop;
  std::vector<std::string> log;
  loop.start(guarded_failure(loop.clock, log));
  loop.idle();
  // One second is far below the limit of 10 s, so the exception has to come through without
  // waiting for the timer. The check for no sleepers shows that this timer was cancelled too.
  loop.clock.advance(1s);
  EXPECT_EQ(log, (std::vector<std::string>{"the operation failed"}));
  EXPECT_EQ(loop.clock.sleepers(), 0u);
}

// Work that throws when it is cancelled, as a channel's pop does.
asio::awaitable<void> work_for(Clock& clock, Clock::duration d) {
  const auto slept = co_await clock.sleep_for(d);
  if (!slept) throw_cancelled();
}

asio::awaitable<void> void_with_timeout(Clock& clock, Clock::duration work, Clock::duration limit,
                                        std::vector<std::string>& log) {
  auto r = co_await with_timeout(clock, limit, work_for(clock, work));
  log.push_back(r ? "done" : "timed out");
}

TEST(WithTimeout, WorksForVoidOperations) {
  Loop loop;
  std::vector<std::string> log;
  // The first call finishes its work at 1 s, within its limit of 5 s. The second would need 10 s
  // and hits the limit at 5 s. A single advance covers both, and the log order follows those
  // times.
  loop.start(void_with_timeout(loop.clock, 1s, 5s, log));
  loop.start(void_with_timeout(loop.clock, 10s, 5s, log));
  loop.idle();
  loop.clock.advance(10s);
  EXPECT_EQ(log, (std::vector<std::string>{"done", "timed out"}));
  EXPECT_EQ(loop.clock.sleepers(), 0u);
}

TEST(WithTimeout, UsesTheSystemClockToo) {
  // Real time, but nothing waits on it: a ready item beats a 600 s limit (whose timer must then be
  // cancelled, or the run would last 600 s), and a zero limit beats an empty queue.
  asio::io_context context;
  BoundedQueue<int> ready(1);
  ready.try_push(3);
  BoundedQueue<int> empty(1);
  std::vector<std::string> log;
  asio::co_spawn(context, pop_with_timeout(system_clock(), 600s, ready, log), asio::detached);
  asio::co_spawn(context, pop_with_timeout(system_clock(), 0s, empty, log), asio::detached);
  context.run();  // returns once both are done: nothing else keeps the context busy
  // Both coroutines run on the same context and nothing fixes which one ends first, so the order
  // is left open.
  EXPECT_THAT(log, ::testing::UnorderedElementsAre("item 3", "timed out"));
}

// ---- cancelled waits end as values ----

TEST(SystemClock, ACancelledSleepEndsWithCancelledNotAnException) {
  asio::io_context context;
  asio::cancellation_signal signal;
  std::optional<Clock::Slept> slept;
  std::exception_ptr error;
  // Binding the slot to the completion handler is what connects the signal to the spawned
  // coroutine and on to the sleep it is waiting in.
  asio::co_spawn(context, system_clock().sleep_for(600s),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, Clock::Slept s) {
                   error = e;
                   slept = s;
                 }));
  // This brings the coroutine to its wait on the timer, so that the signal meets a sleep in
  // progress.
  run_until_idle(context);
  signal.emit(asio::cancellation_type::terminal);
  context.run();  // returns at once: the cancelled timer holds nothing up
  EXPECT_FALSE(error);
  // A set optional shows that the handler ran; the error inside it shows that the sleep ended by
  // cancellation and not by reaching its deadline.
  ASSERT_TRUE(slept.has_value());
  EXPECT_FALSE(*slept);
}

template <class T>
std::string end_word(const tl::expected<T, WaitEnd>& got) {
  if (got) return "value";
  return std::holds_alternative<Closed>(got.error()) ? "closed" : "cancelled";
}

struct RaceEnd {
  std::size_t first = 0;  // 0: the wait, 1: the sleep
  bool wait_threw = false;
  bool sleep_threw = false;
  std::string wait_end;
  bool slept = false;
  friend bool operator==(const RaceEnd&, const RaceEnd&) = default;
};

std::ostream& operator<<(std::ostream& os, const RaceEnd& e) {
  return os << "first " << e.first << (e.wait_threw ? ", wait threw" : "") << (e.sleep_threw ? ", sleep threw" : "")
            << ", wait " << e.wait_end << (e.slept ? ", slept" : ", sleep cancelled");
}

// A quiet wait raced against a 5 s sleep, as the channel loops race their sources.
asio::awaitable<void> race_with_sleep(Clock& clock, asio::awaitable<std::string> wait, std::optional<RaceEnd>& out) {
  auto executor = co_await asio::this_coro::executor;
  // Waiting for one means that the first to finish causes the other to be cancelled, but the group
  // completes after both have ended. That is why the loser's error and result can be read here as
  // well. The order array lists the operations by completion, so its first element is the winner.
  auto [order, wait_error, wait_end, sleep_error, slept] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(wait), asio::deferred),
                                                       asio::co_spawn(executor, clock.sleep_for(5s), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  out = RaceEnd{order[0], wait_error != nullptr, sleep_error != nullptr, wait_end, slept.has_value()};
}

TEST(QuietWaits, TheLoserOfARaceEndsWithoutAnException) {
  struct Sources {
    BoundedQueue<int> bounded{4};
    UnboundedQueue<int> unbounded;
    Watch<int> watch{0};
    // The reader is initialised from the watch and so has to be declared after it, as members are
    // initialised in declaration order.
    WatchReader<int> reader = watch.reader();
  };
  using Make = std::function<asio::awaitable<std::string>(Sources&)>;
  // These makers capture nothing and receive the sources by reference. The coroutines keep that
  // reference, so the sources have to live until the race is over.
  const Make pop_bounded = [](Sources& s) -> asio::awaitable<std::string> {
    auto got = co_await s.bounded.pop_quietly();
    co_return end_word(got);
  };
  const Make pop_unbounded = [](Sources& s) -> asio::awaitable<std::string> {
    auto got = co_await s.unbounded.pop_quietly();
    co_return end_word(got);
  };
  const Make changed = [](Sources& s) -> asio::awaitable<std::string> {
    auto got = co_await s.reader.changed_quietly();
    co_return end_word(got);
  };
  struct Case {
    const char* name;
    Make wait;
    std::function<void(Sources&)> at_1s;  // empty: nothing happens before the sleep ends
    RaceEnd expected;
  };
  // The expected end when nothing happens: operation 1 finishes first, neither side throws, the
  // wait ends as cancelled and the sleep runs its full 5 s.
  const RaceEnd sleep_wins{1, false, false, "cancelled", true};
  const Case cases[] = {
      {"bounded pop, the sleep wins", pop_bounded, {}, sleep_wins},
      {"bounded pop, an item wins", pop_bounded, [](Sources& s) { s.bounded.try_push(1); }, {0, false, false, "value", false}},
      {"bounded pop, the close wins", pop_bounded, [](Sources& s) { s.bounded.close(); }, {0, false, false, "closed", false}},
      {"unbounded pop, the sleep wins", pop_unbounded, {}, sleep_wins},
      {"unbounded pop, an item wins", pop_unbounded, [](Sources& s) { s.unbounded.push(1); }, {0, false, false, "value", false}},
      {"watch, the sleep wins", changed, {}, sleep_wins},
      {"watch, a change wins", changed, [](Sources& s) { s.watch.set(1); }, {0, false, false, "value", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    Sources sources;
    std::optional<RaceEnd> end;
    loop.start(race_with_sleep(loop.clock, c.wait(sources), end));
    loop.idle();
    // An empty function tests as false, so those cases go straight to the advance below and the
    // sleep wins. In the others the source acts at 1 s, and idle() lets the race finish well
    // before 5 s.
    if (c.at_1s) {
      loop.clock.advance(1s);
      c.at_1s(sources);
      loop.idle();
    }
    // This ends the race in the cases where the sleep wins. In the others the race is already
    // over, and the advance must not change the recorded end.
    loop.clock.advance(5s);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, c.expected);
    EXPECT_EQ(loop.clock.sleepers(), 0u);
    EXPECT_TRUE(loop.failures.empty());
  }
}

TEST(QuietWaits, ACancelledPopTakesNothing) {
  Loop loop;
  BoundedQueue<int> queue(4);
  std::optional<RaceEnd> end;
  loop.start(race_with_sleep(
      loop.clock,
      [](BoundedQueue<int> q) -> asio::awaitable<std::string> {
        auto got = co_await q.pop_quietly();
        co_return end_word(got);
      }(queue),
      end));
  loop.idle();
  loop.clock.advance(5s);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->wait_end, "cancelled");
  // The item is pushed after the pop was cancelled. If the pop had stayed registered, it could
  // have taken the item and try_pop would find the queue empty.
  queue.try_push(7);
  auto next = queue.try_pop();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->item, 7);
}

// A caller cancelled inside with_timeout still ends by operation_aborted, now that its sleep ends quietly.
TEST(WithTimeout, ACancelledCallerStillEndsByOperationAborted) {
  asio::io_context context;
  VirtualClock clock(context);
  asio::cancellation_signal signal;
  std::optional<std::string> end;
  BoundedQueue<int> queue(1);
  // The caller is spawned with its own cancellation slot, so the signal stops the coroutine around
  // with_timeout and not just one of the two operations inside it. The handler turns its
  // exception, if there is one, into text.
  asio::co_spawn(
      context,
      [](Clock& c, BoundedQueue<int> q) -> asio::awaitable<void> { (void)co_await with_timeout(c, 300s, q.pop()); }(
          clock, queue),
      asio::bind_cancellation_slot(signal.slot(),
                                   [&](std::exception_ptr e) { end = e ? testing::describe(e) : "completed"; }));
  // Both the pop and the 300 s sleep are pending after this, so the signal has to end the two of
  // them.
  run_until_idle(context);
  signal.emit(asio::cancellation_type::terminal);
  run_until_idle(context);
  ASSERT_TRUE(end.has_value());
  EXPECT_THAT(*end, ::testing::HasSubstr("Operation canceled"));
  // No sleeper left means that the inner sleep was withdrawn from the clock along with its caller,
  // although virtual time has not moved.
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace olvarn::runtime
