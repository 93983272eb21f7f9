// The overlay session's own record: whether a session runs, the reasons it ends for, and what
// parts above this layer open and end with it. It is the one answer to "is the overlay on?".
//
//   auto state = app.states().try_get<session::OverlaySessionState>();
//   state->open(true);                               // the window entered meeting-overlay mode
//   if (session::overlay_session_on(app)) ...        // listening, cards, saving, screenshots
//   const auto ended = state->take();                // the end: 0 when no session ran
//
// A session is opened by the window's entry into meeting-overlay mode and taken out by
// `end_session` (session/session_life.hpp), whatever the reason; nothing else ends it. The
// desktop side (the session shortcuts) adds its part with `on_open` and `on_end`.
//
// Thread safety: any thread. `on()` reads one atomic; the hooks are copied under a short lock and
// run without it, on the thread that opens or ends the session; they must not block.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <mutex>
#include <string_view>
#include <vector>

#include "shell/ipc.hpp"

namespace olvarn::session {

// Every way a session ends. `signOutRefused` settles the end a sign-out began when the server
// refused it: the user stays in the overlay, in a session of its own.
enum class SessionEnd : std::uint8_t {
  mainMode,
  windowClose,
  exit,
  signOut,
  signOutRefused,
  sessionGone,
  endAndQuit,
  updateInstall,
};

// The reason's word, as the page and the log see it ("main-mode", "window-close", ...).
[[nodiscard]] std::string_view session_end_word(SessionEnd reason);

class OverlaySessionState {
 public:
  using OpenHook = std::function<void(bool assistant)>;
  using EndHook = std::function<void(SessionEnd)>;

  // Opens a session, or keeps the one that runs (the overlay entered again), and runs the open
  // hooks; returns its number, counted from 1.
  std::uint64_t open(bool assistant);
  // Takes the running session out and runs the end hooks; returns its number, or 0 when none
  // ran (a second end, which changes nothing).
  std::uint64_t take(SessionEnd reason);
  // Whether a session runs.
  [[nodiscard]] bool on() const { return running_.load() != 0; }
  // The assistant flag of the session opened last.
  [[nodiscard]] bool assistant() const { return assistant_.load(); }
  // The reason of the last `take` when it ended a session; none before the first end and after
  // a `take` that found none.
  [[nodiscard]] std::optional<SessionEnd> last_end() const;

  void on_open(OpenHook hook);
  void on_end(EndHook hook);

 private:
  std::atomic<std::uint64_t> running_{0};
  std::atomic<std::uint64_t> opened_{0};
  std::atomic<bool> assistant_{false};
  mutable std::mutex mutex_;
  std::optional<SessionEnd> last_end_;
  std::vector<OpenHook> open_hooks_;
  std::vector<EndHook> end_hooks_;
};

// Whether an overlay session runs; false when the state is not registered.
[[nodiscard]] bool overlay_session_on(shell::AppHandle& app);

}  // namespace olvarn::session
