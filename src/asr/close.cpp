/*
 * Judges how a connection or attempt ended and works out when to act next. The classifiers turn a
 * close code, an HTTP status or a provider error into one SttCloseInfo, whose defaults mean an
 * ordinary retry, so branches set only what differs. Its failure class and immediate flag, with
 * the counter from attempts_after_disconnect, are what backoff_delay turns into a wait. The only
 * state changed here is the AssemblyAI reader's count of unauthorized closes, so each refusal must
 * be classified exactly once.
 */
#include "asr/close.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace olvarn::asr {

namespace {

// The AssemblyAI rule for unauthorized refusals: fatal after Begin; before it the first of a run
// is retried once.
SttFailureClass unauthorized_class(ProviderReaderState& reader) {
  auto* assemblyai = std::get_if<AssemblyAiReader>(&reader);
  if (assemblyai == nullptr) return SttFailureClass::Fatal;
  if (assemblyai->began) return SttFailureClass::Fatal;
  // The count stops at its maximum: if it wrapped, it would reach 1 again and a long run of
  // refusals would look like a first one.
  if (assemblyai->unauthorized_closes < std::numeric_limits<std::uint32_t>::max()) ++assemblyai->unauthorized_closes;
  // The count is raised before the test, so the first refusal sees 1 and is retried, and the
  // second sees 2 and is fatal.
  return assemblyai->unauthorized_closes == 1 ? SttFailureClass::Retryable : SttFailureClass::Fatal;
}

}  // namespace

std::string_view reconnect_kind_word(ReconnectKind kind) {
  switch (kind) {
    case ReconnectKind::Immediate:
      return "immediate";
    case ReconnectKind::Normal:
      return "normal";
    case ReconnectKind::RateLimited:
      return "rate_limited";
  }
  return "normal";
}

SttCloseInfo classify_close_frame(SttProvider provider, std::optional<std::uint16_t> code, ProviderReaderState& reader) {
  SttCloseInfo info;
  info.code = code;
  // A connection lost without a close frame keeps the defaults: retryable, with back-off.
  if (!code) {
    info.reason = "connection_lost";
    return info;
  }
  // Soniox close codes are recorded but not interpreted; the numbers below apply to the other
  // provider.
  if (provider == SttProvider::Soniox) {
    info.reason = "closed";
    return info;
  }
  switch (*code) {
    case 1008:
      info.reason = "unauthorized";
      info.failure_class = unauthorized_class(reader);
      break;
    case 1011:
    case 3005:
      info.reason = "server_error";
      break;
    case 3006:
      info.reason = "invalid_message";
      break;
    case 3007:
      info.reason = "audio_rate";
      break;
    case 3008:
      info.reason = "session_expired";
      // The only close code that asks for a reconnect without delay.
      info.immediate = true;
      break;
    case 3009:
      info.reason = "too_many_sessions";
      info.failure_class = SttFailureClass::RateLimited;
      break;
    default:
      info.reason = "closed";
      break;
  }
  return info;
}

SttCloseInfo classify_refused_upgrade(SttProvider provider, std::uint16_t status, ProviderReaderState& reader) {
  SttCloseInfo info;
  // Here the code field carries the HTTP status, not a WebSocket close code.
  info.code = status;
  if (provider == SttProvider::Soniox) {
    info.reason = "handshake";
    info.failure_class = status == 429 ? SttFailureClass::RateLimited : SttFailureClass::Retryable;
    return info;
  }
  if (status == 401 || status == 403) {
    info.reason = "unauthorized";
    info.failure_class = unauthorized_class(reader);
  } else if (status == 429) {
    info.reason = "too_many_sessions";
    info.failure_class = SttFailureClass::RateLimited;
  } else {
    info.reason = "handshake";
  }
  return info;
}

SttCloseInfo close_info_of(const ProviderError& error) {
  SttCloseInfo info;
  // The provider's code is wider than 16 bits. One out of range is left out rather than truncated,
  // since 70000 would otherwise turn into 4464.
  if (error.code && *error.code >= 0 && *error.code <= std::numeric_limits<std::uint16_t>::max()) {
    info.code = static_cast<std::uint16_t>(*error.code);
  }
  info.reason = error.error_type;
  info.immediate = error.immediate;
  info.failure_class = error.failure_class;
  return info;
}

