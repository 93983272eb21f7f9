// Software echo control: removes the computer's own playback from the microphone signal.
//
//   auto history = std::make_shared<RenderHistory>();                       // shared by both channels
//   SoftwareEchoCanceller canceller(create_echo_processor(), history);      // the "you" side
//   push_render_audio(*history, them_chunk.samples, them_chunk.captured_at); // "them" supervisor
//   for (auto& clean : push_capture_audio(canceller, you_chunk)) send(clean); // "you" supervisor
//   while (echo_reference_lagging(canceller) && waited < 120ms) sleep(10ms);  // draining the channel
//   for (auto& clean : finish_echo_drain(canceller)) send(clean);
//
// The microphone audio is cut into 10 ms frames (160 samples at 16 kHz). Each frame waits until
// the system audio captured at the same moment has arrived in the history (aligned by capture
// instants, not by arrival), at most until it is 120 ms old on the microphone's own timeline;
// then the matching stretch of system audio goes to the processor's render side and the frame
// through its capture side. Cleaned frames are regrouped into chunks along the microphone
// timeline. When the system audio has stopped for more than 1 s the reference counts as stale and
// frames go through at once against silence.
//
// Frames held for their reference need not wait for the next microphone chunk: every chunk added
// to the history moves its `arrivals` watch on, and the "you" supervisor, woken by it, runs a step
// that lets out the frames now covered.
//
// Thread safety: `RenderHistory` is shared; its mutex is held only to append, trim, or copy
// reference frames (never during processing), and its watch is set after the mutex is let go. A
// `SoftwareEchoCanceller` and its processor belong to the "you" supervisor alone.
#pragma once


#include "audio/capture.hpp"
#include "runtime/watch.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace olvarn::audio {

inline constexpr std::size_t kEchoFrameSamples = 160;  // 10 ms at 16 kHz
using EchoSamples = std::array<std::int16_t, kEchoFrameSamples>;

// What the echo canceller reports about itself.
struct EchoStats {
  std::optional<double> erle_db;         // current echo return loss enhancement, dB
  std::optional<std::int32_t> delay_ms;  // current estimate of the echo delay, ms
};

// An echo processor: 10 ms frames at 16 kHz mono, one render frame then one capture frame.
class EchoProcessor {
 public:
  virtual ~EchoProcessor() = default;
  // Hands one reference frame (what played) to the render side.
  virtual void process_render_frame(const EchoSamples& frame) = 0;
  // Runs one microphone frame through the capture side (render-to-capture delay 0 ms) and
  // replaces its samples with the result.
  virtual void process_capture_frame(EchoSamples& frame) = 0;
  // The processor's current statistics.
  [[nodiscard]] virtual EchoStats echo_stats() = 0;
};

// The WebRTC audio-processing module with AEC3: high-pass filter (full band) and echo
// cancellation on; noise suppression, gain control, pre-amplification and capture-level
// adjustment off; all streams 16 kHz mono. About 20 KB of state. Fails only by memory exhaustion.
[[nodiscard]] std::unique_ptr<EchoProcessor> create_echo_processor();

// Ten milliseconds of microphone audio.
struct EchoFrame {
  EchoSamples samples{};
  SteadyTime captured_at{};  // instant of the first sample
};

// The recent system audio, kept by the "them" side as the echo reference.
struct RenderHistory {
  struct Chunk {
    SteadyTime captured_at{};
    std::vector<std::int16_t> samples;  // 16 kHz mono
  };
  std::mutex mutex;  // guards the two members below
  std::deque<Chunk> chunks;               // oldest first
  std::optional<SteadyTime> covered_until;  // latest end of any chunk added; none before the first
  // The number of chunks added; set after each one, outside the mutex (the cell has its own lock).
  runtime::Watch<std::uint64_t> arrivals{0};
};

