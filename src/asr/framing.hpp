// Audio framing for the speech-to-text send side: the channel's buffer of not yet sent 16 kHz
// samples, 50 ms frames cut from it with their capture instants, the frames kept for sending again
// after a lost connection, the per-connection record of sent frames, and the pacing arithmetic of
// the send step.
//
//   SttAudioBuffer buffer;
//   buffer.push_samples(chunk.samples, chunk.captured_at);      // intake; keeps at most 10 s
//   while (auto frame = buffer.next_frame()) {                   // resend frames first
//     std::string bytes = frame_bytes(*frame);                   // 1600 bytes, little-endian
//     if (!send(bytes)) break;
//     const auto index = sent.record(frame->captured_at, now);   // SentLog of the connection
//     buffer.remember_sent(index * kFrameMs, std::move(*frame));
//   }
//   buffer.requeue_unprocessed_frames(final_end_ms);             // after a lost connection
//
// Thread safety: none; a buffer and a log belong to one session task.
#pragma once

#include "asr/types.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace olvarn::asr {

inline constexpr std::uint32_t kSampleRate = 16'000;
inline constexpr std::size_t kFrameSamples = 800;            // 50 ms
inline constexpr std::uint64_t kFrameMs = 50;
inline constexpr std::size_t kBufferCapacitySamples = 160'000;  // 10 s, resend frames included
inline constexpr std::size_t kRecentFrames = 200;
inline constexpr std::size_t kSentRecords = 3600;            // 3 minutes of frames

struct AudioFrame {
  std::vector<std::int16_t> samples;
  std::optional<Instant> captured_at;  // first sample; absent for silence and unanchored samples
};

struct RecentFrame {
  std::uint64_t offset_ms = 0;  // where the frame starts in its connection's audio timeline
  AudioFrame frame;
};

// A frame of 800 zero samples without a capture instant.
[[nodiscard]] AudioFrame silence_frame();
// The frame's samples as one little-endian binary message (1600 bytes for a full frame).
[[nodiscard]] std::string frame_bytes(const AudioFrame& frame);

class SttAudioBuffer {
 public:
  SttAudioBuffer();

  // Intake: appends the samples with an anchor for their first one, then drops the oldest audio
  // (resend frames first) while more than 10 s is held. Empty spans add nothing.
  void push_samples(std::span<const std::int16_t> samples, Instant captured_at);

  // Samples not yet framed.
  [[nodiscard]] std::size_t buffered_samples() const { return samples_.size() - head_; }
  [[nodiscard]] std::size_t resend_frames() const { return resend_.size(); }
  // Whole frames ready to go: buffered samples / 800 plus resend frames.
  [[nodiscard]] std::size_t whole_frames() const { return buffered_samples() / kFrameSamples + resend_.size(); }
  [[nodiscard]] std::size_t recent_frames() const { return recent_.size(); }
  // Running index of the oldest buffered sample.
  [[nodiscard]] std::uint64_t next_index() const { return next_index_; }
  // Samples removed without being sent, in total.
  [[nodiscard]] std::uint64_t dropped_samples() const { return dropped_samples_; }
  [[nodiscard]] std::size_t anchor_count() const { return anchors_.size(); }

  // The n oldest samples as a frame with the capture instant of its first sample. n must not
  // exceed buffered_samples().
  [[nodiscard]] AudioFrame take_audio_frame(std::size_t n);
  // The frame source: the oldest resend frame, else 800 buffered samples, else nothing.
  [[nodiscard]] std::optional<AudioFrame> next_frame();
  // The last partial frame, padded with zeros to 800 samples; nothing when no sample is buffered
  // or a whole frame (or a resend frame) is still waiting.
  [[nodiscard]] std::optional<AudioFrame> take_padded_partial();
  // Discards the oldest whole frame (a resend frame first, else 800 samples) without counting it
  // as dropped audio. False when there is none.
  bool discard_oldest_frame();

  // Keeps a sent frame (with a capture instant) for sending again; at most 200 are kept.
  void remember_sent(std::uint64_t offset_ms, AudioFrame frame);
  // Forgets the frames kept for the current connection (a new connection opened).
  void clear_recent();
  // After a lost connection: frames not fully covered by the provider's final results
  // (confirmed_ms < offset + 50) go to the front of the resend queue, in order; the rest is freed.
  void requeue_unprocessed_frames(std::uint64_t confirmed_ms);

 private:
  struct Anchor {
    std::uint64_t index = 0;
    Instant at;
  };
  void bound();
  void drop_front_samples(std::size_t n);
  void compact();

  std::vector<std::int16_t> samples_;  // samples_[head_..] are buffered, oldest first
  std::size_t head_ = 0;
  std::deque<Anchor> anchors_;
  std::uint64_t next_index_ = 0;
  std::deque<AudioFrame> resend_;
  std::deque<RecentFrame> recent_;
  std::uint64_t dropped_samples_ = 0;
};

// When the first sample and the send of one frame of a connection happened.
struct SentFrameTimes {
  std::optional<Instant> captured_at;
  Instant sent_at;
};

// The frames sent on one connection: the newest 3600 records and how many older ones were evicted.
class SentLog {
 public:
  // Records a sent frame; returns its frame number on the connection (0 for the first).
  std::uint64_t record(std::optional<Instant> captured_at, Instant sent_at);
  [[nodiscard]] const std::deque<SentFrameTimes>& entries() const { return sent_; }
  [[nodiscard]] std::uint64_t evicted() const { return evicted_; }
  // Frames sent on the connection, evicted ones included.
  [[nodiscard]] std::uint64_t frames_sent() const { return evicted_ + sent_.size(); }
  // Milliseconds of audio sent on the connection.
  [[nodiscard]] std::uint64_t audio_sent_ms() const { return frames_sent() * kFrameMs; }

 private:
  std::deque<SentFrameTimes> sent_;
  std::uint64_t evicted_ = 0;
};

// The pacing credit after one 50 ms tick: Soniox may send twice real time, AssemblyAI 1.2 times,
// one frame per tick when fewer than two are waiting; never above 3.
[[nodiscard]] double tick_credit(double credit, std::size_t available_frames, bool is_soniox);

// What a tick that sent no audio frame does instead.
enum class IdleSend : std::uint8_t { Nothing, Silence, KeepAlive };

struct IdleTimes {
  std::chrono::steady_clock::duration audio_gap;       // now - last audio received
  std::chrono::steady_clock::duration since_last_send;  // now - last frame or keep-alive sent
};

// A silence frame once capture has paused for silence_after (on Soniox only during the first 3 s
// of the gap); otherwise a keep-alive after keepalive_after without any send, when a provider
// reader is active.
[[nodiscard]] IdleSend idle_send(IdleTimes times, bool is_soniox, bool reader_active,
                                 std::chrono::steady_clock::duration silence_after,
                                 std::chrono::steady_clock::duration keepalive_after);

}  // namespace olvarn::asr
