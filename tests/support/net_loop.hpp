// A single-threaded loop for network tests: one io_context driven by the test thread, a virtual
// clock on it, and bounded waits for socket events on 127.0.0.1.
//
//   NetLoop loop;
//   loop.spawn(session_task);
//   ASSERT_TRUE(loop.until([&] { return server.connections() == 1; }));   // real I/O, bounded
//   loop.advance(50ms);                                                    // virtual time
//
// Thread safety: everything on the test thread.
#pragma once

#include "runtime/asio.hpp"
#include "runtime/clock.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace olvarn::asr::testing {

namespace asio = boost::asio;

class NetLoop {
 public:
  NetLoop() : work_(asio::make_work_guard(context)) {}
  ~NetLoop();
  NetLoop(const NetLoop&) = delete;
  NetLoop& operator=(const NetLoop&) = delete;

  asio::io_context context;
  runtime::VirtualClock clock{context};
  std::vector<std::string> failures;  // exceptions that ended spawned coroutines

  [[nodiscard]] asio::any_io_executor executor() { return context.get_executor(); }

  // Starts a coroutine on the context; `done` (when given) is raised when it ends. With `abort`,
  // emitting a terminal cancellation on it aborts the coroutine as the runtime aborts a task.
  void spawn(asio::awaitable<void> task, bool* done = nullptr, asio::cancellation_signal* abort = nullptr);

  // Runs handlers, waiting for socket events, until `condition` holds; false when it still does not
  // after `limit` of real time (a test failure).
  bool until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Runs handlers and socket events until nothing is ready, without waiting in real time.
  void settle();
  // Moves virtual time on (waking timers in order), then settles.
  void advance(runtime::Clock::duration d);
  // Moves virtual time on in steps of `step`, settling after each (timers and I/O interleave).
  void advance_in_steps(runtime::Clock::duration d, runtime::Clock::duration step);

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

}  // namespace olvarn::asr::testing
