// Dropping the screenshots kept for chat (a sign-out).
//
//   screenshot::clear_screenshots(*state);
//
// Thread safety: any thread; the state's lock is held only for the change.
#pragma once

#include "screenshot/screenshot_state.hpp"
#include "shell/ipc.hpp"

namespace olvarn::screenshot {

// Moves the generation on, so that a capture that started before the clear drops its result.
inline void clear_screenshots(ScreenshotState& state) {
  std::lock_guard lock(state.mutex);
  state.shots.clear();
  ++state.generation;
}

inline void clear_screenshots(shell::AppHandle& app) {
  if (auto state = app.states().try_get<ScreenshotState>()) clear_screenshots(*state);
}

}  // namespace olvarn::screenshot
