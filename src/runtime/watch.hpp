// A watch cell: the latest value with a version number, and readers that wait for it to change.
//
//   Watch<EndKind> session_end(EndKind::None);
//   auto end = session_end.reader();                     // remembers the version it has seen
//   ...
//   session_end.set(EndKind::User);                      // any thread; never blocks
//
//   auto next = co_await end.changed();                  // in a task: the new value, or Closed
//
// Every set() moves the version on by one (starting at 0 for the initial value). A reader remembers
// the version it saw last; changed() completes as soon as the cell's version is past that one,
// returns the latest value and marks it seen, so several quick sets are seen as one change. Once
// the cell is closed (close() or the Watch destroyed) and its latest value has been seen,
// changed() returns Closed. A reader created after some sets has already seen them.
//
// Thread safety: Watch and WatchReader members from any thread. One reader object is used by one
// coroutine at a time; copy it for another (the copy keeps the seen version).
#pragma once

#include "runtime/asio.hpp"
#include <tl/expected.hpp>

#include "runtime/doorbell.hpp"
#include "runtime/outcomes.hpp"
#include "runtime/wait_point.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace olvarn::runtime {

namespace asio = boost::asio;

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  WaitPoint wait;  // its mutex guards the members below
  T value;
  std::uint64_t version = 0;
  bool closed = false;
};

}  // namespace detail

template <class T>
class WatchReader {
 public:
  // The latest value; does not mark it seen.
  [[nodiscard]] T get() const {
    std::lock_guard lock(state_->wait.mutex);
    return state_->value;
  }
  // The latest value, marked seen.
  [[nodiscard]] T get_and_mark() {
    std::lock_guard lock(state_->wait.mutex);
    seen_ = state_->version;
    return state_->value;
  }
  // Whether a value newer than the one last seen is waiting.
  [[nodiscard]] bool has_changed() const {
    std::lock_guard lock(state_->wait.mutex);
    return state_->version != seen_;
  }
  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(state_->wait.mutex);
    return state_->closed;
  }
  // The version this reader saw last.
  [[nodiscard]] std::uint64_t seen_version() const { return seen_; }
  // Rings `bell` on every later change of the cell and on its close (for every reader of it).
  void ring_on_change(const Doorbell& bell) const {
    state_->wait.add_bell(bell.point());
  }
  void stop_ringing(const Doorbell& bell) const {
    state_->wait.remove_bell(bell.point().get());
  }

  // Waits until the version moves past the one seen, then returns the latest value and marks it
  // seen; Closed when the cell is closed and nothing unseen is left. Throws operation_aborted when
  // the awaiting task is cancelled.
  asio::awaitable<tl::expected<T, Closed>> changed() {
    auto got = co_await changed_quietly();
    if (got) co_return std::move(*got);
    if (std::holds_alternative<Cancelled>(got.error())) throw_cancelled();
    co_return tl::unexpected(Closed{});
  }

  // The same, but a cancelled wait returns Cancelled instead of throwing: for waits raced against
  // others, whose losers are cancelled on every turn.
  asio::awaitable<tl::expected<T, WaitEnd>> changed_quietly() {
    const auto state = state_;
    for (;;) {
      std::uint64_t epoch = 0;
      {
        std::lock_guard lock(state->wait.mutex);
        if (state->version != seen_) {
          seen_ = state->version;
          co_return state->value;
        }
        if (state->closed) co_return tl::unexpected(WaitEnd(Closed{}));
        epoch = state->wait.epoch();
      }
      const bool woke = co_await state->wait.woken(epoch);
      if (!woke) co_return tl::unexpected(WaitEnd(Cancelled{}));
    }
  }

 private:
  template <class>
  friend class Watch;
  WatchReader(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
class Watch {
 public:
  explicit Watch(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  // Closes the cell; readers keep the last value.
  ~Watch() { close(); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Stores a new value, moves the version on and wakes waiting readers. Never blocks. Ignored
  // after close.
  void set(T value) {
    detail::Wakeups wake;
    std::lock_guard lock(state_->wait.mutex);
    if (state_->closed) return;
    state_->value = std::move(value);
    ++state_->version;
    wake = state_->wait.notify();
  }
  // Changes the value in place under the cell's lock (a read-modify-write that racing writers
  // cannot interleave), moves the version on and wakes waiting readers. Ignored after close.
  template <class F>
  void update(F&& change) {
    detail::Wakeups wake;
    std::lock_guard lock(state_->wait.mutex);
    if (state_->closed) return;
    change(state_->value);
    ++state_->version;
    wake = state_->wait.notify();
  }
  // The latest value.
  [[nodiscard]] T get() const {
    std::lock_guard lock(state_->wait.mutex);
    return state_->value;
  }
  [[nodiscard]] std::uint64_t version() const {
    std::lock_guard lock(state_->wait.mutex);
    return state_->version;
  }
  // A reader that has seen the current version.
  [[nodiscard]] WatchReader<T> reader() const {
    std::lock_guard lock(state_->wait.mutex);
    return WatchReader<T>(state_, state_->version);
  }
  // Readers waiting in changed() see Closed (after any unseen value). Idempotent.
  void close() {
    detail::Wakeups wake;
    std::lock_guard lock(state_->wait.mutex);
    if (state_->closed) return;
    state_->closed = true;
    wake = state_->wait.notify();
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

// Completes once the cell holds a value for which `done(value)` is true (at once when it already
// does), or once the cell is closed.
template <class T, class P>
asio::awaitable<void> wait_for_value(WatchReader<T> reader, P done) {
  T value = reader.get_and_mark();
  while (!done(value)) {
    auto next = co_await reader.changed();
    if (!next) co_return;
    value = *next;
  }
}

}  // namespace olvarn::runtime
