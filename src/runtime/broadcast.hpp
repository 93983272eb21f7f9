// A broadcast bus: every receiver sees every event sent after it subscribed, from a ring of fixed
// capacity; a receiver that falls behind by more than the capacity is told how many it missed.
//
//   BroadcastBus<SessionEvent> bus(1024);
//   auto rx = bus.subscribe();
//   bus.send(SessionEvent{...});                         // never blocks; returns live receivers
//
//   for (;;) {                                           // in a task
//     auto event = co_await rx.recv();
//     if (event) { handle(*event); continue; }
//     if (auto* lag = std::get_if<Lagged>(&event.error())) { note_lag(lag->missed); continue; }
//     break;                                             // Closed: the bus is gone and drained
//   }
//
// The bus keeps the last `capacity` events. A receiver more than `capacity` behind gets one
// Lagged{missed} (missed = how many events it skipped) and then continues with the oldest event
// still kept. Closing the bus (`close()` or destroying it) lets receivers take what is still kept
// and then see Closed. Events are copied to each receiver: use a cheap-to-copy T (a shared_ptr to
// const data for large events).
//
// Thread safety: send(), subscribe() and close() from any thread, several senders too. A receiver
// is used by one coroutine (or thread) at a time; different receivers are independent.
#pragma once

#include "runtime/asio.hpp"
#include <tl/expected.hpp>

#include "runtime/doorbell.hpp"
#include "runtime/outcomes.hpp"
#include "runtime/wait_point.hpp"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace olvarn::runtime {

namespace asio = boost::asio;

namespace detail {

template <class T>
struct BusState {
  explicit BusState(std::size_t cap) : capacity(cap), ring(cap) {}

  const std::size_t capacity;
  WaitPoint wait;                    // its mutex guards everything below
  std::vector<std::optional<T>> ring;  // event with sequence number s sits at s % capacity
  std::uint64_t head = 0;            // sequence number of the next event sent
  std::size_t receivers = 0;
  bool closed = false;

  // The next step for a receiver positioned at `next` (mutex held).
  tl::expected<T, TryRecvError> poll(std::uint64_t& next) {
    const std::uint64_t oldest = head > capacity ? head - capacity : 0;
    if (next < oldest) {
      const std::uint64_t missed = oldest - next;
      next = oldest;
      return tl::unexpected(TryRecvError(Lagged{missed}));
    }
    if (next < head) {
      const auto& slot = ring[static_cast<std::size_t>(next % capacity)];
      ++next;
      return *slot;
    }
    if (closed) return tl::unexpected(TryRecvError(Closed{}));
    return tl::unexpected(TryRecvError(Empty{}));
  }
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      unsubscribe();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { unsubscribe(); }

  // The next event; Lagged once after falling behind; Closed when the bus is closed and this
  // receiver has taken everything. Suspends while there is nothing new. Throws operation_aborted
  // when the awaiting task is cancelled (nothing is consumed then).
  asio::awaitable<tl::expected<T, RecvError>> recv() {
    const auto state = state_;
    assert(state && "recv on a moved-from receiver");
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(state->wait.mutex);
        auto step = state->poll(next_);
        if (step) co_return std::move(*step);
        if (auto* lag = std::get_if<Lagged>(&step.error())) co_return tl::unexpected(RecvError(*lag));
        if (std::holds_alternative<Closed>(step.error())) co_return tl::unexpected(RecvError(Closed{}));
        seen = state->wait.epoch();
      }
      co_await state->wait.wait(seen);
    }
  }

  // The same without waiting: Empty when nothing new has been sent.
  tl::expected<T, TryRecvError> try_recv() {
    assert(state_ && "try_recv on a moved-from receiver");
    std::lock_guard lock(state_->wait.mutex);
    return state_->poll(next_);
  }

  // Rings `bell` on every later send and on the close (for every receiver of the bus).
  void ring_on_change(const Doorbell& bell) const {
    assert(state_ && "ring_on_change on a moved-from receiver");
    state_->wait.add_bell(bell.point());
  }

  // A new receiver on the same bus that starts with the next event sent.
  [[nodiscard]] BroadcastReceiver resubscribe() const {
    assert(state_ && "resubscribe on a moved-from receiver");
    return BroadcastReceiver(state_);
  }

  // Events sent and not yet taken by this receiver (may exceed the capacity while lagging).
  [[nodiscard]] std::uint64_t pending() const {
    std::lock_guard lock(state_->wait.mutex);
    return state_->head - next_;
  }

 private:
  template <class>
  friend class BroadcastBus;

  explicit BroadcastReceiver(std::shared_ptr<detail::BusState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->wait.mutex);
    next_ = state_->head;
    ++state_->receivers;
  }

  void unsubscribe() {
    if (!state_) return;
    std::lock_guard lock(state_->wait.mutex);
    --state_->receivers;
  }

  std::shared_ptr<detail::BusState<T>> state_;
  std::uint64_t next_ = 0;
};

template <class T>
class BroadcastBus {
 public:
  // A bus that keeps the last `capacity` events (at least 1).
  explicit BroadcastBus(std::size_t capacity)
      : state_(std::make_shared<detail::BusState<T>>(capacity > 0 ? capacity : 1)) {}
  // Closes the bus.
  ~BroadcastBus() { close(); }
  BroadcastBus(const BroadcastBus&) = delete;
  BroadcastBus& operator=(const BroadcastBus&) = delete;

  // Stores the event for every receiver and wakes those waiting. Never blocks. Returns the number
  // of receivers subscribed at this moment (0: nobody will see it); after close, 0 and nothing is
  // stored.
  std::size_t send(T event) {
    detail::Wakeups wake;
    std::lock_guard lock(state_->wait.mutex);
    if (state_->closed) return 0;
    state_->ring[static_cast<std::size_t>(state_->head % state_->capacity)] = std::move(event);
    ++state_->head;
    wake = state_->wait.notify();
    return state_->receivers;
  }

  // A receiver that sees every event sent from now on.
  [[nodiscard]] BroadcastReceiver<T> subscribe() { return BroadcastReceiver<T>(state_); }

  // Ends the bus: receivers take what is kept, then see Closed. Idempotent.
  void close() {
    detail::Wakeups wake;
    std::lock_guard lock(state_->wait.mutex);
    if (state_->closed) return;
    state_->closed = true;
    wake = state_->wait.notify();
  }

  [[nodiscard]] std::size_t receiver_count() const {
    std::lock_guard lock(state_->wait.mutex);
    return state_->receivers;
  }
  [[nodiscard]] std::size_t capacity() const { return state_->capacity; }
  // Events sent so far.
  [[nodiscard]] std::uint64_t sent() const {
    std::lock_guard lock(state_->wait.mutex);
    return state_->head;
  }

 private:
  std::shared_ptr<detail::BusState<T>> state_;
};

}  // namespace olvarn::runtime
