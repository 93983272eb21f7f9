/*
 * Keeps timestamped chunks in arrival order and cuts windows out of them by time. Pushing stores a
 * copy and trims the front against the newest end seen so far; reading converts each chunk's
 * distance from the window start into a sample offset and copies the overlap into a zeroed buffer.
 */
#include "voices/ring.hpp"

#include <algorithm>

namespace olvarn::voices {
namespace {

RingTime chunk_end(const RingChunk& chunk) {
  // 62.5 µs per sample, exact in nanoseconds.
  const auto ns = static_cast<std::int64_t>(chunk.samples.size()) * 62'500;
  return chunk.captured_at + std::chrono::nanoseconds(ns);
}

}  // namespace

std::int64_t samples_in(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  // Adding 1 before negating keeps the most negative count from overflowing.
  const std::uint64_t magnitude = ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1U : static_cast<std::uint64_t>(ns);
  // Whole seconds and the rest apart, so no intermediate overflows 64 bits.
  const std::uint64_t seconds = magnitude / 1'000'000'000U;
  const std::uint64_t rest = magnitude % 1'000'000'000U;
  // Adding half the divisor rounds to nearest: 31,250 ns is exactly half a sample and gives 1, and
  // its negative gives -1.
  const auto count = static_cast<std::int64_t>(seconds * kRingSampleRate +
                                               (rest * kRingSampleRate + 500'000'000U) / 1'000'000'000U);
  return ns < 0 ? -count : count;
}

void VoiceAudioRing::push_chunk(RingTime captured_at, std::span<const std::int16_t> samples) {
  if (samples.empty()) {
    return;
  }
  // The copy is made before locking, so readers do not wait for it.
  RingChunk chunk{captured_at, std::vector<std::int16_t>(samples.begin(), samples.end())};
  const std::lock_guard lock(mutex_);
  RingTime end = chunk_end(chunk);
  // A chunk arriving late must not move the newest end backwards, as ages are measured from it.
  if (last_end_ && *last_end_ > end) {
    end = *last_end_;
  }
  last_end_ = end;
  chunks_.push_back(std::move(chunk));
  while (!chunks_.empty()) {
    const RingTime front_end = chunk_end(chunks_.front());
    const auto behind = front_end > end ? std::chrono::nanoseconds(0) : end - front_end;
    if (behind <= max_age_) {
      break;
    }
    chunks_.pop_front();
  }
}

std::optional<RingWindow> VoiceAudioRing::read_window(RingTime from, RingTime to) const {
  const std::lock_guard lock(mutex_);
  const std::int64_t n = samples_in(to - from);
  // Reversed instants and spans under half a sample round to less than one sample and yield none.
  // A longer window that no chunk covers is still returned, all zeros with copied at 0.
  if (n < 1) {
    return std::nullopt;
  }
  RingWindow window;
  window.samples.assign(static_cast<std::size_t>(n), 0.0F);
  // Overlapping chunks write the same positions; each position counts once towards coverage.
  std::vector<bool> covered(static_cast<std::size_t>(n), false);
  for (const RingChunk& chunk : chunks_) {
    const std::int64_t off = samples_in(chunk.captured_at - from);
    const auto length = static_cast<std::int64_t>(chunk.samples.size());
    if (off >= n || off + length < 1) {
      continue;
    }
    // The offset is negative when the chunk began before the window. With n = 16000, off = -400
    // and 1600 samples, i runs from 400 to 1599 and fills positions 0 to 1199.
    const std::int64_t begin = std::max<std::int64_t>(0, -off);
    const std::int64_t end = std::min(n - off, length);
    for (std::int64_t i = begin; i < end; ++i) {
      const auto pos = static_cast<std::size_t>(off + i);
      window.samples[pos] = static_cast<float>(chunk.samples[static_cast<std::size_t>(i)]) / 32768.0F;
      if (!covered[pos]) {
        covered[pos] = true;
        ++window.copied;
      }
    }
  }
  return window;
}

std::shared_ptr<VoiceAudioRing> new_voice_ring(std::chrono::nanoseconds max_age) {
  return std::make_shared<VoiceAudioRing>(max_age);
}

}  // namespace olvarn::voices
