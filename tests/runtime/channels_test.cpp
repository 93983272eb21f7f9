// Broadcast bus, queues, watch cells and one-shot replies.
#include "runtime/broadcast.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace olvarn::runtime {
namespace {

using testing::Loop;

// Takes every event still readable without waiting; stops at the first error and reports it.
template <class T>
std::vector<T> drain(BroadcastReceiver<T>& rx, TryRecvError& stopped_by) {
  std::vector<T> out;
  // The cap turns a receiver that keeps yielding events into a test failure instead of a hang.
  // Leaving by the cap does not touch stopped_by.
  for (int i = 0; i < 100'000; ++i) {
    auto next = rx.try_recv();
    if (!next) {
      // A lag ends the drain as well, so a caller that expects one has to take the Lagged error
      // with its own try_recv first. Otherwise the drain returns nothing and reports the lag in
      // stopped_by.
      stopped_by = next.error();
      return out;
    }
    out.push_back(*next);
  }
  ADD_FAILURE() << "receiver never ran dry";
  return out;
}

// Half-open: range(6, 10) gives 6, 7, 8, 9. When from equals to the result is empty, which matches
// what drain returns for a receiver with nothing to read.
std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

// ---- BroadcastBus ----

TEST(BroadcastBus, LaggingReceiverLearnsExactlyHowManyItMissed) {
  struct Case {
    std::size_t capacity;
    int sent;
    std::uint64_t missed;  // expected Lagged count; 0 = no lag
  };
  // The expected count is sent minus capacity, or 0 when everything fits. With capacity 4 and 10
  // sent, the ring keeps 6 to 9 and the receiver has missed 0 to 5, which is 6 events. The cases
  // sit exactly at capacity, just above it and well above it.
  const Case cases[] = {{4, 4, 0}, {4, 5, 1}, {4, 10, 6}, {1, 3, 2}, {1024, 1024, 0}, {1024, 1030, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", sent " + std::to_string(c.sent));
    BroadcastBus<int> bus(c.capacity);
    // Subscribing has to come before the sends, because a receiver starts at the next event and
    // would otherwise see none of them.
    auto rx = bus.subscribe();
    for (int i = 0; i < c.sent; ++i) bus.send(i);

    TryRecvError stop;
    if (c.missed > 0) {
      // The lag arrives as an error in place of an event, and reading it moves the receiver on to
      // the oldest kept one. It has to be consumed here or the drain below would stop on it at
      // once.
      auto first = rx.try_recv();
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error(), TryRecvError(Lagged{c.missed}));
    }
    // After the lag the receiver continues from the oldest kept event, in order, to the newest.
    EXPECT_EQ(drain(rx, stop), range(static_cast<int>(c.missed), c.sent));
    EXPECT_EQ(stop, TryRecvError(Empty{}));
    // The same drained receiver answers Empty before the close and Closed after it, so a caller
    // can tell "nothing yet" from "nothing more".
    bus.close();
    EXPECT_EQ(rx.try_recv().error(), TryRecvError(Closed{}));
  }
}

TEST(BroadcastBus, ReceiversAtDifferentPositionsLagIndependently) {
  BroadcastBus<int> bus(4);
  auto keeping_up = bus.subscribe();
  auto partly_read = bus.subscribe();
  auto never_read = bus.subscribe();
  std::vector<int> kept_up;
  for (int i = 0; i < 10; ++i) {
    bus.send(i);
    // Reading after each send keeps this receiver at most one event behind, so the ring of 4 does
    // not overtake it although ten events pass through.
    kept_up.push_back(*keeping_up.try_recv());
    // This receiver takes 0, 1 and 2 and then stops, so its next event would be 3. After ten sends
    // the ring holds 6 to 9, and the lag is counted from its own position: 6 - 3 = 3.
    if (i < 3) {
      ASSERT_EQ(*partly_read.try_recv(), i);
    }
  }
  EXPECT_EQ(kept_up, range(0, 10));

  EXPECT_EQ(partly_read.try_recv().error(), TryRecvError(Lagged{3}));  // 3, 4, 5 were overwritten
  TryRecvError stop;
  EXPECT_EQ(drain(partly_read, stop), range(6, 10));
  // With nothing read, the position is still 0, so the lag is 6. The other receivers' reads have
  // not moved it.
  EXPECT_EQ(never_read.try_recv().error(), TryRecvError(Lagged{6}));
  EXPECT_EQ(drain(never_read, stop), range(6, 10));
}

