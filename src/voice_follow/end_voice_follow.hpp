// Ending voice follow when the window closes, the program exits or the user signs out.
//
//   voice_follow::end_voice_follow(*state);
//
// Thread safety: any thread; the state's lock is held only to move the counter on and take the
// flag, which is set after the lock is released.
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

inline void end_voice_follow(shell::AppHandle& app) {
  if (auto state = app.states().try_get<VoiceFollowState>()) end_voice_follow(*state);
}

}  // namespace olvarn::voice_follow
