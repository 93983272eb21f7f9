// Stopping a listening session, and the questions the rest of the program asks about it: is a
// session running or still winding down, has its end been settled.
//
//   listening::end_listening_session(app, StopReason::window);         // returns at once
//   if (listening::is_listening_busy(*state)) ...                        // running or winding down
//   co_await listening::stop_listening_with_timeout(state, rt, clock);   // the exit's bounded stop
//
// A stop takes the session out of `ListeningState`, writes the stop reason into the session's end
// watch (its channel supervisors and the card task end on it) and hands the session to its
// wind-down, which waits for the channel tasks (9 s, 3 s when the program exits), aborts those
// still running and ends with "Listening: stopped". From the moment a stop takes the session until
// its wind-down has finished, the state counts a stop winding down.
//
// When a speech-to-text token was issued since the last settle notice, the end of the session is
// announced to the server through the session's settle hook (a background task counted in the
// session's pending work, so that a sign-out can wait for it while its token still exists).
//
// Thread safety: every function may be called from any thread; each holds the state's lock only
// to take or read a value. The awaitables run on the caller's executor and time themselves on the
// clock they are given, which must outlive them.
#pragma once

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "listening/listening_state.hpp"

namespace olvarn::shell {
class AppHandle;
}

namespace olvarn::listening {

namespace asio = boost::asio;

// Why a session stops; shown as the listening status's stopReason.
enum class StopReason : std::uint8_t { user, window, exit, signOut, replay };

// Why a session's speech-to-text usage is settled with the server.
enum class SettleReason : std::uint8_t { pause = 0, limit = 1, end = 2, signOut = 3, exit = 4 };

// "user", "window", "exit", "signOut", "replay".
[[nodiscard]] std::string_view stop_reason_word(StopReason reason);
// The settle reason a stop announces: sign-out for signOut, exit for exit, end otherwise.
[[nodiscard]] SettleReason settle_reason_for(StopReason reason);

// The wind-down's wait for the channel tasks.
inline constexpr std::chrono::seconds kChannelStopLimit{9};
inline constexpr std::chrono::seconds kChannelExitLimit{3};
// How long the exit's stop waits for a wind-down that is still running.
inline constexpr std::chrono::seconds kWindDownWaitLimit{12};

// A count of unfinished work with a wait for zero. Any thread.
class WorkCount {
 public:
  void add() { change(+1); }
  void done() { change(-1); }
  [[nodiscard]] std::uint32_t value() const { return watch_.get(); }
  // Completes when the count is zero (at once when it is).
  asio::awaitable<void> zero();

 private:
  void change(int delta);
  std::mutex mutex_;
  runtime::Watch<std::uint32_t> watch_{0};
};

// Announces a session's end to the server for one settle reason; run as a background task.
using SettleHook = std::function<asio::awaitable<void>(SettleReason)>;

// One listening session, as its stop sees it.
struct ListeningSession {
  // None while the session runs; the stop reason once it has been stopped.
  runtime::Watch<std::optional<StopReason>> end{std::nullopt};
  // The per-channel tasks ("them" first, then "you"); set before the session is installed.
  std::vector<runtime::TaskHandle> channel_tasks;
  // Set after every speech-to-text token issued for the session; cleared when the end is announced.
  std::atomic<bool> token_issued{false};
  SettleHook settle;  // empty: nothing is ever settled
  // The wind-down and the settle notices still running.
  WorkCount pending;
};

// Makes `session` the running session (and the last session). Never fails.
void install_listening_session(ListeningState& state, std::shared_ptr<ListeningSession> session);

// Takes the running session out, marks a stop winding down, writes `reason` into the session's
// end watch and announces the end (`settle_reason_for`). Returns the session, which the caller must
// hand to `wind_down_listening`, or null when none ran. Never blocks.
[[nodiscard]] std::shared_ptr<ListeningSession> begin_stop_listening(ListeningState& state, runtime::Runtime& rt,
                                                                     StopReason reason);

// Waits for the session's channel tasks (kChannelExitLimit for `exit`, else kChannelStopLimit),
// aborts those still running, then ends the stop's count in the state. Never fails.
asio::awaitable<void> wind_down_listening(std::shared_ptr<ListeningState> state,
                                          std::shared_ptr<ListeningSession> session, StopReason reason,
                                          runtime::Clock& clock);

// Stops the running session, if any, and starts its wind-down as a detached task. Returns at once.
void end_listening_session(const std::shared_ptr<ListeningState>& state, runtime::Runtime& rt, StopReason reason,
                           runtime::Clock& clock = runtime::system_clock());
// The same for the application's state; nothing when it is not registered.
void end_listening_session(shell::AppHandle& app, StopReason reason, runtime::Clock& clock = runtime::system_clock());

// True while a session runs or a stop is still winding down. Never blocks.
[[nodiscard]] bool is_listening_busy(ListeningState& state);
[[nodiscard]] bool is_listening_busy(shell::AppHandle& app);

// The exit's stop: stops the running session with `exit` and awaits its wind-down; then, while a
// stop is still winding down, waits for it at most kWindDownWaitLimit. Never fails.
asio::awaitable<void> stop_listening_with_timeout(std::shared_ptr<ListeningState> state, runtime::Runtime& rt,
                                                  runtime::Clock& clock);

// When a token was issued since the last announcement: clears the mark and runs the settle hook
// with `reason` as a background task counted in the session's pending work. Never blocks.
void announce_session_end(runtime::Runtime& rt, const std::shared_ptr<ListeningSession>& session,
                          SettleReason reason);

// Waits until the session's pending work is done or `limit` has passed. Never fails.
asio::awaitable<void> wait_for_session_end(std::shared_ptr<ListeningSession> session, runtime::Clock& clock,
                                           runtime::Clock::duration limit);

}  // namespace olvarn::listening
