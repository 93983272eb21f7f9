#include "vyrs/policy.hpp"

#include <algorithm>
#include <limits>

namespace olvarn::vyrs {

namespace {

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t clamp_ms(std::optional<std::uint64_t> retry, std::uint64_t fallback, std::uint64_t low,
                       std::uint64_t high) {
  return std::clamp(retry.value_or(fallback), low, std::max(low, high));
}

void pause_for(VyrOrchestrator& state, PauseReason reason, std::uint64_t length_ms, std::uint64_t now_ms) {
  if (state.pause && state.pause->reason == PauseReason::SessionCap) return;
  std::uint64_t end = add(now_ms, length_ms);
  if (state.pause && state.pause->until_ms) end = std::max(end, *state.pause->until_ms);
  state.pause = Pause{end, reason};
}

}  // namespace

std::string_view pause_message(PauseReason reason) {
  switch (reason) {
    case PauseReason::SessionCap:
      return "Question detection is paused for the rest of this session. Answer still works.";
    case PauseReason::RateLimited:
      return "Olvarn is getting too many requests. Question detection resumes in a moment.";
    case PauseReason::Errors:
      break;
  }
  return "Question detection is paused because the Olvarn server isn't responding. It resumes in a minute.";
}

std::string_view unavailable_message(UnavailableReason reason) {
  switch (reason) {
    case UnavailableReason::NotConfigured:
      return "Vyrs aren't set up on the Olvarn server. Check VYR_DETECT_MODEL, DEEPSEEK_API_KEY and AGENTS_MODEL, "
             "then restart the servers.";
    case UnavailableReason::SignedOut:
      return "Your session expired. Sign in again to get vyrs.";
    case UnavailableReason::AgentMissing:
      return "This session's agent no longer exists. Automatic answers are paused. End the session and start "
             "again with another agent.";
    case UnavailableReason::UpdateRequired:
      break;
  }
  return "Update Olvarn to keep using this.";
}

std::string_view limit_message(LimitReason reason) {
  switch (reason) {
    case LimitReason::AnswersUsedUp:
      return "Your free AI answers are used up. Olvarn keeps showing questions from the call.";
    case LimitReason::SlowDown:
      return "Answers are slowed down for a moment. Olvarn shows questions until then.";
    case LimitReason::UpdateRequired:
      break;
  }
  return "Update Olvarn to keep using this.";
}

void apply_request_success(VyrOrchestrator& state, bool manual) {
  state.failures_in_a_row = 0;
  if (state.pause && state.pause->reason == PauseReason::Errors) state.pause.reset();
  if (manual) {
    state.unavailable.reset();
    state.limit.reset();
  }
}

void apply_request_failure(VyrOrchestrator& state, const RequestFailure& failure, std::uint64_t now_ms) {
  const VyrConfig& c = state.config;
  switch (failure.kind) {
    case FailureClass::Unreachable:
    case FailureClass::ServiceDown:
    case FailureClass::Stream:
      ++state.failures_in_a_row;
      if (state.failures_in_a_row >= c.error_streak) {
        state.failures_in_a_row = 0;
        pause_for(state, PauseReason::Errors, c.error_pause_ms, now_ms);
      }
      return;
    case FailureClass::RateLimited:
      pause_for(state, PauseReason::RateLimited,
                clamp_ms(failure.retry_ms, c.rate_limit_default_ms, c.rate_limit_min_ms, c.rate_limit_max_ms), now_ms);
      return;
    case FailureClass::NotConfigured:
      state.unavailable = UnavailableReason::NotConfigured;
      return;
    case FailureClass::SignedOut:
      state.unavailable = UnavailableReason::SignedOut;
      return;
    case FailureClass::AgentMissing:
      state.unavailable = UnavailableReason::AgentMissing;
      return;
    case FailureClass::Refused:
      state.failures_in_a_row = 0;
      switch (failure.limit) {
        case LimitReason::AnswersUsedUp:
          state.limit = ServerLimit{LimitReason::AnswersUsedUp, std::nullopt};
          return;
        case LimitReason::SlowDown:
          state.limit = ServerLimit{
              LimitReason::SlowDown,
              add(now_ms, clamp_ms(failure.retry_ms, c.slow_down_default_ms, c.slow_down_min_ms, c.slow_down_max_ms))};
          return;
        case LimitReason::UpdateRequired:
          state.unavailable = UnavailableReason::UpdateRequired;
          return;
      }
      return;
    case FailureClass::Other:
      state.failures_in_a_row = 0;
      return;
  }
}

bool server_limit_holds(VyrOrchestrator& state, std::uint64_t now_ms) {
  if (state.limit && state.limit->until_ms && now_ms >= *state.limit->until_ms) state.limit.reset();
  return state.limit.has_value();
}

void lift_expired_pause(VyrOrchestrator& state, std::uint64_t now_ms) {
  if (state.pause && state.pause->until_ms && now_ms >= *state.pause->until_ms) state.pause.reset();
}

VyrStatus vyr_status(VyrOrchestrator& state, std::uint64_t now_ms) {
  VyrStatus status;
  status.auto_ = state.detection_mode == DetectionMode::Auto;
  status.detection_mode = state.detection_mode;
  if (state.stopped) {
    status.state = VyrStatusState::Idle;
    return status;
  }
  lift_expired_pause(state, now_ms);
  if (state.unavailable) {
    status.state = VyrStatusState::Unavailable;
    status.reason = std::string(word(*state.unavailable));
    status.message = std::string(unavailable_message(*state.unavailable));
  } else if (state.pause) {
    status.state = VyrStatusState::Paused;
    status.reason = std::string(word(state.pause->reason));
    status.message = std::string(pause_message(state.pause->reason));
    if (state.pause->until_ms) status.resumes_at_ms = add(state.epoch_ms, *state.pause->until_ms);
  } else {
    status.state = VyrStatusState::Ready;
  }
  if (server_limit_holds(state, now_ms)) {
    VyrLimit limit;
    limit.reason = std::string(word(state.limit->kind));
    limit.message = std::string(limit_message(state.limit->kind));
    limit.answers = false;
    if (state.limit->until_ms) limit.resumes_at_ms = add(state.epoch_ms, *state.limit->until_ms);
    status.limit = std::move(limit);
  }
  return status;
}

}  // namespace olvarn::vyrs