TEST(BroadcastBus, SendCountsLiveReceiversAndNewReceiversStartAtTheNextEvent) {
  BroadcastBus<std::string> bus(8);
  EXPECT_EQ(bus.send("nobody"), 0u);
  auto a = bus.subscribe();
  // The optional allows this receiver to be destroyed in the middle of the test, which has to
  // lower the count that send returns.
  std::optional<BroadcastReceiver<std::string>> b(bus.subscribe());
  EXPECT_EQ(bus.send("two"), 2u);
  auto c = b->resubscribe();  // starts after "two"
  b.reset();
  // The live receivers are now a and c: b is gone, and c counts on its own although it was made
  // from b.
  EXPECT_EQ(bus.send("a and c"), 2u);

  TryRecvError stop;
  EXPECT_EQ(drain(a, stop), (std::vector<std::string>{"two", "a and c"}));
  EXPECT_EQ(drain(c, stop), (std::vector<std::string>{"a and c"}));

  bus.close();
  // After the close, send returns 0 even though a and c still exist, so the result is not simply
  // the number of receiver objects.
  EXPECT_EQ(bus.send("after close"), 0u);
  EXPECT_EQ(a.try_recv().error(), TryRecvError(Closed{}));
}

// Both parameters are references held across suspensions, so the caller has to keep the receiver
// and the log alive until the coroutine ends. A lag is logged and the loop goes on; any other
// error is treated as the close and ends it.
asio::awaitable<void> collect_until_closed(BroadcastReceiver<int>& rx, std::vector<std::string>& log) {
  for (int i = 0; i < 1000; ++i) {
    auto event = co_await rx.recv();
    if (event) {
      log.push_back(std::to_string(*event));
    } else if (auto* lag = std::get_if<Lagged>(&event.error())) {
      log.push_back("lagged " + std::to_string(lag->missed));
    } else {
      log.push_back("closed");
      co_return;
    }
  }
}

TEST(BroadcastBus, WaitingReceiverWakesOnSendSeesLagAndEndsAfterDrainingAClosedBus) {
  Loop loop;
  std::vector<std::string> log;
  // The optional lets the test destroy the bus while the receiver and the coroutine waiting on it
  // live on.
  std::optional<BroadcastBus<int>> bus(std::in_place, 2);
  auto rx = bus->subscribe();
  loop.start(collect_until_closed(rx, log));
  // This runs the coroutine up to its suspended recv. Without it the first send would precede the
  // wait, and the wake-up would not be tested.
  loop.idle();
  EXPECT_TRUE(log.empty());

  bus->send(1);
  loop.idle();
  EXPECT_EQ(log, (std::vector<std::string>{"1"}));

  // The loop does not run between these sends, so the receiver is still positioned at 2 when the
  // ring holds 5 and 6. The missed events are 2, 3 and 4.
  for (int i = 2; i <= 6; ++i) bus->send(i);  // the waiting receiver falls 3 behind a ring of 2
  loop.idle();
  EXPECT_EQ(log, (std::vector<std::string>{"1", "lagged 3", "5", "6"}));

  // Two events just fill the ring of 2, so this last stretch ends without a lag.
  bus->send(7);
  bus->send(8);
  bus.reset();  // destroying the bus closes it; what was sent is still delivered first
  loop.idle();
  EXPECT_EQ(log, (std::vector<std::string>{"1", "lagged 3", "5", "6", "7", "8", "closed"}));
  EXPECT_EQ(loop.finished, 1);
  EXPECT_TRUE(loop.failures.empty());
}

// ---- BoundedQueue ----

