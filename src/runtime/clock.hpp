// Time for tasks: an injectable clock, so code that sleeps or times out can be tested in virtual time.
//
//   asio::awaitable<void> keep_alive(Clock& clock, Socket& s) {
//     for (;;) { co_await clock.sleep_for(std::chrono::seconds(10)); send_ping(s); }
//   }
//   keep_alive(system_clock(), socket);                  // the program: real steady time
//
//   asio::io_context context;                            // a test: one thread, virtual time
//   VirtualClock clock(context);
//   co_spawn(context, keep_alive(clock, socket), detached);
//   clock.advance(std::chrono::seconds(600));             // 60 pings, instantly, in order
//
// Sleeps honour per-operation cancellation like Asio's own timers, but report it as a value: a
// cancelled sleep ends at once with Cancelled, so a loop that sleeps must stop on it:
//
//   const auto slept = co_await clock.sleep_for(step);
//   if (!slept) co_return;                               // the task was cancelled
//
// (A sleep started after its task was aborted throws operation_aborted, as every co_await does.)
//
// VirtualClock: time stands still until `advance`. `advance(d)` walks forward to each pending
// deadline up to now() + d in deadline order (equal deadlines in the order the sleeps started),
// wakes that one sleeper, and runs the context until nothing is ready before moving on, so sleeps
// started by woken code within the window are also honoured in order. The clock must be destroyed
// before its io_context.
//
// Thread safety: SystemClock: any thread. VirtualClock: now() and sleeps from any thread;
// advance() and run_until_idle() only from the thread that owns the context, never from inside a
// handler of that context.
#pragma once

#include "runtime/asio.hpp"

#include "runtime/outcomes.hpp"
#include "runtime/wait_point.hpp"
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace olvarn::runtime {

namespace asio = boost::asio;

// Whole milliseconds of `d`, truncated; zero for a negative duration. For logs and records.
[[nodiscard]] std::uint64_t whole_ms(std::chrono::steady_clock::duration d);
// Whole milliseconds from `start` to now on the steady clock; zero when `start` is later.
[[nodiscard]] std::uint64_t ms_since(std::chrono::steady_clock::time_point start);

// The wait before a retry the server asked to be put off by `asked` seconds (its Retry-After):
// `scheduled` (the route's own wait), lengthened to the asked seconds when that is longer, but to
// no more than `cap`; a scheduled wait beyond the cap stays as it is. The header can never shorten
// a route's schedule. Any u64 is accepted for `asked`.
[[nodiscard]] std::chrono::nanoseconds wait_before_retry(std::chrono::nanoseconds scheduled,
                                                         std::optional<std::uint64_t> asked,
                                                         std::chrono::nanoseconds cap);

class Clock;
// Whole milliseconds from `start` to now on `clock`; zero when `start` is later.
[[nodiscard]] std::uint64_t ms_since(const Clock& clock, std::chrono::steady_clock::time_point start);

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // The current steady time.
  [[nodiscard]] virtual time_point now() const = 0;
  // What a sleep ends with: nothing when its time came, Cancelled when the task was cancelled first.
  using Slept = tl::expected<void, Cancelled>;
  // Completes at or after `deadline` (at once, through a post, when it has passed).
  virtual asio::awaitable<Slept> sleep_until(time_point deadline) = 0;
  // Completes after `d` (zero or negative: at once, through a post).
  asio::awaitable<Slept> sleep_for(duration d);
};

// Real steady time, through asio::steady_timer on the awaiting coroutine's executor.
class SystemClock final : public Clock {
 public:
  [[nodiscard]] time_point now() const override;
  asio::awaitable<Slept> sleep_until(time_point deadline) override;
};

// The process's SystemClock.
[[nodiscard]] Clock& system_clock();

// Runs `context`'s ready handlers on the calling thread until none is ready (restarting it when it
// had run out of work). Returns how many ran; stops after `max_handlers` so a task that keeps
// yielding cannot hang a test (reaching the limit means "not idle").
std::size_t run_until_idle(asio::io_context& context, std::size_t max_handlers = 1'000'000);

class VirtualClock final : public Clock {
 public:
  // Starts at `start`; the default lies far enough from zero that now() - hours stays valid.
  explicit VirtualClock(asio::io_context& context, time_point start = time_point{} + std::chrono::hours(24));
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;
  ~VirtualClock() override = default;

  [[nodiscard]] time_point now() const override;
  asio::awaitable<Slept> sleep_until(time_point deadline) override;

  // Moves time forward by `d` (not below zero), waking sleepers in deadline order and running the
  // context until idle after each; ends with now() == old now() + d. Returns the number of sleepers
  // woken. Gives up after `max_wakes` wakes (a sleep loop with a zero period), leaving now() at the
  // last deadline reached.
  std::size_t advance(duration d, std::size_t max_wakes = 1'000'000);
  // Runs the context until idle without moving time; returns the handlers run.
  std::size_t run_until_idle();
  // Sleepers not yet woken or cancelled.
  [[nodiscard]] std::size_t sleepers() const;
  // The earliest pending deadline.
  [[nodiscard]] std::optional<time_point> next_deadline() const;

 private:
  struct Canceller;
  using Key = std::pair<time_point, std::uint64_t>;  // deadline, then start order
  void start(time_point deadline, asio::any_io_executor executor, detail::WaitHandler handler);
  void cancel(Key key);

  asio::io_context& context_;
  mutable std::mutex mutex_;
  time_point now_;
  std::uint64_t next_order_ = 0;
  std::map<Key, detail::ParkedWaiter> sleepers_;
};

}  // namespace olvarn::runtime
