// Stopping the card loop and clearing what a session left in the card state, from anywhere that
// holds the application.
//
//   vyrs::stop_vyr_tasks(app);      // a stop begins, the window closes, the program exits
//   vyrs::reset_vyr_session(app);   // back to the main window, a sign-out, an account deletion
//
// Both do nothing when the card state is not registered.
//
// Thread safety: any thread; never blocks (see vyrs_state.hpp).
#pragma once

#include "shell/ipc.hpp"
#include "vyrs/vyrs_state.hpp"

namespace olvarn::vyrs {

inline void stop_vyr_tasks(shell::AppHandle& app) {
  if (auto state = app.states().try_get<VyrsState>()) stop_vyr_tasks(*state);
}

inline void reset_vyr_session(shell::AppHandle& app) {
  if (auto state = app.states().try_get<VyrsState>()) reset_vyr_session(*state);
}

}  // namespace olvarn::vyrs
