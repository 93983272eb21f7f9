// Stopping the card loop and clearing what a session left in the card state.
//
//   vyrs::stop_vyr_tasks(*state);      // the window closes, the program exits, a session ends
//   vyrs::reset_vyr_session(*state);   // a sign-out
//
// Thread safety: any thread; the state's lock is held only to read or swap values.
#pragma once

#include "shell/ipc.hpp"
#include "vyrs/vyrs_state.hpp"

namespace olvarn::vyrs {

// Tells a running card loop to stop; nothing when none runs. Never blocks.
inline void stop_vyr_tasks(VyrsState& state) {
  std::lock_guard lock(state.mutex);
  if (state.loop_running) state.stop_requested.store(true);
}

inline void stop_vyr_tasks(shell::AppHandle& app) {
  if (auto state = app.states().try_get<VyrsState>()) stop_vyr_tasks(*state);
}

// Drops what belonged to the ended session: its detection-mode override. Never blocks.
inline void reset_vyr_session(VyrsState& state) {
  std::lock_guard lock(state.mutex);
  state.session_override.reset();
}

inline void reset_vyr_session(shell::AppHandle& app) {
  if (auto state = app.states().try_get<VyrsState>()) reset_vyr_session(*state);
}

}  // namespace olvarn::vyrs
