// The managed state of the listening session. Created empty at start-up: no session, no stop
// winding down, counters zero, no application chosen as capture source.
//
// Thread safety: fields behind `mutex`; hold it only to read or swap values.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace olvarn::listening {

struct ListeningState {
  std::mutex mutex;
  std::uint64_t sessions_started = 0;
  std::uint64_t generation = 0;
  // The application whose audio is captured as "them"; none means all system audio.
  std::optional<std::string> capture_app_id;
};

}  // namespace olvarn::listening
