// The place where the runtime's channels park coroutines until their state changes (internal).
//
//   detail::Wakeups wake;                      // declared first: it posts after the lock is gone
//   std::uint64_t seen;
//   {
//     std::lock_guard lock(point.mutex);
//     if (ready()) ...;                        // check the channel under the same mutex
//     seen = point.epoch();
//   }
//   co_await point.wait(seen);                 // returns at once when the epoch has moved meanwhile
//
//   // writer side
//   { std::lock_guard lock(point.mutex); change(); wake = point.notify(); }
//
// A wait is an ordinary Asio operation: it resumes on the waiting coroutine's executor and
// honours per-operation cancellation: `wait` then throws `operation_aborted`, like Asio's own
// operations with `use_awaitable`; `woken` returns false instead, which costs no unwinding (the
// waits raced in a parallel group are cancelled on every turn). A pending wait does not keep its channel alive: callers hold
// the channel's shared state in the coroutine frame while they wait.
//
// A wait point can also ring bells (runtime/doorbell.hpp): `notify` moves each bell's epoch on
// too, so a task waiting on one bell for many sources wakes once, whichever of them changed.
//
// Thread safety: `mutex` guards the epoch, the waiter list and the bells; `epoch` and `notify`
// need it held, `add_bell` and `remove_bell` take it. A bell's own mutex is taken inside a
// source's, never the other way round.
// `wait` may be started from any coroutine; writers may be any thread (an OS thread too): waking
// is a post to each waiter's executor and never runs a waiter inline.
#pragma once

#include "runtime/asio.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace olvarn::runtime::detail {

using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// Posts `handler(ec)` to `executor`. Never runs it inline.
void post_completion(const boost::asio::any_io_executor& executor, WaitHandler handler, boost::system::error_code ec);

struct ParkedWaiter {
  std::uint64_t key = 0;
  boost::asio::any_io_executor executor;
  WaitHandler handler;

  ParkedWaiter() = default;
  ParkedWaiter(std::uint64_t k, boost::asio::any_io_executor ex, WaitHandler h) noexcept
      : key(k), executor(std::move(ex)), handler(std::move(h)) {}
  ParkedWaiter(ParkedWaiter&& other) noexcept = default;
  // Asio 1.81's any_completion_handler move assignment wraps the source in a new handler instead
  // of moving it (and recurses without end); move through its move constructor and swap instead.
  ParkedWaiter& operator=(ParkedWaiter&& other) noexcept {
    key = other.key;
    executor = std::move(other.executor);
    WaitHandler taken(std::move(other.handler));
    handler.swap(taken);
    return *this;
  }
  ParkedWaiter(const ParkedWaiter&) = delete;
  ParkedWaiter& operator=(const ParkedWaiter&) = delete;
};

// Waiters taken by `notify`; posted with success when this object is destroyed or `release`d.
// Destroy it only after the channel's mutex is unlocked: a woken coroutine may lock it at once.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(Wakeups&&) noexcept = default;
  Wakeups& operator=(Wakeups&& other) noexcept;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups();
  // Posts every taken waiter now.
  void release();

 private:
  friend class WaitPoint;
  void take(std::vector<ParkedWaiter>& more);
  std::vector<ParkedWaiter> waiters_;
};

class WaitPoint {
 public:
  WaitPoint() = default;
  WaitPoint(const WaitPoint&) = delete;
  WaitPoint& operator=(const WaitPoint&) = delete;
  // Pending waits are destroyed with their coroutines (nobody can wake them any more).
  ~WaitPoint() = default;

  // Guards the owner's state together with the epoch and the waiters.
  mutable std::mutex mutex;

  // The current epoch (mutex held).
  [[nodiscard]] std::uint64_t epoch() const noexcept { return epoch_; }
  // Moves the epoch on and takes every parked waiter (mutex held); let the result go after unlocking.
  [[nodiscard]] Wakeups notify();
  // Number of parked waiters (mutex held).
  [[nodiscard]] std::size_t waiting() const noexcept { return waiters_.size(); }
  // Every later `notify` also notifies `bell` while it lives (takes the mutex). Adding a bell
  // twice keeps one; bells that have gone are dropped here.
  void add_bell(const std::shared_ptr<WaitPoint>& bell);
  // Stops notifying `bell` (takes the mutex).
  void remove_bell(const WaitPoint* bell);

  // Suspends until the epoch differs from `seen`. Throws system_error(operation_aborted) when the
  // awaiting coroutine is cancelled. The owner of this wait point must outlive the wait.
  boost::asio::awaitable<void> wait(std::uint64_t seen);
  // The same, but a cancelled wait returns false instead of throwing.
  boost::asio::awaitable<bool> woken(std::uint64_t seen);

 private:
  struct Canceller;
  void start(std::uint64_t seen, boost::asio::any_io_executor executor, WaitHandler handler);
  void cancel(std::uint64_t key);

  std::uint64_t epoch_ = 0;
  std::uint64_t next_key_ = 1;
  std::vector<ParkedWaiter> waiters_;
  std::vector<std::weak_ptr<WaitPoint>> bells_;
};

}  // namespace olvarn::runtime::detail
