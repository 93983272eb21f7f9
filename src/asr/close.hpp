// How the speech-to-text session judges the end of a connection or a failed attempt: the close
// record every failure becomes, the classification of close frames and refused upgrades, the
// reconnect back-off and its attempt counter, and the rotation deadlines of a new connection.
//
//   SttCloseInfo info = classify_close_frame(SttProvider::AssemblyAi, 3008, reader);
//   auto delay = backoff_delay(info.failure_class, attempts, config, jitter_byte);
//
// Thread safety: pure functions (the reader state passed in belongs to the calling session).
#pragma once

#include "asr/recognition.hpp"
#include "asr/session.hpp"
#include "asr/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace olvarn::asr {

struct SttCloseInfo {
  std::optional<std::uint16_t> code;  // close code, or the status of a refused upgrade
  std::string reason;                 // a close-kind word, or the provider's error word
  bool immediate = false;             // reconnect without delay
  SttFailureClass failure_class = SttFailureClass::Retryable;
  std::optional<std::uint64_t> retry_after_secs{};  // the server's asked wait, for a refused token
};

enum class ReconnectKind : std::uint8_t { Immediate, Normal, RateLimited };
// "immediate", "normal" or "rate_limited".
[[nodiscard]] std::string_view reconnect_kind_word(ReconnectKind kind);

// A close frame on a connection of this provider. For AssemblyAI's 1008 (unauthorized) the reader's
// count of unauthorized closes before Begin decides: the first is retried, later ones are fatal,
// and one after Begin is fatal at once.
[[nodiscard]] SttCloseInfo classify_close_frame(SttProvider provider, std::optional<std::uint16_t> code,
                                                ProviderReaderState& reader);
// An upgrade the provider refused with an HTTP status (the reader was reset for the attempt).
[[nodiscard]] SttCloseInfo classify_refused_upgrade(SttProvider provider, std::uint16_t status,
                                                    ProviderReaderState& reader);
// A provider error event.
[[nodiscard]] SttCloseInfo close_info_of(const ProviderError& error);
// "none" or the number: how a close code is written in log lines.
[[nodiscard]] std::string optional_code_text(std::optional<std::uint16_t> code);
[[nodiscard]] std::string optional_code_text(std::optional<std::int64_t> code);

// The attempt counter increased by one, staying at its largest value.
[[nodiscard]] std::uint32_t next_attempt(std::uint32_t attempts);
// The counter after a connection that ended with a retryable close (before its back-off).
[[nodiscard]] std::uint32_t attempts_after_disconnect(std::uint32_t attempts, bool immediate, bool began,
                                                      runtime::Clock::duration lasted,
                                                      runtime::Clock::duration stable_connection);

struct Backoff {
  runtime::Clock::duration delay{};
  ReconnectKind kind = ReconnectKind::Normal;
};
// The wait before the next attempt: base × 2^(attempts − 1) up to the class's cap, then the jitter
// factor 1 + r/255 × 0.2 when jitter is on; zero for an immediate reconnect. A wait the server
// asked for (`retry_after_secs`) lengthens it up to the class's cap, never shortens it.
[[nodiscard]] Backoff backoff_delay(SttFailureClass failure_class, bool immediate, std::uint32_t attempts,
                                    const SttSessionConfig& config, std::uint8_t jitter_byte,
                                    std::optional<std::uint64_t> retry_after_secs = std::nullopt);

struct RotationDeadlines {
  Instant target;  // earliest time to prepare and switch
  Instant hard;    // rotate whatever the preparation's state
};
// The deadlines of a connection opened at `now`. With a lease: target = max(now + 20 s, lease end
// − 90 s), hard = lease end − 10 s, but never earlier than now + 20 s, so a lease of ten seconds or
// less cannot make every new connection rotate at once. Without a lease: target = now + 10200 s
// (or the configured interval), hard = target + 60 s.
[[nodiscard]] RotationDeadlines rotation_deadlines(Instant now, std::optional<Instant> lease_ends_at,
                                                   const SttSessionConfig& config);

}  // namespace olvarn::asr
