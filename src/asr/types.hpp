// Small value types shared by every part of the speech-to-text client: the channel, the provider,
// failure classes and usage limits, with the words they are written as in logs, metrics and JSON.
//
//   Speaker channel = Speaker::Them;
//   OLVARN_INFO("vyr_lib::asr::session", "STT {}: ...", speaker_word(channel));   // "them"
//   if (error.failure_class == SttFailureClass::RateLimited) ...
//
// Thread safety: plain values and pure functions.
#pragma once

#include "audio/speaker.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace olvarn::asr {

// A reading of the monotonic clock (the runtime's clocks use the same type).
using Instant = std::chrono::steady_clock::time_point;

// The audio channel and side of the conversation: the other side (system or application audio)
// or the user's microphone.
using audio::Speaker;
using audio::speaker_word;

// The streaming provider the Olvarn server chose for a connection.
enum class SttProvider : std::uint8_t { AssemblyAi = 0, Soniox = 1 };

// How a failure should be met: fatal needs the user or the server to change something, retryable
// may succeed later, rate_limited asks for slower retries.
enum class SttFailureClass : std::uint8_t { Fatal = 0, Retryable = 1, RateLimited = 2 };

// A usage limit the server refused more transcription time for (the server's reason codes).
enum class TranscriptionLimit : std::uint8_t { TranscriptionUsedUp = 0, SpendingCapReached = 1 };

// "assemblyai" or "soniox".
[[nodiscard]] std::string_view provider_word(SttProvider provider);
// "fatal", "retryable" or "rate_limited".
[[nodiscard]] std::string_view failure_class_word(SttFailureClass failure_class);
// "transcription-used-up" or "spending-cap-reached".
[[nodiscard]] std::string_view limit_word(TranscriptionLimit limit);

}  // namespace olvarn::asr
