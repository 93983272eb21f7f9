/*
 * Puts coroutines to sleep on real or virtual time and works out retry waits and elapsed
 * milliseconds. Real sleeps wait on an Asio timer; virtual ones park their completion handler in a
 * map sorted by deadline, where either advance() or a cancellation takes it out. Whichever removes
 * the entry under the mutex posts the handler, so a sleep completes once. Handlers are posted
 * after the mutex is released, and advance() then runs the context itself so that the woken code
 * makes progress.
 */
#include "runtime/clock.hpp"

#include "runtime/asio.hpp"

#include <algorithm>
#include <utility>

namespace olvarn::runtime {

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A negative count would wrap to a huge unsigned number: -5 ms gives 0, and 1.9 ms gives 1.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return whole_ms(std::chrono::steady_clock::now() - start);
}

std::uint64_t ms_since(const Clock& clock, std::chrono::steady_clock::time_point start) {
  return whole_ms(clock.now() - start);
}

std::chrono::nanoseconds wait_before_retry(std::chrono::nanoseconds scheduled, std::optional<std::uint64_t> asked,
                                           std::chrono::nanoseconds cap) {
  // Returning here also keeps the bounds of the clamp below in order, which std::clamp requires.
  if (!asked || cap <= scheduled) return scheduled;
  // Compared in whole seconds first, so that no count of seconds overflows on the way.
  const auto cap_secs = std::chrono::ceil<std::chrono::seconds>(cap).count();
  // With a cap of 2.5 s, cap_secs is 3: asking for 3 gives 2.5 s and asking for 2 gives 2 s, which
  // a schedule of 2.2 s then raises to 2.2 s.
  const std::chrono::nanoseconds wanted =
      *asked >= static_cast<std::uint64_t>(cap_secs) ? cap : std::chrono::seconds(static_cast<std::int64_t>(*asked));
  return std::clamp(wanted, scheduled, cap);
}

asio::awaitable<Clock::Slept> Clock::sleep_for(duration d) {
  // The body starts when the result is awaited, so the delay counts from then and not from the
  // call.
  auto sleep = sleep_until(now() + d);
  const Slept slept = co_await std::move(sleep);
  co_return slept;
}

// ---- SystemClock ----

Clock::time_point SystemClock::now() const { return std::chrono::steady_clock::now(); }

asio::awaitable<Clock::Slept> SystemClock::sleep_until(time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // as_tuple delivers the error as a value, so a cancelled wait becomes Cancelled instead of an
  // exception.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return tl::unexpected(Cancelled{});
  co_return Slept{};
}

void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

// ---- run_until_idle ----

std::size_t run_until_idle(asio::io_context& context, std::size_t max_handlers) {
  std::size_t total = 0;
  while (total < max_handlers) {
    // A context that has run out of work is stopped and would run nothing, even handlers posted
    // since, until restarted.
    if (context.stopped()) context.restart();
    // poll_one keeps the count exact against the limit.
    const std::size_t ran = context.poll_one();
    if (ran == 0) break;
    total += ran;
  }
  return total;
}

// ---- VirtualClock ----

// Sits in the sleeping coroutine's cancellation slot; finds the sleep by key, so a late signal
// for a sleep that has already been woken does nothing.
struct VirtualClock::Canceller {
  VirtualClock* clock;
  Key key;
  void operator()(asio::cancellation_type_t type) const {
    if (type != asio::cancellation_type::none) clock->cancel(key);
  }
};

VirtualClock::VirtualClock(asio::io_context& context, time_point start) : context_(context), now_(start) {}

Clock::time_point VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

asio::awaitable<Clock::Slept> VirtualClock::sleep_until(time_point deadline) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Only trivially destructible captures (see WaitPoint::wait for the g++ 12 reason).
  const asio::any_io_executor* home = &executor;
  constexpr auto quiet = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(quiet), void(boost::system::error_code)>(
      [this, deadline, home](auto handler) { start(deadline, *home, detail::WaitHandler(std::move(handler))); }, quiet);
  if (ec) co_return tl::unexpected(Cancelled{});
  co_return Slept{};
}

void VirtualClock::start(time_point deadline, asio::any_io_executor executor, detail::WaitHandler handler) {
  std::unique_lock lock(mutex_);
  // A deadline already due is never parked: it completes without advance(), is not counted as
  // woken and cannot be cancelled through the slot.
  if (deadline <= now_) {
    lock.unlock();
    detail::post_completion(executor, std::move(handler), {});
    return;
  }
  // The counter keeps keys unique: two sleeps until the same instant get orders 0 and 1 and wake
  // in that order.
  const Key key{deadline, next_order_++};
  auto slot = asio::get_associated_cancellation_slot(handler);
  // Must come before the handler is moved into the map. A signal from another thread waits on the
  // mutex until the entry exists.
  if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{this, key});
  sleepers_.emplace(key, detail::ParkedWaiter{key.second, std::move(executor), std::move(handler)});
}

void VirtualClock::cancel(Key key) {
  detail::ParkedWaiter taken;
  {
    std::lock_guard lock(mutex_);
    auto it = sleepers_.find(key);
    // Already woken by advance(), which has posted the handler.
    if (it == sleepers_.end()) return;
    taken = std::move(it->second);
    sleepers_.erase(it);
  }
  detail::post_completion(taken.executor, std::move(taken.handler), asio::error::operation_aborted);
}

std::size_t VirtualClock::run_until_idle() { return runtime::run_until_idle(context_); }

std::size_t VirtualClock::advance(duration d, std::size_t max_wakes) {
  if (d < duration::zero()) d = duration::zero();
  time_point target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + d;
  }
  // Lets tasks that are ready now start their sleeps from the old time, before it moves.
  run_until_idle();
  std::size_t woken = 0;
  for (;;) {
    detail::ParkedWaiter next;
    {
      std::lock_guard lock(mutex_);
      auto it = sleepers_.begin();
      // A deadline equal to the target still wakes. From 0, advancing 10 s over a loop that sleeps
      // 4 s wakes it at 4 and 8, leaves the sleep due at 12 parked, and ends at 10.
      if (it == sleepers_.end() || it->first.first > target) {
        now_ = target;
        break;
      }
      // Tested after the target check, so using up the limit exactly still reaches the target when
      // nothing else is due.
      if (woken == max_wakes) break;
      // Set before the wake, so the woken code reads its own deadline as the current time.
      now_ = it->first.first;
      next = std::move(it->second);
      sleepers_.erase(it);
    }
    detail::post_completion(next.executor, std::move(next.handler), {});
    ++woken;
    // The woken code may start a sleep due before the next one parked, so it must run before the
    // map is read again.
    run_until_idle();
  }
  return woken;
}

std::size_t VirtualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

std::optional<Clock::time_point> VirtualClock::next_deadline() const {
  std::lock_guard lock(mutex_);
  if (sleepers_.empty()) return std::nullopt;
  return sleepers_.begin()->first.first;
}

}  // namespace olvarn::runtime
