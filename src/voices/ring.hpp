// The last minute of the other side's audio with the capture time of every chunk, so the voice
// task can cut out a finished turn once the transcript says when it was spoken.
//
//   auto ring = voices::new_voice_ring(std::chrono::seconds(60));   // at session start
//   ring->push_chunk(chunk.captured_at, chunk.samples);              // "them" supervisor
//   if (auto w = ring->read_window(from, to)) { ... w->samples, w->copied ... }   // voice task
//
// Thread safety: every call may come from any thread; each holds the ring's mutex for one push or
// one window copy only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace olvarn::voices {

using RingTime = std::chrono::steady_clock::time_point;

inline constexpr std::uint32_t kRingSampleRate = 16000;

// Sample count of a duration at 16 kHz, rounded to nearest with halves away from zero.
[[nodiscard]] std::int64_t samples_in(std::chrono::nanoseconds d);

struct RingChunk {
  RingTime captured_at{};              // instant of the first sample
  std::vector<std::int16_t> samples;   // 16 kHz mono
};

// A window cut from the ring: `samples` has the window's length; gaps stay 0.0.
struct RingWindow {
  std::vector<float> samples;
  std::size_t copied = 0;  // positions of the window that some chunk covered, each counted once
};

class VoiceAudioRing {
 public:
  explicit VoiceAudioRing(std::chrono::nanoseconds max_age) : max_age_(max_age) {}

  // Stores a copy of a chunk and drops chunks ending more than max_age behind the newest end.
  void push_chunk(RingTime captured_at, std::span<const std::int16_t> samples);

  // The audio between two instants, as x / 32768; none when the window holds no sample.
  [[nodiscard]] std::optional<RingWindow> read_window(RingTime from, RingTime to) const;

 private:
  std::chrono::nanoseconds max_age_;
  mutable std::mutex mutex_;
  std::deque<RingChunk> chunks_;
  std::optional<RingTime> last_end_;
};

[[nodiscard]] std::shared_ptr<VoiceAudioRing> new_voice_ring(std::chrono::nanoseconds max_age);

}  // namespace olvarn::voices
