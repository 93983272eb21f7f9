// Why a card request failed: the 26 failure kinds, their logged words, the sentence the card shows
// and the class the card loop acts on.
//
//   VyrFailure failure{VyrFailureKind::Http429, 30};          // from the request transport
//   word(failure.kind);        // "http-429"  (logs, metrics)
//   user_text(failure.kind);   // "Olvarn is getting too many requests. Wait a moment and retry."
//   failure_class(failure.kind);  // FailureClass::RateLimited
//   retry_ms(failure);         // 30000 (seconds × 1000, saturating)
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vyrs/orchestrator_types.hpp"
#include "vyrs/records.hpp"

namespace olvarn::vyrs {

enum class VyrFailureKind : std::uint8_t {
  SignedOut,
  Unreachable,
  Http401,
  Http429,
  NotConfigured,
  Http503,
  Http502,
  Http400,
  AgentMissing,
  AnswersUsedUp,   // server limit
  SlowDown,        // server limit
  UpdateRequired,  // server limit
  HttpOther,
  AcceptTimeout,
  DetectTimeout,
  FirstDeltaTimeout,
  IdleTimeout,
  TotalTimeout,
  EndedEarly,
  Transport,
  BadStream,
  AnswerTooLong,
  DetectFailed,   // stream error codes
  AnswerFailed,
  AnswerStopped,
  ServerError,    // a stream error code the client does not know
};
inline constexpr std::size_t kVyrFailureKinds = 26;

// One failed request as the transport reports it.
struct VyrFailure {
  VyrFailureKind kind = VyrFailureKind::Transport;
  std::optional<std::uint64_t> retry_after_secs;  // http-429 and the server limits
  std::uint16_t status = 0;                       // http-other: the reply's status
  friend bool operator==(const VyrFailure&, const VyrFailure&) = default;
};

// "signed-out", "unreachable", "http-401", ... "server-error".
[[nodiscard]] std::string_view word(VyrFailureKind kind);
// The sentence shown on a card that failed this way.
[[nodiscard]] std::string_view user_text(VyrFailureKind kind);
[[nodiscard]] FailureClass failure_class(VyrFailureKind kind);
// The server limit of the three limit kinds; none for the others.
[[nodiscard]] std::optional<LimitReason> limit_of(VyrFailureKind kind);
// The failure kind of a server limit.
[[nodiscard]] VyrFailureKind failure_of(LimitReason reason);
// The class, retry time and limit the card loop acts on.
[[nodiscard]] RequestFailure request_failure(const VyrFailure& failure);
// The retry time in ms (seconds × 1000, the largest u64 on overflow); none without one.
[[nodiscard]] std::optional<std::uint64_t> retry_ms(const VyrFailure& failure);

}  // namespace olvarn::vyrs
