/*
 * Buffers captured samples, cuts them into fixed-size frames and decides when something should be
 * sent. Samples enter through push_samples with a capture time, and frames leave through
 * next_frame, which puts frames waiting to be resent ahead of new audio. A sent frame comes back
 * through remember_sent, and after a reconnect requeue_unprocessed_frames returns those the
 * provider has not confirmed. Positions count samples over the whole stream, so dropping audio
 * does not disturb the times of what follows. The pacing functions at the end keep no state.
 */
#include "asr/framing.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

namespace olvarn::asr {

AudioFrame silence_frame() { return AudioFrame{std::vector<std::int16_t>(kFrameSamples, 0), std::nullopt}; }

std::string frame_bytes(const AudioFrame& frame) {
  std::string bytes(frame.samples.size() * 2, '\0');
  std::size_t at = 0;
  for (const std::int16_t sample : frame.samples) {
    // Going through unsigned fixes the byte order as low byte first on any host: -2 is 0xFFFE and
    // is written as FE FF.
    const auto bits = static_cast<std::uint16_t>(sample);
    bytes[at++] = static_cast<char>(bits & 0xFFu);
    bytes[at++] = static_cast<char>(bits >> 8);
  }
  return bytes;
}

// ---- SttAudioBuffer ----

SttAudioBuffer::SttAudioBuffer() { samples_.reserve(kBufferCapacitySamples + kFrameSamples); }

void SttAudioBuffer::push_samples(std::span<const std::int16_t> samples, Instant captured_at) {
  if (samples.empty()) return;
  // Taken before the insert, so the index is that of the first new sample. With next_index_ at 800
  // and 400 samples buffered, it is 1200.
  anchors_.push_back(Anchor{next_index_ + buffered_samples(), captured_at});
  compact();
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  bound();
}

// Frames to resend share the capacity and go first, because they are older than the buffered
// samples. Once none are left, a single cut removes the whole excess.
void SttAudioBuffer::bound() {
  while (buffered_samples() + kFrameSamples * resend_.size() > kBufferCapacitySamples) {
    if (!resend_.empty()) {
      dropped_samples_ += resend_.front().samples.size();
      resend_.pop_front();
      continue;
    }
    const std::size_t excess = buffered_samples() - kBufferCapacitySamples;
    drop_front_samples(excess);
    dropped_samples_ += excess;
  }
}

// Anchors are dropped only when the next one already covers the new front, so the front sample
// keeps the anchor its time is derived from.
void SttAudioBuffer::drop_front_samples(std::size_t n) {
  assert(n <= buffered_samples());
  head_ += n;
  next_index_ += n;
  while (anchors_.size() >= 2 && anchors_[1].index <= next_index_) anchors_.pop_front();
  compact();
}

void SttAudioBuffer::compact() {
  // Move the live samples to the front once the dead prefix is large, so the vector stays near
  // its reserved size without shifting on every frame.
  if (head_ == 0) return;
  if (head_ == samples_.size()) {
    samples_.clear();
    head_ = 0;
    return;
  }
  // Erasing shifts all live samples, so it waits until the dead prefix is a quarter of the
  // capacity or half of the vector.
  if (head_ >= kBufferCapacitySamples / 4 || head_ * 2 >= samples_.size()) {
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

AudioFrame SttAudioBuffer::take_audio_frame(std::size_t n) {
  assert(n <= buffered_samples() && "taking more samples than are buffered");
  AudioFrame frame;
  const Anchor* use = nullptr;
  for (const Anchor& anchor : anchors_) {
    if (anchor.index > next_index_) break;
    use = &anchor;
  }
  if (use != nullptr) {
    // Multiplying before dividing keeps the fraction of a second: 800 samples past the anchor at
    // 16000 per second give 50000 microseconds.
    const std::uint64_t diff = next_index_ - use->index;
    const auto micros = static_cast<std::int64_t>(diff * 1'000'000 / kSampleRate);
    frame.captured_at = use->at + std::chrono::microseconds(micros);
  }
  const auto first = samples_.begin() + static_cast<std::ptrdiff_t>(head_);
  // The samples must be copied before the drop, which may compact the vector and invalidate first.
  frame.samples.assign(first, first + static_cast<std::ptrdiff_t>(n));
  drop_front_samples(n);
  return frame;
}

std::optional<AudioFrame> SttAudioBuffer::next_frame() {
  if (!resend_.empty()) {
    AudioFrame frame = std::move(resend_.front());
    resend_.pop_front();
    return frame;
  }
  if (buffered_samples() >= kFrameSamples) return take_audio_frame(kFrameSamples);
  return std::nullopt;
}

std::optional<AudioFrame> SttAudioBuffer::take_padded_partial() {
  const std::size_t n = buffered_samples();
  if (n == 0 || n >= kFrameSamples || !resend_.empty()) return std::nullopt;
  AudioFrame frame = take_audio_frame(n);
  // Only the samples are padded. The capture time is still that of the first real sample, so the
  // frame can be resent like a full one.
  frame.samples.resize(kFrameSamples, 0);
  return frame;
}

// Does not add to dropped_samples_; the flush counts these frames in its own report.
bool SttAudioBuffer::discard_oldest_frame() {
  if (!resend_.empty()) {
    resend_.pop_front();
    return true;
  }
  if (buffered_samples() < kFrameSamples) return false;
  drop_front_samples(kFrameSamples);
  return true;
}

void SttAudioBuffer::remember_sent(std::uint64_t offset_ms, AudioFrame frame) {
  if (!frame.captured_at) return;  // silence is never sent again
  recent_.push_back(RecentFrame{offset_ms, std::move(frame)});
  while (recent_.size() > kRecentFrames) recent_.pop_front();
}

void SttAudioBuffer::clear_recent() { recent_.clear(); }

void SttAudioBuffer::requeue_unprocessed_frames(std::uint64_t confirmed_ms) {
  std::deque<AudioFrame> again;
  for (RecentFrame& entry : recent_) {
    // A frame confirmed only in part is sent again whole. With 50 ms frames and 120 ms confirmed,
    // the frame at 50 is done, while those at 100 and 150 go back.
    if (confirmed_ms < entry.offset_ms + kFrameMs) again.push_back(std::move(entry.frame));
  }
  recent_.clear();
  // Pushing to the front in reverse leaves the oldest frame first, ahead of frames already
  // waiting.
  for (auto it = again.rbegin(); it != again.rend(); ++it) resend_.push_front(std::move(*it));
  bound();
}

// ---- SentLog ----

std::uint64_t SentLog::record(std::optional<Instant> captured_at, Instant sent_at) {
  // Taken before the push, so the first frame has index 0. Evicted records are counted separately
  // so that numbering can continue after they are gone.
  const std::uint64_t index = frames_sent();
  sent_.push_back(SentFrameTimes{captured_at, sent_at});
  if (sent_.size() > kSentRecords) {
    sent_.pop_front();
    ++evicted_;
  }
  return index;
}

// ---- pacing ----

double tick_credit(double credit, std::size_t available_frames, bool is_soniox) {
  const double multiplier = is_soniox ? 2.0 : 1.2;
  // With fewer than two frames waiting the credit grows at real-time pace; the faster rate is for
  // catching up. The cap is 3 for both providers, since 1.2 and 2.0 both round up to 2.
  const double increment = available_frames < 2 ? 1.0 : multiplier;
  return std::min(credit + increment, std::ceil(multiplier) + 1.0);
}

IdleSend idle_send(IdleTimes times, bool is_soniox, bool reader_active, std::chrono::steady_clock::duration silence_after,
                   std::chrono::steady_clock::duration keepalive_after) {
  using namespace std::chrono_literals;
  // Silence takes priority over a keep-alive. For Soniox it stops once the gap reaches 3 s, and
  // from then on only keep-alives are possible.
  if (times.audio_gap >= silence_after && (!is_soniox || times.audio_gap < 3s)) return IdleSend::Silence;
  if (times.since_last_send >= keepalive_after && reader_active) return IdleSend::KeepAlive;
  return IdleSend::Nothing;
}

}  // namespace olvarn::asr