TEST(BoundedQueue, FullQueueDropsAndTheNextItemCarriesTheDropCount) {
  struct Case {
    std::size_t capacity;
    int pushed;
  };
  // Nothing is popped during the pushes, so the first "capacity" items stay and the later ones are
  // refused. For capacity 3 and 10 pushed, 0 to 2 are kept and 7 are dropped.
  const Case cases[] = {{1, 1}, {1, 5}, {3, 3}, {3, 10}, {256, 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", pushed " + std::to_string(c.pushed));
    BoundedQueue<int> queue(c.capacity);
    const int kept = std::min(c.pushed, static_cast<int>(c.capacity));
    for (int i = 0; i < c.pushed; ++i) {
      EXPECT_EQ(queue.try_push(i), i < kept ? PushResult::Queued : PushResult::Dropped) << i;
    }
    const auto dropped = static_cast<std::uint64_t>(c.pushed - kept);
    EXPECT_EQ(queue.dropped_total(), dropped);
    for (int i = 0; i < kept; ++i) {
      auto r = queue.try_pop();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->item, i);
      EXPECT_EQ(r->dropped_before, 0u);  // the drops came after these
    }
    // At this point the drops have no item to travel with. The pop reports plain Empty, and the
    // count waits for the next push that succeeds.
    EXPECT_EQ(queue.try_pop().error(), TryPopError(Empty{}));

    // The queue has been emptied, so this push fits. Its item carries the whole gap, 7 in the case
    // of capacity 3 and 10 pushed.
    ASSERT_EQ(queue.try_push(1000), PushResult::Queued);
    auto after_gap = queue.try_pop();
    ASSERT_TRUE(after_gap);
    EXPECT_EQ(after_gap->item, 1000);
    EXPECT_EQ(after_gap->dropped_before, dropped);
    ASSERT_EQ(queue.try_push(1001), PushResult::Queued);
    auto next = queue.try_pop();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->dropped_before, 0u);  // the count is handed over once
  }
}

