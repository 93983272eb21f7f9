// Ending voice follow when the window leaves the overlay, the main window closes, the program
// exits or the user signs out.
//
//   voice_follow::end_voice_follow(app);
//
// Thread safety: any thread; never waits. The state's lock is held only to move the counter on
// and take the flag, which is set after the lock is released.
#pragma once

#include "shell/ipc.hpp"
#include "voice_follow/voice_follow_state.hpp"

namespace olvarn::voice_follow {

// Moves the stop counter on (a start still under way gives up) and sets the running capture's stop
// flag, so that its capture thread ends. Never blocks.
inline void end_voice_follow(VoiceFollowState& state) {
  std::shared_ptr<std::atomic<bool>> flag;
  {
    std::lock_guard lock(state.mutex);
    ++state.stop_count;
    flag = std::move(state.stop_flag);
    state.stop_flag.reset();
  }
  if (flag) flag->store(true);
}

// The same on the application's state, then the rest of the stop (the capture handle, the level
// task, the last event and the log line) as a detached task. Nothing without the state.
void end_voice_follow(shell::AppHandle& app);

}  // namespace olvarn::voice_follow
