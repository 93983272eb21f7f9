// The level detector's frame rule and hysteresis, and how capture events become published
// activity.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "voice_follow/voice_follow.hpp"

namespace {

using namespace olvarn;
using voice_follow::LevelDetector;
using voice_follow::VoiceActivity;

// One frame of a constant sample value: its level is 20·log10(|v|/32768) dB.
std::vector<std::int16_t> frames(std::size_t n, std::int16_t value) { return std::vector<std::int16_t>(n * 160, value); }
// A sample value whose constant frame lies at `db` of full scale.
std::int16_t at_db(double db) { return static_cast<std::int16_t>(std::lround(32768.0 * std::pow(10.0, db / 20.0))); }

TEST(LevelDetector, FrameLevels) {
  std::array<std::int16_t, 160> frame{};
  EXPECT_EQ(LevelDetector::level_db(frame), -100.0F);
  frame.fill(1);  // -90.3 dB
  EXPECT_NEAR(LevelDetector::level_db(frame), -90.31F, 0.01F);
  frame.fill(32767);
  EXPECT_NEAR(LevelDetector::level_db(frame), 0.0F, 0.001F);
}

TEST(LevelDetector, SpeakingNeedsSixLoudFramesInARowAndEndsAfterSeventyQuietOnes) {
  LevelDetector d;
  const auto loud = at_db(-20);
  d.feed(frames(5, loud));
  d.feed(frames(1, 0));
  EXPECT_FALSE(d.speaking());
  EXPECT_EQ(d.count(), 0U);
  d.feed(frames(5, loud));
  EXPECT_FALSE(d.speaking());
  d.feed(frames(1, loud));  // the sixth in a row
  EXPECT_TRUE(d.speaking());
  EXPECT_EQ(d.count(), 0U);

  d.feed(frames(69, 0));
  d.feed(frames(1, loud));
  EXPECT_TRUE(d.speaking());
  d.feed(frames(69, 0));
  EXPECT_TRUE(d.speaking());
  d.feed(frames(1, 0));  // the seventieth in a row
  EXPECT_FALSE(d.speaking());
}

TEST(LevelDetector, ALevelAtTheThresholdCountsAsLoud) {
  // Digital silence from the starting floor of -70 dB moves the floor 30 % of the way down.
  LevelDetector d;
  d.feed(frames(1, 0));
  EXPECT_FLOAT_EQ(d.floor_db(), -79.0F);
  // With the starting floor the threshold is -54 dB: the quietest frame at or above it counts.
  std::array<std::int16_t, 160> probe{};
  std::int16_t v = at_db(-54.5);
  probe.fill(v);
  while (LevelDetector::level_db(probe) < -54.0F) probe.fill(++v);
  d.reset();
  d.feed(probe);
  EXPECT_EQ(d.count(), 1U);
  d.reset();
  probe.fill(static_cast<std::int16_t>(v - 1));
  d.feed(probe);
  EXPECT_EQ(d.count(), 0U);
  // Six frames at the threshold start speaking: the floor rises only 0.03 dB a frame meanwhile.
  probe.fill(v);
  d.reset();
  for (int i = 0; i < 6; ++i) d.feed(probe);
  EXPECT_TRUE(d.speaking());
}

TEST(LevelDetector, FramesCompleteAcrossChunks) {
  LevelDetector d;
  const auto loud = at_db(-20);
  d.feed(std::vector<std::int16_t>(100, loud));
  EXPECT_EQ(d.fill(), 100U);
  EXPECT_EQ(d.count(), 0U);
  d.feed(std::vector<std::int16_t>(60, loud));
  EXPECT_EQ(d.fill(), 0U);
  EXPECT_EQ(d.count(), 1U);  // exactly one frame, with the second chunk
  d.feed({});
  EXPECT_EQ(d.fill(), 0U);
  EXPECT_EQ(d.count(), 1U);
}

TEST(LevelDetector, TheFloorStaysInItsRange) {
  LevelDetector d;
  d.feed(frames(200, 0));
  EXPECT_NEAR(d.floor_db(), -100.0F, 0.001F);
  EXPECT_GE(d.floor_db(), -100.0F);
  d.feed(frames(3000, 32767));  // 30 s of full scale raises it at 0.03 dB a frame up to its cap
  EXPECT_EQ(d.floor_db(), -30.0F);
}

struct Events : ::testing::Test {
  voice_follow::VoiceFollowShared shared;
  std::optional<VoiceActivity> apply(audio::CaptureEvent event) { return voice_follow::apply_capture_event(shared, event); }
  static audio::CaptureEvent chunk(std::vector<std::int16_t> samples) { return audio::AudioChunk{std::move(samples), {}, 0}; }
};

TEST_F(Events, SpeechChangesArePublishedOnce) {
  const auto loud = at_db(-20);
  EXPECT_EQ(apply(chunk({})), std::nullopt);
  EXPECT_EQ(apply(chunk(frames(6, loud))), (VoiceActivity{true, true, std::nullopt}));
  EXPECT_EQ(shared.changes, 1U);
  EXPECT_EQ(apply(chunk(frames(6, loud))), std::nullopt);
  // One long chunk in which speaking ends and starts again publishes nothing.
  auto long_chunk = frames(70, 0);
  const auto more = frames(6, loud);
  long_chunk.insert(long_chunk.end(), more.begin(), more.end());
  EXPECT_EQ(apply(chunk(long_chunk)), std::nullopt);
  EXPECT_EQ(shared.changes, 1U);
}

TEST_F(Events, IssuesAndReopens) {
  apply(chunk(frames(6, at_db(-20))));
  const auto issue = audio::CaptureIssue{audio::CaptureIssueKind::Disconnected, "the capture's own text"};
  const VoiceActivity gone{false, false, "The microphone was disconnected. Olvarn will resume when a microphone is available."};
  EXPECT_EQ(apply(issue), gone);
  EXPECT_EQ(shared.changes, 2U);
  EXPECT_EQ(apply(issue), std::nullopt);
  EXPECT_EQ(shared.detector.floor_db(), -70.0F);

  const auto opened = [](audio::OpenCause cause) { return audio::CaptureOpened{{16000, 1, true}, cause, false}; };
  EXPECT_EQ(apply(opened(audio::OpenCause::Resumed)), (VoiceActivity{false, true, std::nullopt}));  // was unavailable
  apply(chunk(frames(3, at_db(-20))));
  EXPECT_EQ(apply(opened(audio::OpenCause::AecReferenceChanged)), std::nullopt);
  EXPECT_EQ(shared.detector.count(), 3U);  // the detector kept its state
  EXPECT_EQ(apply(opened(audio::OpenCause::DefaultDeviceChanged)), std::nullopt);  // same activity, but a fresh detector
  EXPECT_EQ(shared.detector.count(), 0U);
}

TEST(VoiceActivityJson, KeysInOrder) {
  EXPECT_EQ(voice_follow::activity_json({true, true, std::nullopt}), R"({"speaking":true,"available":true,"message":null})");
  EXPECT_EQ(voice_follow::activity_json({false, false, "No microphone."}),
            R"({"speaking":false,"available":false,"message":"No microphone."})");
  EXPECT_EQ(voice_follow::activity_message(audio::CaptureIssueKind::NoDevice),
            "No microphone is available. Connect one and Olvarn will pick it up.");
  EXPECT_EQ(voice_follow::activity_message(audio::CaptureIssueKind::PermissionDenied),
            audio::capture_issue_text(audio::Speaker::You, false, audio::CaptureIssueKind::PermissionDenied));
}

}  // namespace
