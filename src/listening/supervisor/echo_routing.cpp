/*
 * Decides for the microphone whether audio passes untouched or through the software canceller, and
 * keeps drop counts and frame statistics right across that choice. An Opened notice sets the path
 * through on_opened; route then takes chunks, and release_covered and drain let out what the
 * canceller still holds. Returned chunks must be forwarded in the order given. reset folds the old
 * canceller's counts into running bases, so totals keep growing when the processor is replaced.
 */
#include "listening/supervisor/echo_routing.hpp"

#include "logging/log.hpp"

#include <nlohmann/json.hpp>

#include <cassert>
#include <limits>
#include <string>
#include <utility>

namespace olvarn::listening {

namespace {

constexpr std::string_view kTarget = "vyr_lib::listening::supervisor";

// The sum is formed in 64 bits and clamped, so a huge drop count stays huge: 4294967290 + 10 gives
// 4294967295, where 32-bit wrapping would give 4.
std::uint32_t add_capped(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

}  // namespace

EchoRouting::EchoRouting(std::unique_ptr<audio::EchoProcessor> processor, std::shared_ptr<audio::RenderHistory> history,
                         MakeProcessor make, std::shared_ptr<StatusCell> status,
                         std::shared_ptr<metrics::MetricsRecorder> metrics)
    : history_(std::move(history)),
      make_(make ? std::move(make) : MakeProcessor(audio::create_echo_processor)),
      status_(std::move(status)),
      metrics_(std::move(metrics)) {
  assert(processor && history_ && status_ && metrics_);
  canceller_.emplace(std::move(processor), history_);
}

std::vector<audio::AudioChunk> EchoRouting::on_opened(const audio::CaptureOpened& opened) {
  std::vector<audio::AudioChunk> out;
  const AecMode mode = opened.native_echo_cancellation ? AecMode::native : AecMode::software;
  // mode_ has three values and native_ two: the first software Opened after a reset changes the
  // mode from none and is recorded, yet leaves native_ false and drains nothing.
  if (mode != mode_) {
    mode_ = mode;
    set_echo_mode_status(*status_, mode);
    const std::string word(aec_mode_word(mode));
    metrics::set_aec_mode(*metrics_, word);
    metrics_->record_metric("aec.mode",
                            nlohmann::ordered_json{{"mode", word}, {"cause", audio::open_cause_word(opened.cause)}});
    OLVARN_INFO(kTarget, "Listening: echo cancellation {}", word);
  }
  if (opened.native_echo_cancellation != native_) {
    // Audio already in the software canceller leaves before anything the device cleaned itself.
    if (opened.native_echo_cancellation) out = drain();
    native_ = opened.native_echo_cancellation;
  }
  return out;
}

std::vector<audio::AudioChunk> EchoRouting::route(audio::AudioChunk chunk) {
  std::vector<audio::AudioChunk> out;
  if (native_) {
    out.push_back(std::move(chunk));
  } else if (chunk.samples.empty()) {
    // An empty chunk has no samples to clean, but its drop count must survive until some chunk
    // comes out.
    held_drops_ = add_capped(held_drops_, chunk.dropped_before);
  } else {
    out = audio::push_capture_audio(*canceller_, chunk);
    carry_held_drops(out);
  }
  check_stats();
  return out;
}

std::vector<audio::AudioChunk> EchoRouting::release_covered() {
  if (native_) return {};
  auto out = audio::software_echo_step(*canceller_, false);
  carry_held_drops(out);
  check_stats();
  return out;
}

bool EchoRouting::waits_for_reference() const {
  return !native_ && canceller_->pending_frames() > 0 && audio::echo_reference_lagging(*canceller_);
}

std::vector<audio::AudioChunk> EchoRouting::drain() {
  auto out = audio::finish_echo_drain(*canceller_);
  carry_held_drops(out);
  return out;
}

void EchoRouting::reset() {
  // Must run before the bases grow and the processor goes: write_stats reads the live processor,
  // and frames() adds the base to the live canceller's count, so folding first would count those
  // frames twice.
  if (frames() != reported_) write_stats();
  frames_base_ += canceller_->frames();
  late_base_ += canceller_->late();
  canceller_.reset();  // the old processor goes before its successor is made
  canceller_.emplace(make_(), history_);
  held_drops_ = 0;
  native_ = false;
  if (mode_ != AecMode::none) {
    mode_ = AecMode::none;
    set_echo_mode_status(*status_, AecMode::none);
  }
}

void EchoRouting::report_remaining() {
  if (frames() != reported_) write_stats();
}

void EchoRouting::check_stats() {
  const std::uint64_t processed = frames();
  // The next report is counted from the last one: after a report at 3004 frames with an interval
  // of 3000, the next is due at 6004.
  if (processed >= reported_ + audio::kAecStatsEveryFrames && processed != reported_) write_stats();
}

void EchoRouting::write_stats() {
  reported_ = frames();
  const audio::EchoStats stats = canceller_->processor().echo_stats();
  metrics::record_echo_stats(*metrics_, reported_, late(), stats.erle_db, stats.delay_ms);
}

void EchoRouting::carry_held_drops(std::vector<audio::AudioChunk>& out) {
  if (out.empty() || held_drops_ == 0) return;
  // The gap lies before the audio that follows it, so the first chunk out carries the count; with
  // no output it stays held.
  out.front().dropped_before = add_capped(out.front().dropped_before, held_drops_);
  held_drops_ = 0;
}

}  // namespace olvarn::listening