TEST(BoundedQueue, ProducerOnAnOsThreadNeverBlocksOnAFullQueue) {
  BoundedQueue<int> queue(8);
  int queued = 0;
  int dropped = 0;
  // The lambda works on a copy of the queue handle, and the checks on the original below rely on
  // both sharing one queue. The two counters are plain ints captured by reference, read here after
  // run_on_thread has returned.
  ASSERT_TRUE(testing::run_on_thread([queue, &queued, &dropped]() mutable {
    for (int i = 0; i < 20'000; ++i) {
      if (queue.try_push(i) == PushResult::Queued) {
        ++queued;
      } else {
        ++dropped;
      }
    }
    queue.close();
  }));
  EXPECT_EQ(queued, 8);
  EXPECT_EQ(dropped, 20'000 - 8);
  EXPECT_EQ(queue.dropped_total(), 20'000u - 8u);
  // Closing does not discard what was queued: the eight oldest items come out first, and then the
  // error is Closed, not Empty.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(queue.try_pop()->item, i);
  EXPECT_EQ(queue.try_pop().error(), TryPopError(Closed{}));
  EXPECT_EQ(queue.try_push(1), PushResult::Closed);
}

struct HandOffReport {
  std::uint64_t received = 0;
  std::uint64_t wrong_gaps = 0;  // items whose dropped_before disagrees with the gap in values
  std::uint64_t reported_drops = 0;
  // Starting at -1 makes the gap formula hold for the first item too: if item 0 arrives first, 0 -
  // (-1) - 1 = 0 values were skipped.
  std::int64_t last = -1;
};

// The queue handle and the promise are taken by value, so the coroutine owns them while it runs on
// the worker threads. The report stays local until pop returns an error and is then handed over
// whole through the promise, so it needs no lock.
asio::awaitable<void> consume_and_check_gaps(BoundedQueue<std::int64_t> queue, std::promise<HandOffReport> done) {
  HandOffReport report;
  for (;;) {
    auto r = co_await queue.pop();
    if (!r) break;
    // If the last item was 4 and this one is 9, the values 5 to 8 were skipped: 9 - 4 - 1 = 4,
    // which dropped_before has to equal.
    if (r->item - report.last - 1 != static_cast<std::int64_t>(r->dropped_before)) ++report.wrong_gaps;
    report.reported_drops += r->dropped_before;
    report.last = r->item;
    ++report.received;
  }
  done.set_value(report);
}

TEST(BoundedQueue, ThreadToTaskHandOffReportsEveryGapExactly) {
  // A real producer thread against a consumer task on worker threads: whatever the timing, each
  // received item's dropped_before equals the number of values skipped before it, and nothing is
  // lost without being counted.
  constexpr std::int64_t total = 200'000;
  Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  // A queue of 16 against 200'000 pushes makes drops likely, but how many depends on timing. The
  // checks below therefore compare counts with each other and not with fixed numbers.
  BoundedQueue<std::int64_t> queue(16);
  std::promise<HandOffReport> done;
  // The future has to be taken before the promise is moved into the coroutine.
  auto result = done.get_future();
  rt.spawn(consume_and_check_gaps(queue, std::move(done)), "consumer");
  ASSERT_TRUE(testing::run_on_thread([queue]() mutable {
    for (std::int64_t i = 0; i < total; ++i) queue.try_push(i);
    queue.close();
  }));
  auto report = testing::wait_for_result(result);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->wrong_gaps, 0u);
  EXPECT_GT(report->received, 0u);
  // Each pushed value was either received or counted as dropped, so the two add up to the total.
  EXPECT_EQ(report->received + queue.dropped_total(), static_cast<std::uint64_t>(total));
  // Drops after the last item that got in are only in the total.
  EXPECT_EQ(report->reported_drops + static_cast<std::uint64_t>(total - 1 - report->last), queue.dropped_total());
}

// The flag tells an end by close from an end by the iteration cap, which leaves it false. The
// results are written through references, so they have to outlive the coroutine.
asio::awaitable<void> pop_all(BoundedQueue<int> queue, std::vector<int>& out, bool& closed) {
  for (int i = 0; i < 1000; ++i) {
    auto r = co_await queue.pop();
    if (!r) {
      closed = true;
      co_return;
    }
    out.push_back(r->item);
  }
}

TEST(BoundedQueue, WaitingConsumerIsWokenByPushesAndByClose) {
  Loop loop;
  BoundedQueue<int> queue(4);
  std::vector<int> got;
  bool closed = false;
  loop.start(pop_all(queue, got, closed));
  loop.idle();
  EXPECT_TRUE(got.empty());

  // The push comes from another thread while the consumer is suspended on the loop. The item shows
  // up in the results after this thread has run the loop again.
  ASSERT_TRUE(testing::run_on_thread([queue]() mutable { queue.try_push(1); }));
  loop.idle();
  EXPECT_EQ(got, (std::vector<int>{1}));

  // Both pushes and the close happen before the consumer runs again. It has to receive 2 and 3
  // before it learns of the close, and the refused 4 must not appear.
  queue.try_push(2);
  queue.try_push(3);
  queue.close();
  EXPECT_EQ(queue.try_push(4), PushResult::Closed);
  loop.idle();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(loop.failures.empty());
}

// ---- UnboundedQueue ----

asio::awaitable<void> pop_unbounded(UnboundedQueue<int> queue, std::vector<int>& out, bool& closed) {
  // The cap is twice the number of items the test pushes, so the consumer reaches the close well
  // before it.
  for (int i = 0; i < 100'000; ++i) {
    auto r = co_await queue.pop();
    if (!r) {
      closed = true;
      co_return;
    }
    out.push_back(*r);
  }
}

TEST(UnboundedQueue, KeepsEverythingInOrderAndDrainsAfterClose) {
  Loop loop;
  UnboundedQueue<int> queue;
  std::vector<int> got;
  bool closed = false;
  loop.start(pop_unbounded(queue, got, closed));
  loop.idle();
  // The consumer is already waiting, but the loop is not run while the thread pushes. All 50'000
  // items therefore pile up, which the size check below depends on.
  ASSERT_TRUE(testing::run_on_thread([queue]() mutable {
    for (int i = 0; i < 50'000; ++i) queue.push(i);
    queue.close();
  }));
  EXPECT_FALSE(queue.push(-1));
  EXPECT_EQ(queue.size(), 50'000u);
  loop.idle();
  EXPECT_EQ(got, range(0, 50'000));
  EXPECT_TRUE(closed);
  EXPECT_EQ(queue.try_pop().error(), TryPopError(Closed{}));
}

// ---- Watch ----

asio::awaitable<void> log_changes(WatchReader<int> reader, std::vector<std::string>& log) {
  // The coroutine has its own copy of the reader, so what it marks as seen is separate from the
  // test's reader. Each changed() that returns a value also marks it as seen; otherwise the loop
  // would log the same value again and again.
  for (int i = 0; i < 1000; ++i) {
    auto value = co_await reader.changed();
    if (!value) {
      log.push_back("closed");
      co_return;
    }
    log.push_back(std::to_string(*value));
  }
}

TEST(Watch, ChangedWakesOncePerObservedChangeAndEndsWhenClosed) {
  Loop loop;
  std::vector<std::string> log;
  std::optional<Watch<int>> cell(std::in_place, 0);
  auto reader = cell->reader();
  loop.start(log_changes(reader, log));
  loop.idle();
  EXPECT_TRUE(log.empty());  // the initial value counts as seen

  cell->set(1);
  loop.idle();
  EXPECT_EQ(log, (std::vector<std::string>{"1"}));

  cell->set(2);
  cell->set(3);  // two sets before the reader runs: one wake-up, the latest value
  loop.idle();
  EXPECT_EQ(log, (std::vector<std::string>{"1", "3"}));
  // The version counts sets, not wake-ups: three sets have happened, while the reader logged two
  // values.
  EXPECT_EQ(cell->version(), 3u);

  cell->set(4);
  cell.reset();  // destroyed right after a set: the reader still gets 4, then Closed
  loop.idle();
  EXPECT_EQ(log, (std::vector<std::string>{"1", "3", "4", "closed"}));
  EXPECT_EQ(reader.get(), 4);  // the last value stays readable
  EXPECT_TRUE(reader.is_closed());
}

TEST(Watch, ReadersTrackWhatTheyHaveSeen) {
  Watch<std::string> cell("a");
  // One reader is made before the set and one after it. Each starts with the value current at that
  // moment as seen, so "b" is a change for the first and not for the second.
  auto early = cell.reader();
  cell.set("b");
  auto late = cell.reader();
  EXPECT_TRUE(early.has_changed());
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(early.get(), "b");
  EXPECT_TRUE(early.has_changed());  // get() does not mark
  EXPECT_EQ(early.get_and_mark(), "b");
  EXPECT_FALSE(early.has_changed());

  // A reader that already saw a change completes changed() without waiting.
  Loop loop;
  std::vector<std::string> seen;
  auto copy = early;  // keeps the seen version
  cell.set("c");
  // The lambda captures nothing and gets its data as parameters, which the coroutine frame keeps.
  // The closure is a temporary that is gone after this statement, so captures would dangle once
  // the coroutine resumed.
  loop.start([](WatchReader<std::string> r, std::vector<std::string>& out) -> asio::awaitable<void> {
    auto v = co_await r.changed();
    out.push_back(v ? *v : "closed");
  }(copy, seen));
  loop.idle();
  EXPECT_EQ(seen, (std::vector<std::string>{"c"}));
}

// ---- OneShot ----

asio::awaitable<void> await_reply(OneShotReceiver<int> rx, std::optional<tl::expected<int, Dropped>>& out) {
  // The outer optional stays empty until the wait ends, so the tests can tell "still waiting" from
  // "ended with Dropped".
  out = co_await rx.get();
}

TEST(OneShot, ReceiverGetsTheValueOrDroppedWhenTheSenderGoesAway) {
  Loop loop;
  {
    SCOPED_TRACE("sent while the receiver waits");
    auto [tx, rx] = make_oneshot<int>();
    std::optional<tl::expected<int, Dropped>> got;
    // The receiver moves into the coroutine frame and stays alive there, which is why the sender
    // does not see itself as closed while the reply is pending.
    loop.start(await_reply(std::move(rx), got));
    loop.idle();
    EXPECT_FALSE(got);
    EXPECT_FALSE(tx.is_closed());
    EXPECT_TRUE(tx.send(42));
    loop.idle();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (tl::expected<int, Dropped>(42)));
  }
  {
    SCOPED_TRACE("sender destroyed while the receiver waits");
    // Declared outside the inner block because the coroutine writes to it after that block has
    // ended and destroyed the sender.
    std::optional<tl::expected<int, Dropped>> got;
    {
      auto [tx, rx] = make_oneshot<int>();
      loop.start(await_reply(std::move(rx), got));
      // The receiver has to be suspended in get() before the block ends, so that the sender's
      // destruction is what wakes it.
      loop.idle();
      EXPECT_FALSE(got);
    }
    loop.idle();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (tl::expected<int, Dropped>(tl::unexpected(Dropped{}))));
  }
  {
    SCOPED_TRACE("sender reset from another thread before the receiver asks");
    auto [tx, rx] = make_oneshot<int>();
    // While the sender lives, an unanswered request is Empty; once the sender is reset, the same
    // call gives Dropped. No loop runs in this case, as try_get does not wait.
    EXPECT_EQ(rx.try_get().error(), TryGetError(Empty{}));
    ASSERT_TRUE(testing::run_on_thread([tx = std::move(tx)]() mutable { tx.reset(); }));
    EXPECT_EQ(rx.try_get().error(), TryGetError(Dropped{}));
  }
  {
    SCOPED_TRACE("receiver gone");
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(rx); }
    // The block above destroyed the receiver, so the sender learns that nobody is listening, and
    // send reports failure by returning false.
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
  EXPECT_TRUE(loop.failures.empty());
}

}  // namespace
}  // namespace olvarn::runtime
