// Queues from producers (tasks or plain OS threads) to a consuming task.
//
//   BoundedQueue<CaptureEvent> queue(256);               // copies share one queue
//   std::thread capture([queue]() mutable {              // an OS thread: try_push never waits
//     while (running) queue.try_push(read_chunk());
//     queue.close();
//   });
//   for (;;) {                                           // in a task
//     auto r = co_await queue.pop();
//     if (!r) break;                                     // closed and drained
//     if (r->dropped_before > 0) note_overrun(r->dropped_before);
//     handle(std::move(r->item));
//   }
//
// BoundedQueue holds at most `capacity` items. try_push on a full queue drops the new item and
// counts it; the count of items dropped since the last item that got in travels with the next
// item that gets in (Received::dropped_before), so the consumer learns exactly where the gap was.
// Drops after the last item that got in show only in dropped_total(). UnboundedQueue has no limit
// and never drops. close() lets the consumer take everything already queued; after that pop()
// returns Closed. Items pushed after close are refused.
//
// Thread safety: every member from any thread. A push takes the queue's mutex for a few
// instructions and, when the consumer is waiting, posts its wake-up to the consumer's executor; it
// never waits for the consumer. The bounded ring is allocated up front. Several consumers may pop;
// each item goes to one of them.
#pragma once

#include "runtime/asio.hpp"
#include <tl/expected.hpp>

#include "runtime/doorbell.hpp"
#include "runtime/outcomes.hpp"
#include "runtime/wait_point.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace olvarn::runtime {

namespace asio = boost::asio;

// An item taken from a BoundedQueue, with the number of items dropped just before it.
template <class T>
struct Received {
  T item;
  std::uint64_t dropped_before = 0;
};

enum class PushResult : std::uint8_t {
  Queued,   // the consumer will get it
  Dropped,  // the queue was full; counted and destroyed
  Closed,   // the queue is closed; destroyed, not counted
};

namespace detail {

template <class T>
struct BoundedState {
  explicit BoundedState(std::size_t cap) : capacity(cap), ring(cap) {}

  const std::size_t capacity;
  WaitPoint wait;  // its mutex guards the members below
  std::vector<std::optional<Received<T>>> ring;
  std::size_t first = 0;  // ring index of the oldest item
  std::size_t size = 0;
  std::uint64_t pending_drops = 0;  // dropped since the last item that got in
  std::uint64_t dropped_total = 0;
  bool closed = false;

  // Takes the oldest item (mutex held).
  tl::expected<Received<T>, TryPopError> take() {
    if (size == 0) {
      if (closed) return tl::unexpected(TryPopError(Closed{}));
      return tl::unexpected(TryPopError(Empty{}));
    }
    auto& slot = ring[first];
    Received<T> out = std::move(*slot);
    slot.reset();
    first = (first + 1) % capacity;
    --size;
    return out;
  }
};

template <class T>
struct UnboundedState {
  WaitPoint wait;  // its mutex guards the members below
  std::deque<T> items;
  bool closed = false;

  tl::expected<T, TryPopError> take() {
    if (items.empty()) {
      if (closed) return tl::unexpected(TryPopError(Closed{}));
      return tl::unexpected(TryPopError(Empty{}));
    }
    T out = std::move(items.front());
    items.pop_front();
    return out;
  }
};

// The shared waiting loop of both queues: take an item, or wait for a push or the close; a
// cancelled wait is returned as Cancelled.
template <class State, class Item = typename decltype(std::declval<State&>().take())::value_type>
asio::awaitable<tl::expected<Item, WaitEnd>> pop_quietly_from(std::shared_ptr<State> state) {
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(state->wait.mutex);
      auto got = state->take();
      if (got) co_return std::move(*got);
      if (std::holds_alternative<Closed>(got.error())) co_return tl::unexpected(WaitEnd(Closed{}));
      seen = state->wait.epoch();
    }
    const bool woke = co_await state->wait.woken(seen);
    if (!woke) co_return tl::unexpected(WaitEnd(Cancelled{}));
  }
}

// The same for callers that end by cancellation: a cancelled wait throws operation_aborted.
template <class State, class Item = typename decltype(std::declval<State&>().take())::value_type>
asio::awaitable<tl::expected<Item, Closed>> pop_from(std::shared_ptr<State> state) {
  auto got = co_await pop_quietly_from(std::move(state));
  if (got) co_return std::move(*got);
  if (std::holds_alternative<Cancelled>(got.error())) throw_cancelled();
  co_return tl::unexpected(Closed{});
}

}  // namespace detail

