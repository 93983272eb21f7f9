// Virtual time, the system clock and time-outs.
#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "runtime/timeout.hpp"
#include "support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace olvarn::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Loop;

struct Wake {
  std::string label;
  Clock::duration at;  // since the clock's start
  friend bool operator==(const Wake&, const Wake&) = default;
};

std::ostream& operator<<(std::ostream& os, const Wake& w) {
  return os << w.label << "@" << std::chrono::duration_cast<std::chrono::seconds>(w.at).count() << "s";
}

asio::awaitable<void> sleep_and_log(Clock& clock, Clock::duration d, std::string label, Clock::time_point start,
                                    std::vector<Wake>& log) {
  co_await clock.sleep_for(d);
  log.push_back(Wake{std::move(label), clock.now() - start});
}

TEST(VirtualClock, LongTimerFiresInstantlyAndOnlyAtItsDeadline) {
  Loop loop;
  const auto start = loop.clock.now();
  std::vector<Wake> log;
  loop.start(sleep_and_log(loop.clock, 10'200s, "long", start, log));
  loop.idle();
  EXPECT_EQ(loop.clock.sleepers(), 1u);
  EXPECT_EQ(loop.clock.next_deadline(), start + 10'200s);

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
  const std::pair<const char*, Clock::duration> sleeps[] = {
      {"a", 30s}, {"b", 10s}, {"c", 600s}, {"d", 10s}, {"e", 5s}, {"f", 30s}, {"g", 1ms}};
  for (const auto& [label, d] : sleeps) loop.start(sleep_and_log(loop.clock, d, label, start, log));
  loop.idle();
  EXPECT_EQ(loop.clock.advance(600s), 7u);
  EXPECT_EQ(log, (std::vector<Wake>{{"g", 1ms}, {"e", 5s}, {"b", 10s}, {"d", 10s}, {"a", 30s}, {"f", 30s}, {"c", 600s}}));
  EXPECT_EQ(loop.clock.now(), start + 600s);
}

asio::awaitable<void> tick(Clock& clock, Clock::duration period, int times, Clock::time_point start,
                           std::vector<Wake>& log) {
  for (int i = 0; i < times; ++i) {
    co_await clock.sleep_for(period);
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
  EXPECT_EQ(loop.clock.advance(60s), 7u);
  EXPECT_EQ(log, (std::vector<Wake>{{"tick", 10s},
                                    {"tick", 20s},
                                    {"once", 25s},
                                    {"tick", 30s},
                                    {"tick", 40s},
                                    {"tick", 50s},
                                    {"tick", 60s}}));
  EXPECT_EQ(loop.clock.next_deadline(), start + 70s);
}

TEST(VirtualClock, AdvanceIsBoundedByItsWakeLimit) {
  Loop loop;
  const auto start = loop.clock.now();
  std::vector<Wake> log;
  loop.start(tick(loop.clock, 1ms, 1'000'000, start, log));
  loop.idle();
  EXPECT_EQ(loop.clock.advance(1h, 10), 10u);
  EXPECT_EQ(log.size(), 10u);
  EXPECT_EQ(loop.clock.now(), start + 10ms);  // stopped at the last deadline it reached
}

TEST(VirtualClock, PastAndZeroDeadlinesCompleteWithoutMovingTime) {
  Loop loop;
  const auto start = loop.clock.now();
  std::vector<Wake> log;
  loop.start(sleep_and_log(loop.clock, 0s, "zero", start, log));
  loop.start(sleep_and_log(loop.clock, -5s, "past", start, log));
  loop.idle();
  EXPECT_EQ(log, (std::vector<Wake>{{"zero", 0s}, {"past", 0s}}));
  EXPECT_EQ(loop.clock.sleepers(), 0u);
}

// ---- with_timeout ----

asio::awaitable<void> pop_with_timeout(Clock& clock, Clock::duration limit, BoundedQueue<int> queue,
                                       std::vector<std::string>& log) {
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
  loop.start(pop_with_timeout(loop.clock, 5s, queue, log));
  loop.idle();
  EXPECT_EQ(log, (std::vector<std::string>{"timed out", "item 7"}));
  EXPECT_TRUE(loop.failures.empty());
}

// A clock whose sleeps push an item into a queue just as they end, so that the time-out and the
// operation it guards complete in the same turn.
class PushingClock final : public Clock {
 public:
  PushingClock(VirtualClock& inner, BoundedQueue<int> queue) : inner_(inner), queue_(std::move(queue)) {}
  [[nodiscard]] time_point now() const override { return inner_.now(); }
  asio::awaitable<void> sleep_until(time_point deadline) override {
    co_await inner_.sleep_until(deadline);
    queue_.try_push(9);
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
  EXPECT_EQ(log, (std::vector<std::string>{"item 9"}));
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_TRUE(loop.failures.empty());
}

asio::awaitable<void> fail_after(Clock& clock, Clock::duration d) {
  co_await clock.sleep_for(d);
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
  loop.clock.advance(1s);
  EXPECT_EQ(log, (std::vector<std::string>{"the operation failed"}));
  EXPECT_EQ(loop.clock.sleepers(), 0u);
}

asio::awaitable<void> void_with_timeout(Clock& clock, Clock::duration work, Clock::duration limit,
                                        std::vector<std::string>& log) {
  auto r = co_await with_timeout(clock, limit, clock.sleep_for(work));
  log.push_back(r ? "done" : "timed out");
}

TEST(WithTimeout, WorksForVoidOperations) {
  Loop loop;
  std::vector<std::string> log;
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
  EXPECT_THAT(log, ::testing::UnorderedElementsAre("item 3", "timed out"));
}

}  // namespace
}  // namespace olvarn::runtime