std::string optional_code_text(std::optional<std::uint16_t> code) { return code ? std::to_string(*code) : "none"; }
std::string optional_code_text(std::optional<std::int64_t> code) { return code ? std::to_string(*code) : "none"; }

std::uint32_t next_attempt(std::uint32_t attempts) {
  return attempts == std::numeric_limits<std::uint32_t>::max() ? attempts : attempts + 1;
}

// With attempts at 5, an immediate reconnect keeps 5, a connection that began and lasted at least
// stable_connection restarts at 1, and any other end gives 6.
std::uint32_t attempts_after_disconnect(std::uint32_t attempts, bool immediate, bool began,
                                        runtime::Clock::duration lasted, runtime::Clock::duration stable_connection) {
  std::uint32_t next = attempts;
  if (immediate) {
    // unchanged
  } else if (began && lasted >= stable_connection) {
    next = 1;
  } else {
    next = next_attempt(attempts);
  }
  // The result is at least 1, even for an immediate reconnect from a counter of 0.
  return next == 0 ? 1 : next;
}

Backoff backoff_delay(SttFailureClass failure_class, bool immediate, std::uint32_t attempts,
                      const SttSessionConfig& config, std::uint8_t jitter_byte,
                      std::optional<std::uint64_t> retry_after_secs) {
  // An immediate reconnect skips everything below, including a wait the server asked for.
  if (immediate) return Backoff{runtime::Clock::duration::zero(), ReconnectKind::Immediate};
  const bool limited = failure_class == SttFailureClass::RateLimited;
  const auto base = limited ? config.rate_limited_base : config.reconnect_base;
  const auto cap = limited ? config.rate_limited_cap : config.reconnect_cap;
  // Attempts 0 and 1 both give exponent 0, the plain base. The limit of 16 keeps the shift in
  // range and the factor at 65536 or less.
  const std::uint32_t exponent = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 16);
  const auto factor = static_cast<runtime::Clock::duration::rep>(1) << exponent;
  runtime::Clock::duration delay = cap;
  // Dividing the maximum by the factor tests for overflow without causing it; if the product would
  // not fit, the delay stays at the cap. With a base of 1 s, attempt 4 gives 8 s, or the cap if
  // that is smaller.
  if (base.count() <= std::numeric_limits<runtime::Clock::duration::rep>::max() / factor) delay = std::min(base * factor, cap);
  if (config.reconnect_jitter) {
    // Byte 0 leaves the delay unchanged and 255 multiplies it by 1.2. The factor is applied after
    // the cap, so a capped 30 s can become 36 s at this step.
    const double seconds = std::chrono::duration<double>(delay).count() * (1.0 + jitter_byte / 255.0 * 0.2);
    delay = std::chrono::duration_cast<runtime::Clock::duration>(std::chrono::duration<double>(seconds));
  }
  // The server's wait is merged in after the jitter, so jitter does not stretch it.
  delay = std::chrono::duration_cast<runtime::Clock::duration>(runtime::wait_before_retry(delay, retry_after_secs, cap));
  return Backoff{delay, limited ? ReconnectKind::RateLimited : ReconnectKind::Normal};
}

RotationDeadlines rotation_deadlines(Instant now, std::optional<Instant> lease_ends_at, const SttSessionConfig& config) {
  // Without a lease the hard deadline follows the target by the speech grace; with one, both are
  // counted back from the lease's end.
  if (!lease_ends_at) {
    const auto interval = config.rotation_interval.value_or(std::chrono::seconds(10'200));
    const Instant target = now + interval;
    return RotationDeadlines{target, target + config.rotation_speech_grace};
  }
  // Instants here lie far from the clock's limits, so these subtractions are representable.
  const Instant earliest = now + config.rotation_min_age;
  const Instant lead = *lease_ends_at - config.lease_lead;
  const Instant margin = *lease_ends_at - config.lease_margin;
  // With the header's figures, a lease of 600 s gives a target at 510 s and a hard deadline at 590
  // s. A lease of 60 s puts the lead in the past, so the target becomes the minimum age of 20 s
  // and the hard deadline 50 s. The target stays at or before the hard deadline as long as
  // lease_margin does not exceed lease_lead.
  return RotationDeadlines{std::max(earliest, lead), std::max(margin, earliest)};
}

}  // namespace olvarn::asr
