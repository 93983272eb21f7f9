/*
 * Turns an owed flag into at most one settle request and lets callers wait until requests have
 * ended. An announcement clears the flag, builds the request, raises the in-flight count and
 * spawns the task; the task lowers the count when it ends, and waiters watch for zero.
 */
#include "listening/settle.hpp"

#include "runtime/timeout.hpp"

namespace olvarn::listening {
namespace {

void change_in_flight(SettleHook& hook, bool up) {
  // Watch::set is the write lock; read-modify-write under one update keeps racing tasks exact.
  hook.in_flight.update([up](std::uint64_t& n) {
    if (up) {
      ++n;
    } else if (n > 0) {
      --n;
    }
  });
}

boost::asio::awaitable<void> run_settle(std::shared_ptr<SettleHook> hook, boost::asio::awaitable<void> request) {
  // A destructor does the lowering so that a request that throws is counted down too.
  struct Lower {
    std::shared_ptr<SettleHook> hook;
    ~Lower() { change_in_flight(*hook, false); }
  } lower{hook};
  co_await std::move(request);
}


}  // namespace

void announce_session_end(runtime::Runtime& rt, const std::shared_ptr<SettleHook>& hook, SettleReason reason) {
  if (!hook || !hook->owed || !hook->owed->exchange(false)) return;
  // The flag is already cleared here, so an empty call still uses up what was owed.
  if (!hook->call) return;
  auto request = hook->call(reason);
  // Raised before the spawn, so a waiter that starts right after the announcement cannot see zero
  // too early.
  change_in_flight(*hook, true);
  rt.spawn_detached(run_settle(hook, std::move(request)), "settle-notice");
}

boost::asio::awaitable<void> wait_for_session_end(std::shared_ptr<SettleHook> hook, runtime::Clock& clock,
                                                  runtime::Clock::duration limit) {
  if (!hook) co_return;
  auto idle = runtime::wait_for_value(hook->in_flight.reader(), [](std::uint64_t n) { return n == 0; });
  (void)co_await runtime::with_timeout(clock, limit, std::move(idle));
}

}  // namespace olvarn::listening
