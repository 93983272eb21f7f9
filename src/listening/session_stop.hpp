// Stopping a listening session, and the questions the rest of the program asks about it.
//
//   listening::end_listening_session(app, StopReason::window);           // returns at once
//   if (listening::is_listening_busy(*state)) ...                          // running or winding down
//   co_await listening::stop_listening_with_timeout(state, rt, clock);     // the exit's bounded stop
//
// A stop has two halves. `begin_stop_listening` is short and never waits: it takes the session
// out of the state, publishes the stopping status, sets the capture threads' stop flags, announces
// the session's end to the server once and hands back the session. `wind_down_listening` then
// takes it apart in a fixed order, every wait bounded: the capture threads, the channel
// supervisors (9 s, 3 s when the program exits; aborted after), the pause watchers (1 s each),
// the settle request (1.5 s), the transcript engine (1 s), the bus consumers (1 s), the word error
// rate and the session summary, and the final idle status. While a wind-down runs the state counts
// it, so the exit can wait for it.
//
// Thread safety: every function may be called from any thread, the shell's event loop included;
// each holds a lock only to take or read a value. The awaitables run on the caller's executor.
#pragma once

#include "runtime/asio.hpp"

#include "listening/listening_state.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace olvarn::shell {
class AppHandle;
}

namespace olvarn::listening {

namespace asio = boost::asio;

// The settle reason a stop announces: sign-out for signOut, exit for exit, end otherwise.
[[nodiscard]] SettleReason settle_reason_for(StopReason reason);

inline constexpr std::chrono::seconds kChannelStopLimit{9};
inline constexpr std::chrono::seconds kChannelExitLimit{3};
inline constexpr std::chrono::seconds kWindDownWaitLimit{12};

// What a stop moves out of the session for its wind-down.
struct WindDown {
  std::unique_ptr<RunningSession> session;
  std::shared_ptr<ListeningState> state;
  std::uint64_t active_ms = 0;
  std::uint64_t paused_ms = 0;
  std::uint32_t pauses = 0;
  StopReason reason = StopReason::user;
};

// Raises the stop epoch; takes the running session out, counts a wind-down, publishes the
// stopping status, sets the stop flags, announces the end and asks the card task to stop. None
// when no session runs. Never blocks.
[[nodiscard]] std::optional<WindDown> begin_stop_listening(const std::shared_ptr<ListeningState>& state,
                                                           runtime::Runtime& rt, StopReason reason,
                                                           shell::AppHandle* app = nullptr);

// Takes the stopped session apart (see above). Never fails.
asio::awaitable<void> wind_down_listening(WindDown record, runtime::Runtime& rt);

// Stops the running session, if any, and starts its wind-down as a detached task. Returns at once.
void end_listening_session(const std::shared_ptr<ListeningState>& state, runtime::Runtime& rt, StopReason reason,
                           shell::AppHandle* app = nullptr);
// The same for the application's state; nothing when it is not registered.
void end_listening_session(shell::AppHandle& app, StopReason reason);

// The `stop_listening` command: stops with user and awaits the wind-down.
asio::awaitable<void> stop_listening(const std::shared_ptr<ListeningState>& state, runtime::Runtime& rt,
                                     shell::AppHandle* app = nullptr);

// True while a session runs or a wind-down is still in progress. Never blocks.
[[nodiscard]] bool is_listening_busy(ListeningState& state);
[[nodiscard]] bool is_listening_busy(shell::AppHandle& app);

// Completes when no wind-down is in progress or `limit` has passed.
asio::awaitable<void> wait_for_wind_downs(std::shared_ptr<ListeningState> state, runtime::Clock& clock,
                                          runtime::Clock::duration limit);

// The exit's stop: stops with exit and awaits that wind-down, then waits at most 12 s for others.
asio::awaitable<void> stop_listening_with_timeout(std::shared_ptr<ListeningState> state, runtime::Runtime& rt,
                                                  runtime::Clock& clock);

// Sign-out's wait: announces the newest session's end with sign-out when a settle is owed and
// waits for it at most `limit`.
asio::awaitable<void> await_settle_of_newest(std::shared_ptr<ListeningState> state, runtime::Runtime& rt,
                                             SettleReason reason, runtime::Clock& clock,
                                             runtime::Clock::duration limit);

}  // namespace olvarn::listening
