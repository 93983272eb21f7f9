#include "runtime/doorbell.hpp"

#include <exception>
#include <mutex>
#include <utility>

namespace olvarn::runtime {

namespace {

void ring_point(detail::WaitPoint& point) {
  detail::Wakeups wake;  // posts after the lock is gone
  std::lock_guard lock(point.mutex);
  wake = point.notify();
}

asio::awaitable<void> ring_at(Clock& clock, Clock::time_point deadline, std::weak_ptr<detail::WaitPoint> bell,
                              std::shared_ptr<Alarm::Armed> armed) {
  armed->started = true;
  // Set on every way out, before the spawn ends: emitting to a spawn that has ended is not safe.
  struct Ended {
    Alarm::Armed& armed;
    ~Ended() { armed.ended = true; }
  } ended{*armed};
  if (armed->dropped) co_return;
  auto sleeping = clock.sleep_until(deadline);
  const auto slept = co_await std::move(sleeping);
  if (!slept || armed->dropped) co_return;
  if (const auto point = bell.lock()) ring_point(*point);
}

}  // namespace

void Doorbell::ring() const { ring_point(*point_); }

asio::awaitable<bool> Doorbell::wait() {
  const auto point = point_;
  std::uint64_t now = 0;
  {
    std::lock_guard lock(point->mutex);
    now = point->epoch();
  }
  if (now == seen_) {
    auto waiting = point->woken(seen_);
    const bool woke = co_await std::move(waiting);
    if (!woke) co_return false;
    std::lock_guard lock(point->mutex);
    now = point->epoch();
  }
  seen_ = now;
  co_return true;
}

Alarm::Alarm(Clock& clock, asio::any_io_executor executor, const Doorbell& bell)
    : clock_(clock), executor_(std::move(executor)), bell_(bell.point()) {}

void Alarm::set(Clock::time_point deadline) {
  if (deadline_ == deadline) return;
  clear();
  deadline_ = deadline;
  armed_ = std::make_shared<Armed>();
  // The handler holds the state and its signal: they must outlive the operation whose slot it fills.
  asio::co_spawn(executor_, ring_at(clock_, deadline, bell_, armed_),
                 asio::bind_cancellation_slot(armed_->cancel.slot(), [keep = armed_](const std::exception_ptr&) {}));
}

void Alarm::clear() {
  deadline_.reset();
  if (!armed_) return;
  const auto armed = std::move(armed_);
  armed_.reset();
  armed->dropped = true;
  // Only a sleep in progress is cancelled. Before its first step, a cancelled spawn throws out of
  // the executor's run (Asio 1.81), and after its end the signal's handler points at freed state;
  // one that has not begun sees `dropped` when it does.
  if (armed->started && !armed->ended) armed->cancel.emit(asio::cancellation_type::terminal);
}

}  // namespace olvarn::runtime