template <class T>
class BoundedQueue {
 public:
  // A queue that holds at most `capacity` items (at least 1).
  explicit BoundedQueue(std::size_t capacity)
      : state_(std::make_shared<detail::BoundedState<T>>(capacity > 0 ? capacity : 1)) {}

  // Queues the item, or drops it when full. Never blocks.
  PushResult try_push(T item) {
    detail::Wakeups wake;
    std::lock_guard lock(state_->wait.mutex);
    auto& s = *state_;
    if (s.closed) return PushResult::Closed;
    if (s.size == s.capacity) {
      ++s.pending_drops;
      ++s.dropped_total;
      return PushResult::Dropped;
    }
    s.ring[(s.first + s.size) % s.capacity].emplace(Received<T>{std::move(item), s.pending_drops});
    s.pending_drops = 0;
    ++s.size;
    wake = s.wait.notify();
    return PushResult::Queued;
  }

  // The oldest item; Closed once closed and drained. Suspends while empty. Throws
  // operation_aborted when the awaiting task is cancelled (no item is taken then).
  asio::awaitable<tl::expected<Received<T>, Closed>> pop() { return detail::pop_from(state_); }
  // The same, but a cancelled wait returns Cancelled instead of throwing: for waits raced against
  // others, whose losers are cancelled on every turn.
  asio::awaitable<tl::expected<Received<T>, WaitEnd>> pop_quietly() { return detail::pop_quietly_from(state_); }
  // The oldest item without waiting: Empty, or Closed once closed and drained.
  tl::expected<Received<T>, TryPopError> try_pop() {
    std::lock_guard lock(state_->wait.mutex);
    return state_->take();
  }

  // Refuses further pushes; the consumer drains what is queued, then sees Closed. Idempotent.
  void close() {
    detail::Wakeups wake;
    std::lock_guard lock(state_->wait.mutex);
    state_->closed = true;
    wake = state_->wait.notify();
  }

  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(state_->wait.mutex);
    return state_->closed;
  }
  // Rings `bell` on every push that gets in and on the close, while the bell lives.
  void ring_on_change(const Doorbell& bell) {
    state_->wait.add_bell(bell.point());
  }

  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(state_->wait.mutex);
    return state_->size;
  }
  [[nodiscard]] std::size_t capacity() const { return state_->capacity; }
  // Every item dropped since the queue was made.
  [[nodiscard]] std::uint64_t dropped_total() const {
    std::lock_guard lock(state_->wait.mutex);
    return state_->dropped_total;
  }

 private:
  std::shared_ptr<detail::BoundedState<T>> state_;
};

template <class T>
class UnboundedQueue {
 public:
  UnboundedQueue() : state_(std::make_shared<detail::UnboundedState<T>>()) {}

  // Queues the item; false (item destroyed) after close. Never blocks.
  bool push(T item) {
    detail::Wakeups wake;
    std::lock_guard lock(state_->wait.mutex);
    if (state_->closed) return false;
    state_->items.push_back(std::move(item));
    wake = state_->wait.notify();
    return true;
  }

  // The oldest item; Closed once closed and drained. Suspends while empty. Throws
  // operation_aborted when the awaiting task is cancelled (no item is taken then).
  asio::awaitable<tl::expected<T, Closed>> pop() { return detail::pop_from(state_); }
  // The same, but a cancelled wait returns Cancelled instead of throwing.
  asio::awaitable<tl::expected<T, WaitEnd>> pop_quietly() { return detail::pop_quietly_from(state_); }
  // The oldest item without waiting: Empty, or Closed once closed and drained.
  tl::expected<T, TryPopError> try_pop() {
    std::lock_guard lock(state_->wait.mutex);
    return state_->take();
  }

  // Refuses further pushes; the consumer drains what is queued, then sees Closed. Idempotent.
  void close() {
    detail::Wakeups wake;
    std::lock_guard lock(state_->wait.mutex);
    state_->closed = true;
    wake = state_->wait.notify();
  }

  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(state_->wait.mutex);
    return state_->closed;
  }
  // Rings `bell` on every push that gets in and on the close, while the bell lives.
  void ring_on_change(const Doorbell& bell) {
    state_->wait.add_bell(bell.point());
  }

  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(state_->wait.mutex);
    return state_->items.size();
  }

 private:
  std::shared_ptr<detail::UnboundedState<T>> state_;
};

}  // namespace olvarn::runtime
