/*
 * Empties the system-audio history under its mutex, dropping chunks and coverage mark together.
 */
#include "listening/supervisor/supervisor.hpp"

namespace olvarn::listening {

void clear_system_audio(SystemAudioHistory& history) {
  std::lock_guard lock(history.mutex);
  history.chunks.clear();
  history.covered_until.reset();
}

}  // namespace olvarn::listening
