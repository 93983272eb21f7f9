// One wake-up for a task that waits on several sources at once, and an alarm that rings it.
//
//   Doorbell bell;                                        // owned by the waiting task
//   control.ring_on_change(bell);                         // queues and watch cells ring it
//   capture.ring_on_change(bell);
//   Alarm alarm(clock, co_await asio::this_coro::executor, bell);
//   for (;;) {
//     if (auto item = control.try_pop()) { ...; continue; }   // look at every source first
//     if (auto item = capture.try_pop()) { ...; continue; }
//     if (deadline) alarm.set(*deadline);                 // the same deadline again costs nothing
//     auto rung = bell.wait();
//     if (!co_await std::move(rung)) co_return;           // cancelled
//   }
//
// `wait` returns at once when the bell rang since the last `wait` returned, so a change that
// comes between the owner's look at its sources and its wait is never missed; a ring the owner
// already saw in its look costs one more pass, no more. A waiting task wakes once for any number
// of rings, and nothing is started or cancelled per pass, unlike racing one wait per source.
//
// An Alarm rings its bell once its deadline has come, on the clock it was given (virtual time
// in tests). Setting a new deadline replaces the pending one; setting the one pending does
// nothing; the alarm's wait is cancelled when the alarm goes.
//
// Thread safety: `ring` from any thread (an OS thread too); `wait`, and every Alarm member, from
// the owning task only, on the executor the alarm was given.
#pragma once

#include "runtime/asio.hpp"
#include "runtime/clock.hpp"
#include "runtime/wait_point.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace olvarn::runtime {

namespace asio = boost::asio;

class Doorbell {
 public:
  Doorbell() : point_(std::make_shared<detail::WaitPoint>()) {}
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // Wakes the owner's wait, or its next one.
  void ring() const;
  // Returns once the bell has rung since the last wait returned (at once when it has); false
  // when the waiting task was cancelled.
  asio::awaitable<bool> wait();

  // For sources that ring it (queues, watch cells, alarms).
  [[nodiscard]] const std::shared_ptr<detail::WaitPoint>& point() const { return point_; }

 private:
  std::shared_ptr<detail::WaitPoint> point_;
  std::uint64_t seen_ = 0;
};

class Alarm {
 public:
  Alarm(Clock& clock, asio::any_io_executor executor, const Doorbell& bell);
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  ~Alarm() { clear(); }

  // Rings the bell once `deadline` has come (through a post when it has already passed).
  void set(Clock::time_point deadline);
  // Forgets the pending deadline without ringing.
  void clear();
  // The deadline set last, until it is cleared (also after it rang).
  [[nodiscard]] std::optional<Clock::time_point> deadline() const { return deadline_; }

  // One armed deadline, shared with the coroutine that sleeps until it.
  struct Armed {
    asio::cancellation_signal cancel;
    bool started = false;  // the coroutine has taken its first step
    bool ended = false;    // and has finished
    bool dropped = false;  // replaced or cleared: it must not ring
  };

 private:
  Clock& clock_;
  asio::any_io_executor executor_;
  std::weak_ptr<detail::WaitPoint> bell_;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<Armed> armed_;
};

}  // namespace olvarn::runtime
