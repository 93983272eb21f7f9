// The pause, limit and unavailable rules of the card orchestrator: what a request's success or
// failure does to automatic detection, and the texts the status shows for each condition.
//
//   apply_request_failure(state, failed.failure, now);   // error streak, pauses, limits
//   apply_request_success(state, manual);                // streak reset, error pause ended
//
// Thread safety: run inside the orchestrator's step.
#pragma once

#include "vyrs/orchestrator.hpp"

#include <cstdint>
#include <string_view>

namespace olvarn::vyrs {

// The status message of each condition.
[[nodiscard]] std::string_view pause_message(PauseReason reason);
[[nodiscard]] std::string_view unavailable_message(UnavailableReason reason);
[[nodiscard]] std::string_view limit_message(LimitReason reason);

// A request reported Detected, Skipped or Done: the error streak restarts, a pause for errors ends,
// and after a manual request the unavailable reason and the server limit are cleared.
void apply_request_success(VyrOrchestrator& state, bool manual);
// A request failed: its class counts toward the error pause, pauses for a rate limit, sets an
// unavailable reason or a server limit. A session-cap pause is never replaced.
void apply_request_failure(VyrOrchestrator& state, const RequestFailure& failure, std::uint64_t now_ms);

// Whether a server limit holds at `now_ms`; a timed one whose end has passed is cleared.
[[nodiscard]] bool server_limit_holds(VyrOrchestrator& state, std::uint64_t now_ms);
// Lifts a timed pause whose end has passed.
void lift_expired_pause(VyrOrchestrator& state, std::uint64_t now_ms);

}  // namespace olvarn::vyrs
