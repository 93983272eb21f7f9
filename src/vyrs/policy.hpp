// The pause, limit and unavailable rules of automatic question detection, and the loop status
// they give.
//
//   DetectionConditions conditions;                         // held by the card orchestrator
//   on_request_failure(conditions, config, request_failure, now);   // RequestFailure of the update
//   on_request_success(conditions, /*manual=*/false);        // detected, skipped or done
//   VyrStatus status = vyr_status(conditions, {stopped, mode, epoch_ms}, now);
//
// `config` is any record with the orchestrator's settings of these names: error_streak (u32),
// error_pause_ms, rate_limit_min_ms, rate_limit_max_ms, rate_limit_default_ms, slow_down_min_ms,
// slow_down_max_ms, slow_down_default_ms (u64 ms). Times are on the card session clock (ms since
// the card loop started); the epoch turns them into wall-clock ms for the status. Sums saturate.
//
// Thread safety: plain values and pure functions; the state belongs to the card loop.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "vyrs/failures.hpp"
#include "vyrs/orchestrator_types.hpp"
#include "vyrs/records.hpp"

namespace olvarn::vyrs {

// The status message of each condition.
[[nodiscard]] std::string_view status_message(PauseReason reason);
[[nodiscard]] std::string_view status_message(UnavailableReason reason);
[[nodiscard]] std::string_view status_message(LimitReason reason);

struct Pause {
  std::optional<std::uint64_t> until;  // none: for the rest of the session
  PauseReason reason = PauseReason::SessionCap;
  friend bool operator==(const Pause&, const Pause&) = default;
};

struct ServerLimit {
  std::optional<std::uint64_t> until;  // none: without end
  LimitReason kind = LimitReason::AnswersUsedUp;
  friend bool operator==(const ServerLimit&, const ServerLimit&) = default;
};

// What stands in the way of automatic requests during one session; all empty at its start.
struct DetectionConditions {
  std::uint32_t failures_in_a_row = 0;  // unreachable, service-down and stream failures in a row
  std::optional<Pause> pause;
  std::optional<ServerLimit> limit;
  std::optional<UnavailableReason> unavailable;
  friend bool operator==(const DetectionConditions&, const DetectionConditions&) = default;
};

// What the status needs besides the conditions.
struct StatusContext {
  bool stopped = false;
  DetectionMode mode = DetectionMode::Assist;
  std::uint64_t epoch_ms = 0;  // wall-clock ms at the card loop's start
};

[[nodiscard]] inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Starts or extends a timed pause: a pause for the rest of the session stays; a running timed
// pause keeps the later end; the reason becomes the new one.
void pause_for(DetectionConditions& conditions, PauseReason reason, std::uint64_t length_ms, std::uint64_t now_ms);
// The pause for the rest of the session that a session cap sets.
inline void pause_for_session(DetectionConditions& conditions) {
  conditions.pause = Pause{std::nullopt, PauseReason::SessionCap};
}
// Clears a timed pause whose end has come; true when it did.
bool clear_expired_pause(DetectionConditions& conditions, std::uint64_t now_ms);
// Clears a timed server limit whose end has come; true when it did.
bool clear_expired_limit(DetectionConditions& conditions, std::uint64_t now_ms);

// The reaction to a failed request of the given class.
template <class Config>
void on_request_failure(DetectionConditions& c, const Config& config, FailureClass failure,
                        std::optional<std::uint64_t> retry_ms, std::optional<LimitReason> limit, std::uint64_t now_ms) {
  switch (failure) {
    case FailureClass::Unreachable:
    case FailureClass::ServiceDown:
    case FailureClass::Stream:
      if (++c.failures_in_a_row >= config.error_streak) {
        c.failures_in_a_row = 0;
        pause_for(c, PauseReason::Errors, config.error_pause_ms, now_ms);
      }
      return;
    case FailureClass::RateLimited:
      pause_for(c, PauseReason::RateLimited,
                std::clamp<std::uint64_t>(retry_ms.value_or(config.rate_limit_default_ms), config.rate_limit_min_ms,
                                          config.rate_limit_max_ms),
                now_ms);
      return;
    case FailureClass::NotConfigured: c.unavailable = UnavailableReason::NotConfigured; return;
    case FailureClass::SignedOut: c.unavailable = UnavailableReason::SignedOut; return;
    case FailureClass::AgentMissing: c.unavailable = UnavailableReason::AgentMissing; return;
    case FailureClass::Refused:
      c.failures_in_a_row = 0;
      switch (limit.value_or(LimitReason::UpdateRequired)) {
        case LimitReason::AnswersUsedUp: c.limit = ServerLimit{std::nullopt, LimitReason::AnswersUsedUp}; break;
        case LimitReason::SlowDown:
          c.limit = ServerLimit{
              saturating_add(now_ms, std::clamp<std::uint64_t>(retry_ms.value_or(config.slow_down_default_ms),
                                                               config.slow_down_min_ms, config.slow_down_max_ms)),
              LimitReason::SlowDown};
          break;
        case LimitReason::UpdateRequired: c.unavailable = UnavailableReason::UpdateRequired; break;
      }
      return;
    case FailureClass::Other: c.failures_in_a_row = 0; return;
  }
}

template <class Config>
void on_request_failure(DetectionConditions& c, const Config& config, const RequestFailure& failure,
                        std::uint64_t now_ms) {
  on_request_failure(c, config, failure.kind, failure.retry_ms, failure.limit, now_ms);
}

// The request in flight reported detected, skipped or done.
void on_request_success(DetectionConditions& conditions, bool manual);
// The detection mode changed to another one.
void on_mode_change(DetectionConditions& conditions);
// The user asked to look at the usage limits again.
inline void on_refresh_limits(DetectionConditions& conditions) { conditions.limit.reset(); }

// The status the web view shows; clears an expired pause or limit on the way.
[[nodiscard]] VyrStatus vyr_status(DetectionConditions& conditions, const StatusContext& context, std::uint64_t now_ms);

}  // namespace olvarn::vyrs
