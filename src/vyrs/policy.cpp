/*
 * Updates the conditions that hold back automatic detection and derives the displayed status from
 * them. The conditions are independent and may hold together; the status picks unavailable over a
 * pause and reports a server limit beside either. No timer ends a timed condition: it stays set
 * until a call with a late enough time clears it.
 */
#include "vyrs/policy.hpp"

namespace olvarn::vyrs {

std::string_view status_message(PauseReason reason) {
  switch (reason) {
    case PauseReason::SessionCap:
      return "Question detection is paused for the rest of this session. Answer still works.";
    case PauseReason::RateLimited:
      return "Olvarn is getting too many requests. Question detection resumes in a moment.";
    case PauseReason::Errors: break;
  }
  return "Question detection is paused because the Olvarn server isn't responding. It resumes in a minute.";
}

std::string_view status_message(UnavailableReason reason) {
  switch (reason) {
    case UnavailableReason::NotConfigured: return user_text(VyrFailureKind::NotConfigured);
    case UnavailableReason::SignedOut: return user_text(VyrFailureKind::Http401);
    case UnavailableReason::AgentMissing: return user_text(VyrFailureKind::AgentMissing);
    case UnavailableReason::UpdateRequired: break;
  }
  return user_text(VyrFailureKind::UpdateRequired);
}

std::string_view status_message(LimitReason reason) { return user_text(failure_of(reason)); }

void pause_for(DetectionConditions& c, PauseReason reason, std::uint64_t length_ms, std::uint64_t now_ms) {
  // This return also guarantees that an existing pause has an end when it is dereferenced below.
  if (c.pause && !c.pause->until) return;  // for the rest of the session
  std::uint64_t until = saturating_add(now_ms, length_ms);
  // With a pause until 70000, a new one of 5000 at 20000 would end at 25000, so 70000 stays,
  // though the reason still changes.
  if (c.pause) until = std::max(until, *c.pause->until);
  c.pause = Pause{until, reason};
}

bool clear_expired_pause(DetectionConditions& c, std::uint64_t now_ms) {
  // The end itself counts as expired, and a pause without an end is never cleared here.
  if (!c.pause || !c.pause->until || now_ms < *c.pause->until) return false;
  c.pause.reset();
  return true;
}

bool clear_expired_limit(DetectionConditions& c, std::uint64_t now_ms) {
  if (!c.limit || !c.limit->until || now_ms < *c.limit->until) return false;
  c.limit.reset();
  return true;
}

// Any success ends an error pause early, but rate-limit and session-cap pauses stay. Only a manual
// success also lifts the unavailable reason and the server limit.
void on_request_success(DetectionConditions& c, bool manual) {
  c.failures_in_a_row = 0;
  if (c.pause && c.pause->reason == PauseReason::Errors) c.pause.reset();
  if (manual) {
    c.unavailable.reset();
    c.limit.reset();
  }
}

void on_mode_change(DetectionConditions& c) {
  if (c.unavailable == UnavailableReason::NotConfigured) c.unavailable.reset();
}

VyrStatus vyr_status(DetectionConditions& c, const StatusContext& context, std::uint64_t now_ms) {
  VyrStatus status;
  status.auto_ = context.mode == DetectionMode::Auto;
  status.detection_mode = context.mode;
  // Returns before the expiry checks, so a stopped session leaves the conditions unchanged.
  if (context.stopped) return status;  // idle
  clear_expired_pause(c, now_ms);
  if (c.unavailable) {
    status.state = VyrStatusState::Unavailable;
    status.reason = std::string(word(*c.unavailable));
    status.message = std::string(status_message(*c.unavailable));
  } else if (c.pause) {
    status.state = VyrStatusState::Paused;
    status.reason = std::string(word(c.pause->reason));
    status.message = std::string(status_message(c.pause->reason));
    // Session time becomes wall-clock time: epoch 1000000 and end 65000 give 1065000. A
    // session-long pause leaves the field empty.
    if (c.pause->until) status.resumes_at_ms = saturating_add(context.epoch_ms, *c.pause->until);
  } else {
    status.state = VyrStatusState::Ready;
  }
  // Kept outside the chain above because a limit does not change the state: a ready status can
  // still carry one.
  clear_expired_limit(c, now_ms);
  if (c.limit) {
    VyrLimit limit{std::string(word(c.limit->kind)), std::string(status_message(c.limit->kind)), false, std::nullopt};
    if (c.limit->until) limit.resumes_at_ms = saturating_add(context.epoch_ms, *c.limit->until);
    status.limit = std::move(limit);
  }
  return status;
}

}  // namespace olvarn::vyrs
