// Framing, reference alignment and regrouping of the software echo control, with a processor that
// records what it is given (the real module is exercised in echo_control_test.cpp).
#include "audio/echo.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <string>
#include <vector>

namespace olvarn::audio {
namespace {

using namespace std::chrono_literals;

const SteadyTime kT0 = SteadyTime{} + 10h;

// Records the frames; the "cleaned" microphone frame is the input plus one, so output shows it
// went through the processor.
struct Recorder {
  std::vector<EchoSamples> renders;
  std::vector<EchoSamples> captures;
  EchoStats stats;
};

class RecordingProcessor final : public EchoProcessor {
 public:
  explicit RecordingProcessor(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  void process_render_frame(const EchoSamples& frame) override { r_->renders.push_back(frame); }
  void process_capture_frame(EchoSamples& frame) override {
    r_->captures.push_back(frame);
    for (auto& s : frame) s = static_cast<std::int16_t>(s + 1);
  }
  EchoStats echo_stats() override { return r_->stats; }

 private:
  std::shared_ptr<Recorder> r_;
};

struct Rig {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<RenderHistory> history = std::make_shared<RenderHistory>();
  SoftwareEchoCanceller canceller{std::make_unique<RecordingProcessor>(rec), history};
};

SteadyTime at_samples(std::int64_t n) { return kT0 + std::chrono::nanoseconds(n * 62'500); }

// Samples counting up from `first`, so positions can be read back from values.
std::vector<std::int16_t> counting(std::size_t n, int first = 0) {
  std::vector<std::int16_t> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = static_cast<std::int16_t>(first + static_cast<int>(k));
  return v;
}

AudioChunk mic(std::int64_t start_sample, std::size_t n, std::uint32_t dropped = 0, int first = 0) {
  return AudioChunk{counting(n, first), at_samples(start_sample), dropped};
}

std::size_t total_samples(const std::vector<AudioChunk>& chunks) {
  return std::accumulate(chunks.begin(), chunks.end(), std::size_t{0},
                         [](std::size_t n, const AudioChunk& c) { return n + c.samples.size(); });
}

TEST(EchoStep, WithoutAnySystemAudioFramesGoThroughAtOnceAgainstSilence) {
  Rig rig;
  const auto out = push_capture_audio(rig.canceller, mic(0, 480));
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0].captured_at, at_samples(0));
  EXPECT_EQ(out[0].samples, counting(480, 1));
  EXPECT_EQ(rig.canceller.frames(), 3U);
  EXPECT_EQ(rig.canceller.late(), 0U);
  for (const auto& r : rig.rec->renders) EXPECT_EQ(r, EchoSamples{});
}

TEST(EchoStep, FramesWaitForTheirReferenceAtMost120Milliseconds) {
  struct Case {
    const char* name;
    std::int64_t lag_samples;     // how far the system audio trails the microphone
    std::uint64_t late_expected;  // late frames after 2 s
    std::size_t max_pending;      // frames waiting at any time
  };
  const Case cases[] = {
      {"50 ms behind: frames wait and are on time", 800, 0, 6},
      {"200 ms behind: frames leave at 120 ms old and count late", 3200, 169, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::size_t max_pending = 0;
    std::size_t delivered = 0;
    // 2 s in 20 ms chunks on both sides; the system audio is delivered `lag` late.
    for (std::int64_t k = 0; k < 100; ++k) {
      const std::int64_t start = k * 320;
      const std::int64_t them_start = start - c.lag_samples;
      if (them_start >= 0) {
        const auto them = counting(320, 7);
        push_render_audio(*rig.history, them, at_samples(them_start));
      }
      delivered += total_samples(push_capture_audio(rig.canceller, mic(start, 320)));
      max_pending = std::max(max_pending, rig.canceller.pending_frames());
    }
    EXPECT_EQ(rig.canceller.late(), c.late_expected);
    EXPECT_LE(max_pending, c.max_pending);
    EXPECT_EQ(delivered, rig.canceller.frames() * 160);
  }
}

TEST(EchoStep, AStaleReferenceLetsFramesThroughOnTime) {
  Rig rig;
  push_render_audio(*rig.history, counting(160), at_samples(0));
  // The microphone runs 2 s past the last system audio: stale, so nothing waits.
  const auto out = push_capture_audio(rig.canceller, mic(32'000, 320));
  EXPECT_EQ(total_samples(out), 320U);
  EXPECT_EQ(rig.canceller.late(), 0U);
}

TEST(EchoStep, ReferenceFramesAreCutFromTheHistoryByCaptureInstant) {
  struct Case {
    const char* name;
    SteadyTime chunk_start;  // relative to the frame at kT0
    std::size_t chunk_len;
    std::vector<std::pair<std::size_t, std::int16_t>> expect;  // reference index -> value (value 0: silence)
  };
  const auto ns = [](std::int64_t n) { return kT0 + std::chrono::nanoseconds(n); };
  const Case cases[] = {
      {"starts 3 samples late", at_samples(3), 200, {{0, 0}, {2, 0}, {3, 100}, {159, 256}}},
      {"1.03125 ms late: offset 17 (16.5 rounded away from zero)", ns(1'031'250), 200, {{16, 0}, {17, 100}}},
      {"1.03125 ms early: offset -17", ns(-1'031'250), 200, {{0, 117}, {159, 276}}},
      {"ends 40 samples before the frame", at_samples(-240), 200, {{0, 0}, {159, 0}}},
      {"starts after the frame", at_samples(160), 200, {{159, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    push_render_audio(*rig.history, counting(c.chunk_len, 100), c.chunk_start);
    (void)push_capture_audio(rig.canceller, mic(0, 160));
    (void)software_echo_step(rig.canceller, true);
    ASSERT_EQ(rig.rec->renders.size(), 1U);
    for (const auto& [index, value] : c.expect) EXPECT_EQ(rig.rec->renders[0][index], value) << "index " << index;
  }
}

TEST(EchoStep, LaterHistoryChunksOverwriteEarlierOnes) {
  Rig rig;
  push_render_audio(*rig.history, std::vector<std::int16_t>(160, 5), at_samples(0));
  push_render_audio(*rig.history, std::vector<std::int16_t>(160, 9), at_samples(80));
  (void)push_capture_audio(rig.canceller, mic(0, 160));
  ASSERT_EQ(rig.rec->renders.size(), 1U);
  EXPECT_EQ(rig.rec->renders[0][79], 5);
  EXPECT_EQ(rig.rec->renders[0][80], 9);
}

TEST(EchoStep, ContiguousFramesRegroupAndAHoleStartsANewChunk) {
  Rig rig;
  auto out = push_capture_audio(rig.canceller, mic(0, 320));
  auto more = push_capture_audio(rig.canceller, mic(320, 320));
  out.insert(out.end(), more.begin(), more.end());
  auto after_hole = push_capture_audio(rig.canceller, mic(640 + 480, 320));  // 30 ms later than contiguous
  ASSERT_EQ(out.size(), 2U);  // one chunk per push, each contiguous
  EXPECT_EQ(out[1].captured_at, at_samples(320));
  ASSERT_EQ(after_hole.size(), 1U);
  EXPECT_EQ(after_hole[0].captured_at, at_samples(1120));

  // Within one step, frames that follow each other join; a hole splits.
  Rig held;
  push_render_audio(*held.history, counting(16), at_samples(-16));  // alive, covers nothing yet
  (void)push_capture_audio(held.canceller, mic(0, 320));
  (void)push_capture_audio(held.canceller, mic(320 + 480, 320));
  EXPECT_EQ(held.canceller.pending_frames(), 4U);
  const auto flushed = software_echo_step(held.canceller, true);
  ASSERT_EQ(flushed.size(), 2U);
  EXPECT_EQ(flushed[0].samples.size(), 320U);
  EXPECT_EQ(flushed[1].captured_at, at_samples(800));
}

TEST(EchoStep, DropsTravelOnTheFirstChunkOut) {
  Rig rig;
  auto out = push_capture_audio(rig.canceller, mic(0, 320, 5));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].dropped_before, 5U);
  out = push_capture_audio(rig.canceller, mic(320, 320));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].dropped_before, 0U);

  // flush with nothing pending: nothing, and the counts stay.
  const auto frames = rig.canceller.frames();
  EXPECT_TRUE(software_echo_step(rig.canceller, true).empty());
  EXPECT_EQ(rig.canceller.frames(), frames);
}

TEST(EchoStep, PartialFramesJoinAcrossChunksUnlessTheTimelineJumps) {
  Rig rig;
  EXPECT_TRUE(push_capture_audio(rig.canceller, mic(0, 100)).empty());
  EXPECT_EQ(rig.canceller.partial_samples(), 100U);
  auto out = push_capture_audio(rig.canceller, mic(100, 100, 0, 100));
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0].captured_at, at_samples(0));
  EXPECT_EQ(out[0].samples, counting(160, 1));
  EXPECT_EQ(rig.canceller.partial_samples(), 40U);

  // 40 ms later than the partial frame's end: the partial goes out unprocessed, on its own.
  out = push_capture_audio(rig.canceller, mic(200 + 640, 160, 2, 1000));
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0].captured_at, at_samples(160));
  EXPECT_EQ(out[0].samples, counting(40, 160));  // unprocessed: not plus one
  EXPECT_EQ(out[0].dropped_before, 2U);
  EXPECT_EQ(out[1].captured_at, at_samples(840));
  EXPECT_EQ(out[1].dropped_before, 0U);
}

TEST(EchoStep, DrainingWaitsOnlyForALaggingLiveReference) {
  Rig rig;
  EXPECT_FALSE(echo_reference_lagging(rig.canceller));  // nothing heard yet
  push_render_audio(*rig.history, counting(160), at_samples(0));
  (void)push_capture_audio(rig.canceller, mic(0, 400));
  EXPECT_TRUE(echo_reference_lagging(rig.canceller));
  push_render_audio(*rig.history, counting(400), at_samples(160));
  EXPECT_FALSE(echo_reference_lagging(rig.canceller));

  // The frame still waiting, then the partial 80 samples unprocessed.
  const auto out = finish_echo_drain(rig.canceller);
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0].captured_at, at_samples(160));
  EXPECT_EQ(out[0].samples.size(), 160U);
  EXPECT_EQ(out[1].samples, counting(80, 320));
  EXPECT_EQ(rig.canceller.partial_samples(), 0U);
  EXPECT_EQ(rig.canceller.pending_frames(), 0U);
}

TEST(RenderHistory, KeepsTwoSecondsBehindTheNewestEnd) {
  RenderHistory h;
  push_render_audio(h, {}, kT0);
  EXPECT_FALSE(h.covered_until.has_value());
  for (int k = 0; k < 150; ++k) push_render_audio(h, counting(320), at_samples(k * 320));
  EXPECT_EQ(h.covered_until, at_samples(150 * 320));
  // Chunks ending earlier than 2 s before the end are gone; one ending exactly then stays.
  EXPECT_EQ(h.chunks.front().captured_at, at_samples(150 * 320 - 32'000 - 320));
  // An older chunk arriving late does not move covered_until back.
  push_render_audio(h, counting(320), at_samples(140 * 320));
  EXPECT_EQ(h.covered_until, at_samples(150 * 320));
}

}  // namespace
}  // namespace olvarn::audio