// Adds one "them" chunk (ignored when empty) and forgets chunks that ended more than 2 s before
// the newest end, then moves `arrivals` on. Takes the history's mutex briefly.
void push_render_audio(RenderHistory& history, std::span<const std::int16_t> samples, SteadyTime captured_at);

// Where a "them" chunk goes in the echo reference: where the output plays it when the device
// tells, less 60 ms so that a report a little late still leaves the reference before its echo
// (the processor's delay filters find the rest), but never before its capture, so that the
// microphone waits no longer for it than at a wired output; else at its capture.
[[nodiscard]] SteadyTime echo_reference_at(const AudioChunk& chunk);

// The "you" channel's echo state.
class SoftwareEchoCanceller {
 public:
  SoftwareEchoCanceller(std::unique_ptr<EchoProcessor> processor, std::shared_ptr<RenderHistory> history);

  // Frames processed so far.
  [[nodiscard]] std::uint64_t frames() const { return frames_; }
  // Frames processed before their reference was complete while the reference was alive.
  [[nodiscard]] std::uint64_t late() const { return late_; }
  // Microphone chunks dropped by the capture and not yet reported on an outgoing chunk.
  [[nodiscard]] std::uint32_t drops() const { return drops_; }
  // Frames waiting for their reference.
  [[nodiscard]] std::size_t pending_frames() const { return pending_.size(); }
  // Microphone samples not yet making a whole frame.
  [[nodiscard]] std::size_t partial_samples() const { return partial_.size(); }
  // The latest end of the microphone audio received.
  [[nodiscard]] std::optional<SteadyTime> latest_mic_end() const { return latest_mic_end_; }
  [[nodiscard]] EchoProcessor& processor() { return *processor_; }

 private:
  friend std::vector<AudioChunk> software_echo_step(SoftwareEchoCanceller& c, bool flush);
  friend std::vector<AudioChunk> push_capture_audio(SoftwareEchoCanceller& c, const AudioChunk& chunk);
  friend std::vector<AudioChunk> finish_echo_drain(SoftwareEchoCanceller& c);
  friend bool echo_reference_lagging(const SoftwareEchoCanceller& c);
  void pass_partial_on(std::vector<AudioChunk>& out);
  void add_drops(std::uint32_t n);

  std::vector<std::int16_t> partial_;  // fewer than 160 samples
  std::optional<SteadyTime> partial_start_;
  std::deque<EchoFrame> pending_;
  std::optional<SteadyTime> latest_mic_end_;
  std::unique_ptr<EchoProcessor> processor_;
  std::shared_ptr<RenderHistory> history_;
  std::uint64_t frames_ = 0;
  std::uint64_t late_ = 0;
  std::uint32_t drops_ = 0;
};

// Processes the pending frames whose reference has arrived (all of them with `flush`, or when
// the reference is stale) and returns the cleaned audio as chunks in time order; the first
// carries the drop count. Never blocks beyond the history's mutex.
[[nodiscard]] std::vector<AudioChunk> software_echo_step(SoftwareEchoCanceller& c, bool flush);

// Takes one microphone chunk: counts its drops, cuts it into frames (a jump of more than 30 ms in
// the microphone timeline first flushes what waits and passes the partial frame on unprocessed),
// then runs a step. Returns the cleaned chunks that are ready.
[[nodiscard]] std::vector<AudioChunk> push_capture_audio(SoftwareEchoCanceller& c, const AudioChunk& chunk);

// Whether draining should keep waiting for the reference: it ends before the microphone audio
// but by less than 1 s (the system audio is late, not gone).
[[nodiscard]] bool echo_reference_lagging(const SoftwareEchoCanceller& c);

// The end of a drain: a step with flush, then the partial frame passed on unprocessed.
[[nodiscard]] std::vector<AudioChunk> finish_echo_drain(SoftwareEchoCanceller& c);

// ---- the "aec.stats" metric (written by the listening supervisor's echo routing) ----

inline constexpr std::uint64_t kAecStatsEveryFrames = 3000;  // 30 s of microphone audio

}  // namespace olvarn::audio
