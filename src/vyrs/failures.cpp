/*
 * Holds what is known about each failure kind in one table, indexed by the enumerator's value, so
 * the word, the sentence and the class of a kind cannot drift apart. The simple lookups all go
 * through `row`, while two switches translate between failure kinds and server limits.
 * request_failure combines these with the retry time into the value the card loop acts on.
 */
#include "vyrs/failures.hpp"

#include <array>
#include <limits>

namespace olvarn::vyrs {

namespace {

// The views point at string literals, so those handed out by `word` and `user_text` stay valid for
// the whole run.
struct Row {
  std::string_view word;
  std::string_view text;
  FailureClass failure;
};

// These sentences are shared by several rows, and rows with the same sentence can differ in class:
// kProvider serves both http-502 (ServiceDown) and answer-failed (Other).
constexpr std::string_view kStopped = "The vyr stopped before finishing. Ask again to retry.";
constexpr std::string_view kRetry = "Could not get a vyr. Please retry.";
constexpr std::string_view kProvider = "The AI provider could not answer. Please retry.";
constexpr std::string_view kQuestionLate = "Olvarn couldn't read the question in time. Ask again to retry.";

// In the order of VyrFailureKind.
constexpr std::array<Row, kVyrFailureKinds> kRows = {{
    {"signed-out", "Sign in to get vyrs.", FailureClass::SignedOut},
    {"unreachable", "Cannot reach the Olvarn server. Check that it is running and retry.", FailureClass::Unreachable},
    {"http-401", "Your session expired. Sign in again to get vyrs.", FailureClass::SignedOut},
    {"http-429", "Olvarn is getting too many requests. Wait a moment and retry.", FailureClass::RateLimited},
    {"not-configured",
     "Vyrs aren't set up on the Olvarn server. Check VYR_DETECT_MODEL, DEEPSEEK_API_KEY and AGENTS_MODEL, then "
     "restart the servers.",
     FailureClass::NotConfigured},
    {"http-503", "Olvarn's AI service isn't running. Start it and retry.", FailureClass::ServiceDown},
    {"http-502", kProvider, FailureClass::ServiceDown},
    {"http-400", kRetry, FailureClass::Other},
    {"agent-missing",
     "This session's agent no longer exists. Automatic answers are paused. End the session and start again with "
     "another agent.",
     FailureClass::AgentMissing},
    {"answers-used-up", "Your free AI answers are used up. Olvarn keeps showing questions from the call.",
     FailureClass::Refused},
    {"slow-down", "Answers are slowed down for a moment. Olvarn shows questions until then.", FailureClass::Refused},
    {"update-required", "Update Olvarn to keep using this.", FailureClass::Refused},
    {"http-other", kRetry, FailureClass::Other},
    {"accept-timeout", "The Olvarn server took too long to respond. Please retry.", FailureClass::Unreachable},
    {"detect-timeout", kQuestionLate, FailureClass::Stream},
    {"first-delta-timeout", "The answer took too long to start. Ask again to retry.", FailureClass::Stream},
    {"idle-timeout", kStopped, FailureClass::Stream},
    {"total-timeout", kStopped, FailureClass::Stream},
    {"ended-early", kStopped, FailureClass::Stream},
    {"transport", kStopped, FailureClass::Stream},
    {"bad-stream", kStopped, FailureClass::Stream},
    {"answer-too-long", "The answer ran too long, so Olvarn stopped it. Ask a follow-up for more.",
     FailureClass::Other},
    {"detect-failed", kQuestionLate, FailureClass::ServiceDown},
    {"answer-failed", kProvider, FailureClass::Other},
    {"answer-stopped", kStopped, FailureClass::Other},
    {"server-error", kStopped, FailureClass::Other},
}};

// Row order must follow the enum, as a swapped pair would still compile. The modulo keeps a value
// outside the enum within the array: 26 wraps to row 0, "signed-out".
const Row& row(VyrFailureKind kind) { return kRows[static_cast<std::size_t>(kind) % kRows.size()]; }

}  // namespace

std::string_view word(VyrFailureKind kind) { return row(kind).word; }
std::string_view user_text(VyrFailureKind kind) { return row(kind).text; }
FailureClass failure_class(VyrFailureKind kind) { return row(kind).failure; }

// Inverse of failure_of for the three limit kinds; a new limit needs a case in both.
std::optional<LimitReason> limit_of(VyrFailureKind kind) {
  switch (kind) {
    case VyrFailureKind::AnswersUsedUp: return LimitReason::AnswersUsedUp;
    case VyrFailureKind::SlowDown: return LimitReason::SlowDown;
    case VyrFailureKind::UpdateRequired: return LimitReason::UpdateRequired;
    default: return std::nullopt;
  }
}

VyrFailureKind failure_of(LimitReason reason) {
  switch (reason) {
    case LimitReason::AnswersUsedUp: return VyrFailureKind::AnswersUsedUp;
    case LimitReason::SlowDown: return VyrFailureKind::SlowDown;
    case LimitReason::UpdateRequired: break;
  }
  // Also the answer for a value outside the enum, so each path returns a kind.
  return VyrFailureKind::UpdateRequired;
}

RequestFailure request_failure(const VyrFailure& failure) {
  RequestFailure out;
  out.kind = failure_class(failure.kind);
  // Other classes leave retry_ms at its default even if the failure carries a time, as an http-503
  // with 30 seconds would.
  if (out.kind == FailureClass::RateLimited || out.kind == FailureClass::Refused) out.retry_ms = retry_ms(failure);
  // `limit` has no empty state here, so kinds without a limit get AnswersUsedUp as a filler value.
  // It means something only when the class is Refused, which the table gives to exactly the three
  // limit kinds.
  out.limit = limit_of(failure.kind).value_or(LimitReason::AnswersUsedUp);
  return out;
}

std::optional<std::uint64_t> retry_ms(const VyrFailure& failure) {
  // No time given differs from a time of 0, which yields 0 ms.
  if (!failure.retry_after_secs) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t secs = *failure.retry_after_secs;
  // Dividing the maximum first tests for overflow without causing it: 18446744073709551 seconds
  // still multiply, one more saturates.
  return secs > kMax / 1000 ? kMax : secs * 1000;
}

}  // namespace olvarn::vyrs
