// One wake-up for many sources: the doorbell rung by queues, watch cells and alarms.
#include "runtime/doorbell.hpp"
#include "runtime/queue.hpp"
#include "runtime/watch.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace olvarn::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Loop;

// Waits on the bell once and counts the wake-ups.
asio::awaitable<void> wait_once(Doorbell& bell, int& woken) {
  auto waiting = bell.wait();
  if (co_await std::move(waiting)) ++woken;
}

TEST(Doorbell, EverySourceRingsItAndManyRingsWakeOnce) {
  Loop loop;
  Doorbell bell;
  BoundedQueue<int> bounded(4);
  UnboundedQueue<std::string> unbounded;
  Watch<int> cell(0);
  bounded.ring_on_change(bell);
  unbounded.ring_on_change(bell);
  cell.reader().ring_on_change(bell);

  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"a bounded push", [&] { (void)bounded.try_push(1); }},
      {"an unbounded push", [&] { (void)unbounded.push("x"); }},
      {"a watch set", [&] { cell.set(7); }},
      {"a watch update", [&] { cell.update([](int& v) { ++v; }); }},
      {"three changes at once", [&] { (void)bounded.try_push(2); cell.set(9); (void)unbounded.push("y"); }},
      {"a bounded close", [&] { bounded.close(); }},
      {"a watch close", [&] { cell.close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int woken = 0;
    loop.start(wait_once(bell, woken));
    loop.idle();
    EXPECT_EQ(woken, 0) << "woke with nothing rung";
    c.change();
    loop.idle();
    EXPECT_EQ(woken, 1);
  }
  // A push that does not get in rings nothing.
  int woken = 0;
  loop.start(wait_once(bell, woken));
  (void)bounded.try_push(3);  // closed
  loop.idle();
  EXPECT_EQ(woken, 0);
  bell.ring();
  loop.idle();
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(loop.failures.empty());
}

TEST(Doorbell, ARingBeforeTheWaitIsKeptForItAndSpentByIt) {
  Loop loop;
  Doorbell bell;
  Watch<int> cell(0);
  cell.reader().ring_on_change(bell);
  // The owner looked at its sources, then the cell changed, then the owner waits: it must not sleep.
  cell.set(1);
  cell.set(2);
  int woken = 0;
  loop.start(wait_once(bell, woken));
  loop.idle();
  EXPECT_EQ(woken, 1);
  // Both rings were spent by that one wait.
  loop.start(wait_once(bell, woken));
  loop.idle();
  EXPECT_EQ(woken, 1);
  bell.ring();
  loop.idle();
  EXPECT_EQ(woken, 2);
}

TEST(Doorbell, ARingStopsWithStopRingingAndWithTheBellGone) {
  Loop loop;
  Watch<int> cell(0);
  auto reader = cell.reader();
  {
    Doorbell bell;
    reader.ring_on_change(bell);
    reader.ring_on_change(bell);  // twice is once
    reader.stop_ringing(bell);
    int woken = 0;
    loop.start(wait_once(bell, woken));
    cell.set(1);
    loop.idle();
    EXPECT_EQ(woken, 0);
    bell.ring();
    loop.idle();
    EXPECT_EQ(woken, 1);
    reader.ring_on_change(bell);
  }
  cell.set(2);  // the bell is gone: the cell drops it and still works
  EXPECT_EQ(reader.get_and_mark(), 2);
}

TEST(Doorbell, ACancelledWaitReportsFalse) {
  asio::io_context context;
  Doorbell bell;
  asio::cancellation_signal cancel;
  std::optional<bool> result;
  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        auto waiting = bell.wait();
        result = co_await std::move(waiting);
      },
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  run_until_idle(context);
  EXPECT_FALSE(result.has_value());
  cancel.emit(asio::cancellation_type::terminal);
  run_until_idle(context);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
}

// A consumer on its own thread takes every item a producer thread pushes, waking only on the
// bell: a lost wake-up would leave it asleep with items queued.
TEST(Doorbell, NoPushFromAnotherThreadIsMissed) {
  constexpr int kItems = 20'000;
  asio::io_context context;
  Doorbell bell;
  BoundedQueue<int> queue(64);
  queue.ring_on_change(bell);
  std::vector<int> got;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto item = queue.try_pop();
          if (item) {
            got.push_back(item->item);
            continue;
          }
          if (std::holds_alternative<Closed>(item.error())) co_return;
          auto waiting = bell.wait();
          if (!co_await std::move(waiting)) co_return;
        }
      },
      asio::detached);
  auto guard = asio::make_work_guard(context);
  std::thread consumer([&] { context.run_for(20s); });
  for (int i = 0; i < kItems;) {
    if (queue.try_push(i) == PushResult::Queued) {
      ++i;
    } else {
      std::this_thread::yield();  // full: the consumer is behind
    }
  }
  queue.close();
  guard.reset();
  consumer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(Alarm, RingsAtItsDeadlineOnlyAndOneDeadlineIsOneSleep) {
  Loop loop;
  Doorbell bell;
  Alarm alarm(loop.clock, loop.context.get_executor(), bell);
  const auto start = loop.clock.now();

  alarm.set(start + 100ms);
  alarm.set(start + 100ms);  // the same deadline again
  loop.idle();
  EXPECT_EQ(loop.clock.sleepers(), 1U);
  int woken = 0;
  loop.start(wait_once(bell, woken));
  loop.clock.advance(99ms);
  EXPECT_EQ(woken, 0);
  loop.clock.advance(1ms);
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(alarm.deadline(), start + 100ms);

  // A new deadline replaces the pending one, which never rings.
  alarm.set(start + 300ms);
  alarm.set(start + 200ms);
  loop.idle();
  EXPECT_EQ(loop.clock.sleepers(), 1U);
  loop.start(wait_once(bell, woken));
  loop.clock.advance(100ms);
  EXPECT_EQ(woken, 2);
  loop.start(wait_once(bell, woken));
  loop.clock.advance(200ms);
  EXPECT_EQ(woken, 2) << "the replaced deadline rang";

  // A deadline already passed rings at once; clearing forgets one that has not come.
  alarm.set(start);
  loop.idle();
  EXPECT_EQ(woken, 3);
  alarm.set(loop.clock.now() + 50ms);
  alarm.clear();
  EXPECT_FALSE(alarm.deadline().has_value());
  loop.start(wait_once(bell, woken));
  loop.clock.advance(100ms);
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(loop.clock.sleepers(), 0U);
}

TEST(Alarm, GoingCancelsItsSleep) {
  Loop loop;
  Doorbell bell;
  {
    Alarm alarm(loop.clock, loop.context.get_executor(), bell);
    alarm.set(loop.clock.now() + 1s);
    loop.idle();
    EXPECT_EQ(loop.clock.sleepers(), 1U);
  }
  loop.idle();
  EXPECT_EQ(loop.clock.sleepers(), 0U);
  int woken = 0;
  loop.start(wait_once(bell, woken));
  loop.clock.advance(2s);
  EXPECT_EQ(woken, 0);
}

}  // namespace
}  // namespace olvarn::runtime
