/*
 * Pairs microphone frames with the system audio of the same instants and runs both through the
 * echo processor. System audio enters a shared, mutex-guarded history; microphone chunks are cut
 * into a queue of whole frames plus a partial remainder. A common step takes frames from the front
 * of that queue, copies their references under the lock, then processes them unlocked and joins
 * the results into chunks. New microphone audio and the final drain both go through this step, and
 * older frames leave before the partial remainder so that output keeps its order.
 */
#include "audio/echo.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

namespace olvarn::audio {

namespace {

using std::chrono::nanoseconds;

constexpr nanoseconds kNanosPerSample{62'500};  // 1 s / 16000
constexpr auto kFrameDuration = std::chrono::milliseconds(10);
constexpr auto kMaxFrameAge = std::chrono::milliseconds(120);
constexpr auto kStaleAfter = std::chrono::seconds(1);
constexpr auto kHistoryKept = std::chrono::seconds(2);
constexpr auto kTimelineJump = std::chrono::milliseconds(30);  // 480 samples
constexpr auto kPlayMargin = std::chrono::milliseconds(60);

// Works in whole nanoseconds, so sample counts do not pick up floating-point drift: 480 samples
// are exactly 30 ms.
SteadyTime end_of(SteadyTime start, std::size_t samples) {
  return start + std::chrono::duration_cast<SteadyTime::duration>(kNanosPerSample * static_cast<std::int64_t>(samples));
}

SteadyTime at_offset(SteadyTime start, std::size_t offset) { return end_of(start, offset); }

// (later - earlier) in samples, rounded to the nearest sample with halves away from zero, worked
// out exactly on the nanosecond difference. Differences beyond an hour are clamped: no chunk or
// frame is that long, so the clamp never changes what overlaps.
std::int64_t samples_between(SteadyTime earlier, SteadyTime later) {
  constexpr std::int64_t kClamp = 3'600'000'000'000;  // one hour in ns
  const std::int64_t d = std::chrono::duration_cast<nanoseconds>(later - earlier).count();
  // The bound is tested before negating, so the lowest 64-bit value is never negated, and an hour
  // times 16000 still fits in 64 bits.
  const std::int64_t magnitude = d < 0 ? (d < -kClamp ? kClamp : -d) : std::min(d, kClamp);
  // Adding half the divisor rounds the magnitude: 31,250 ns is half a sample and gives 1, 31,249
  // ns gives 0.
  const std::int64_t q = (magnitude * 16'000 + 500'000'000) / 1'000'000'000;
  return d < 0 ? -q : q;
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

// Copies the history's audio for the 10 ms starting at `start` into a zeroed frame; later chunks
// overwrite earlier ones where they overlap. Called with the history's mutex held.
EchoSamples reference_for(const RenderHistory& history, SteadyTime start) {
  // Stretches that no chunk covers stay zero, so gaps in the history act as silence.
  EchoSamples ref{};
  constexpr auto frame = static_cast<std::int64_t>(kEchoFrameSamples);
  for (const auto& chunk : history.chunks) {
    // Index in the frame where the chunk begins, negative when it began earlier. A 160-sample
    // chunk starting 5 ms early has q = -80, so its samples 80 to 159 fill ref[0] to ref[79]. With
    // q = 100 and 480 samples, its first 60 fill ref[100] to ref[159].
    const std::int64_t q = samples_between(start, chunk.captured_at);
    const auto len = static_cast<std::int64_t>(chunk.samples.size());
    if (q > frame - 1 || q + len <= 0) continue;
    const std::int64_t from = std::max<std::int64_t>(0, -q);
    const std::int64_t to = std::min<std::int64_t>(len, frame - q);
    std::copy(chunk.samples.begin() + from, chunk.samples.begin() + to, ref.begin() + std::max<std::int64_t>(q, 0));
  }
  return ref;
}

}  // namespace

// With capture at 0 ms, playing at 200 ms gives 140 ms, while playing at 40 ms would give -20 ms
// and is held at 0.
SteadyTime echo_reference_at(const AudioChunk& chunk) {
  if (!chunk.played_at) return chunk.captured_at;
  return std::max(chunk.captured_at, *chunk.played_at - kPlayMargin);
}

void push_render_audio(RenderHistory& history, std::span<const std::int16_t> samples, SteadyTime captured_at) {
  if (samples.empty()) return;
  const SteadyTime end = end_of(captured_at, samples.size());
  {
    std::lock_guard lock(history.mutex);
    // Taking the maximum keeps the covered end from moving back when a chunk arrives out of order.
    // It marks the latest end, not unbroken audio: a hole before it still counts as covered.
    history.covered_until = history.covered_until ? std::max(*history.covered_until, end) : end;
    history.chunks.push_back({captured_at, std::vector<std::int16_t>(samples.begin(), samples.end())});
    const SteadyTime keep_from = *history.covered_until - kHistoryKept;
    // Trimming stops at the first chunk that is recent enough, so an older one queued behind it
    // stays until the front goes.
    while (!history.chunks.empty() &&
           end_of(history.chunks.front().captured_at, history.chunks.front().samples.size()) < keep_from) {
      history.chunks.pop_front();
    }
  }
  // Wakes the microphone side for the frames that waited for this audio.
  history.arrivals.update([](std::uint64_t& n) { ++n; });
}

SoftwareEchoCanceller::SoftwareEchoCanceller(std::unique_ptr<EchoProcessor> processor,
                                             std::shared_ptr<RenderHistory> history)
    : processor_(std::move(processor)), history_(std::move(history)) {
  assert(processor_ && history_);
  partial_.reserve(kEchoFrameSamples);
}

void SoftwareEchoCanceller::add_drops(std::uint32_t n) { drops_ = saturating_add(drops_, n); }

// The partial frame leaves unprocessed as a chunk of its own.
void SoftwareEchoCanceller::pass_partial_on(std::vector<AudioChunk>& out) {
  if (partial_.empty()) return;
  // Drops not already reported by a processed chunk go out here; the reset below keeps them from
  // being counted twice.
  out.push_back(AudioChunk{partial_, partial_start_.value_or(SteadyTime{}), drops_});
  drops_ = 0;
  partial_.clear();
  partial_start_.reset();
}

std::vector<AudioChunk> software_echo_step(SoftwareEchoCanceller& c, bool flush) {
  std::vector<AudioChunk> out;
  if (!c.latest_mic_end_) return out;
  const SteadyTime mic_end = *c.latest_mic_end_;

  // Holds copies of frame and reference, so processing needs neither the queue nor the history
  // once the lock is released.
  struct Ready {
    EchoFrame frame;
    EchoSamples reference;
    bool on_time;
  };
  std::vector<Ready> ready;
  {
    std::lock_guard lock(c.history_->mutex);
    const std::optional<SteadyTime> covered = c.history_->covered_until;
    const bool stale = !covered || *covered < mic_end - kStaleAfter;
    // A reference that never began or has stopped is not worth waiting for, so the whole queue is
    // let out.
    if (stale) flush = true;
    ready.reserve(c.pending_.size());
    while (!c.pending_.empty()) {
      const EchoFrame& frame = c.pending_.front();
      // The reference must reach the end of the frame, not just its start: a frame at 50 ms needs
      // coverage to 60 ms.
      const bool is_covered = covered && *covered >= frame.captured_at + kFrameDuration;
      const auto age = std::max(mic_end - frame.captured_at, SteadyTime::duration::zero());
      // Stopping at the first frame that must wait keeps the queue in order, even if a later one
      // is ready. Age follows microphone audio received, not the clock: a frame at 0 ms is
      // released once that audio reaches 120 ms.
      if (!is_covered && !flush && age < kMaxFrameAge) break;
      ready.push_back({frame, reference_for(*c.history_, frame.captured_at), is_covered || stale});
      c.pending_.pop_front();
    }
  }

  // The module runs without the history's lock.
  for (auto& r : ready) {
    c.processor_->process_render_frame(r.reference);
    c.processor_->process_capture_frame(r.frame.samples);
    ++c.frames_;
    if (!r.on_time) ++c.late_;
    if (!out.empty()) {
      auto& last = out.back();
      const SteadyTime last_end = end_of(last.captured_at, last.samples.size());
      // Frames within one rounded sample of the chunk's end are joined: a 93 µs gap rounds to 1
      // and joins, 94 µs rounds to 2 and starts a new chunk. The end is counted from the chunk's
      // start, so small offsets add up until they split it.
      if (std::abs(samples_between(last_end, r.frame.captured_at)) < 2) {
        last.samples.insert(last.samples.end(), r.frame.samples.begin(), r.frame.samples.end());
        continue;
      }
    }
    out.push_back(AudioChunk{std::vector<std::int16_t>(r.frame.samples.begin(), r.frame.samples.end()),
                             r.frame.captured_at, 0});
  }
  // With no output the count stays for a later chunk to carry.
  if (!out.empty()) {
    out.front().dropped_before = c.drops_;
    c.drops_ = 0;
  }
  return out;
}

std::vector<AudioChunk> push_capture_audio(SoftwareEchoCanceller& c, const AudioChunk& chunk) {
  std::vector<AudioChunk> out;
  c.add_drops(chunk.dropped_before);

  if (!c.partial_.empty() && c.partial_start_) {
    const SteadyTime partial_end = end_of(*c.partial_start_, c.partial_.size());
    const auto jump = chunk.captured_at - partial_end;
    // Without this check, samples from both sides of a jump would share one frame under a single
    // start time. Exactly 30 ms is still joined.
    if (jump > kTimelineJump || jump < -kTimelineJump) {
      // Queued frames are older than the partial one, so they must leave first.
      auto flushed = software_echo_step(c, true);
      std::move(flushed.begin(), flushed.end(), std::back_inserter(out));
      c.pass_partial_on(out);
    }
  }

  const SteadyTime chunk_end = end_of(chunk.captured_at, chunk.samples.size());
  // Updated after the flush above, so that flush judges staleness by the old end. A backward jump
  // does not lower it.
  c.latest_mic_end_ = c.latest_mic_end_ ? std::max(*c.latest_mic_end_, chunk_end) : chunk_end;

  const auto& s = chunk.samples;
  std::size_t offset = 0;
  if (!c.partial_.empty()) {
    // With 100 samples held and 480 arriving, 60 complete the frame, two whole frames start at
    // offsets 60 and 220, and the 100 from offset 380 become the new partial.
    const std::size_t take = std::min(kEchoFrameSamples - c.partial_.size(), s.size());
    c.partial_.insert(c.partial_.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(take));
    offset = take;
    if (c.partial_.size() == kEchoFrameSamples) {
      EchoFrame frame;
      std::copy(c.partial_.begin(), c.partial_.end(), frame.samples.begin());
      frame.captured_at = c.partial_start_.value_or(chunk.captured_at);
      c.pending_.push_back(frame);
      c.partial_.clear();
      c.partial_start_.reset();
    }
  }
  while (s.size() - offset >= kEchoFrameSamples) {
    EchoFrame frame;
    std::copy_n(s.begin() + static_cast<std::ptrdiff_t>(offset), kEchoFrameSamples, frame.samples.begin());
    frame.captured_at = at_offset(chunk.captured_at, offset);
    c.pending_.push_back(frame);
    offset += kEchoFrameSamples;
  }
  // Samples can be left over here only if the old partial was empty or has just been completed, so
  // the assignment overwrites nothing.
  if (offset < s.size()) {
    c.partial_start_ = at_offset(chunk.captured_at, offset);
    c.partial_.assign(s.begin() + static_cast<std::ptrdiff_t>(offset), s.end());
  }

  // Runs even when no frame was completed, because the later microphone end may have aged waiting
  // frames past the limit.
  auto processed = software_echo_step(c, false);
  std::move(processed.begin(), processed.end(), std::back_inserter(out));
  return out;
}

bool echo_reference_lagging(const SoftwareEchoCanceller& c) {
  if (!c.latest_mic_end_) return false;
  std::lock_guard lock(c.history_->mutex);
  const auto& covered = c.history_->covered_until;
  // A lag of exactly 1 s still counts as late, matching the step's stale test. One of 40 ms gives
  // true, one of 1.2 s false.
  return covered && *covered < *c.latest_mic_end_ && *covered >= *c.latest_mic_end_ - kStaleAfter;
}

// Leaves both queue and partial empty, so a second call without new audio returns nothing.
std::vector<AudioChunk> finish_echo_drain(SoftwareEchoCanceller& c) {
  auto out = software_echo_step(c, true);
  c.pass_partial_on(out);
  return out;
}

}  // namespace olvarn::audio
