// The managed state of the listening session. Created empty at start-up: no session, no stop
// winding down, counters zero, no application chosen as capture source.
//
// The stop and its wind-down are in session_stop.hpp.
//
// Thread safety: fields behind `mutex`; hold it only to read or swap values. `winding_down` is
// changed only while `mutex` is held, so a reader that holds it sees the session slot and the
// count together.
#pragma once

#include "runtime/watch.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace olvarn::listening {

struct ListeningSession;

struct ListeningState {
  std::mutex mutex;
  std::uint64_t sessions_started = 0;
  std::uint64_t generation = 0;
  // The application whose audio is captured as "them"; none means all system audio.
  std::optional<std::string> capture_app_id;
  // The running session; a stop takes it out.
  std::shared_ptr<ListeningSession> session;
  // The record of the last session, kept after its stop so that a sign-out can still settle it.
  std::shared_ptr<ListeningSession> ended_session;
  // Stops whose wind-down has not finished yet (changed under `mutex`).
  runtime::Watch<std::uint32_t> winding_down{0};
};

}  // namespace olvarn::listening
