// The real echo processor (AEC3) behind the software echo control, on a generated scene: the
// computer plays speech that reaches the microphone 40 ms later through a small room, while the
// user talks alone and then over it. Reports the echo return loss enhancement (ERLE).
#include "audio/echo.hpp"
#include "fixture_audio.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace olvarn::audio {
namespace {

using testing::best_match;
using testing::db;
using testing::energy;

constexpr std::size_t kRate = 16'000;
constexpr std::size_t kChunk = 320;  // 20 ms, as the capture delivers it
const SteadyTime kEchoStart = SteadyTime{} + std::chrono::hours(1);

std::size_t at_seconds(double s) { return static_cast<std::size_t>(s * kRate); }

struct Scene {
  std::vector<double> played;  // the "them" audio, also the echo reference
  std::vector<double> talker;  // the user's own voice at the microphone
  std::vector<double> mic;     // echo + talker + a little noise
  std::size_t far_end = 0;     // far speech alone until here
  std::size_t near_alone_from = 0, near_alone_to = 0;
  std::size_t double_talk_from = 0, double_talk_to = 0;
};

Scene make_scene() {
  const auto far = testing::load_fixture("far_speech.raw");
  const auto near = testing::load_fixture("near_speech.raw");
  Scene s;
  const std::size_t gap = at_seconds(0.5);
  s.far_end = far.size();
  s.near_alone_from = s.far_end + gap;
  s.near_alone_to = s.near_alone_from + near.size();
  s.double_talk_from = s.near_alone_to + gap;
  s.double_talk_to = s.double_talk_from + near.size();
  const std::size_t total = s.double_talk_to + gap;
  s.played.assign(total, 0.0);
  s.talker.assign(total, 0.0);
  for (std::size_t k = 0; k < far.size(); ++k) s.played[k] = far[k];
  for (std::size_t k = 0; k < near.size() && s.double_talk_from + k < total; ++k) {
    s.played[s.double_talk_from + k] = far[k % far.size()];
  }
  for (std::size_t k = 0; k < near.size(); ++k) {
    s.talker[s.near_alone_from + k] = near[k];
    s.talker[s.double_talk_from + k] = near[k];
  }
  // A direct path 40 ms away and two reflections, below the talker.
  struct Tap {
    std::size_t delay;
    double gain;
  };
  const Tap room[] = {{640, 0.3}, {720, 0.12}, {880, 0.06}};
  s.mic.assign(total, 0.0);
  std::uint32_t noise = 12345;
  for (std::size_t k = 0; k < total; ++k) {
    double v = s.talker[k];
    for (const auto& tap : room) {
      if (k >= tap.delay) v += tap.gain * s.played[k - tap.delay];
    }
    noise = noise * 1664525U + 1013904223U;
    v += static_cast<double>(noise >> 29) - 3.5;  // about -80 dBFS
    s.mic[k] = v;
  }
  return s;
}

std::vector<std::int16_t> to_samples(const std::vector<double>& x, std::size_t from, std::size_t n) {
  std::vector<std::int16_t> out(n);
  for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<std::int16_t>(std::clamp(std::lround(x[from + k]), -32768L, 32767L));
  return out;
}

TEST(EchoControl, RemovesThePlaybackAndKeepsTheUsersVoice) {
  const Scene s = make_scene();
  ASSERT_GT(s.far_end, at_seconds(5.0));

  auto history = std::make_shared<RenderHistory>();
  SoftwareEchoCanceller canceller(create_echo_processor(), history);
  std::vector<double> out(s.mic.size(), 0.0);
  auto place = [&](const std::vector<AudioChunk>& chunks) {
    for (const auto& c : chunks) {
      const auto at = static_cast<std::size_t>((c.captured_at - kEchoStart) / std::chrono::nanoseconds(62'500));
      for (std::size_t k = 0; k < c.samples.size() && at + k < out.size(); ++k) out[at + k] = c.samples[k];
    }
  };
  EchoStats after_far;
  for (std::size_t at = 0; at + kChunk <= s.mic.size(); at += kChunk) {
    if (at <= s.far_end && at + kChunk > s.far_end) after_far = canceller.processor().echo_stats();
    const SteadyTime when = kEchoStart + std::chrono::nanoseconds(static_cast<std::int64_t>(at) * 62'500);
    push_render_audio(*history, to_samples(s.played, at, kChunk), when);
    place(push_capture_audio(canceller, AudioChunk{to_samples(s.mic, at, kChunk), when, 0}));
  }
  place(finish_echo_drain(canceller));
  EXPECT_EQ(canceller.late(), 0U);

  // Echo alone, after 2 s to converge.
  const std::size_t from = at_seconds(2.0);
  const double erle = db(energy(s.mic, from, s.far_end) / energy(out, from, s.far_end));
  // The user alone: the voice passes nearly untouched.
  const std::size_t a = s.near_alone_from + at_seconds(0.1), b = s.near_alone_to;
  const double near_gain = db(energy(out, a, b) / energy(s.talker, a, b));
  // The module hands its output back a few milliseconds late; find by how much.
  const auto near_match = best_match(out, s.talker, a, b, 320);
  // Both at once: the voice still dominates what is left.
  const std::size_t c = s.double_talk_from + at_seconds(0.1), d = s.double_talk_to;
  const auto double_talk_match = best_match(out, s.talker, c, d, 320);
  // ... and the echo in it is mostly gone.
  std::vector<double> echo(s.mic.size());
  for (std::size_t k = 0; k < echo.size(); ++k) echo[k] = s.mic[k] - s.talker[k];
  const auto echo_in_out = best_match(out, echo, c, d, 320);
  const auto echo_in_mic = best_match(s.mic, echo, c, d, 0);
  const EchoStats stats = after_far;
  std::printf("echo control: ERLE %.1f dB (the module reports %.1f dB, delay %d ms); user alone %.2f dB, correlation "
              "%.3f with the output %d samples late; double talk: voice correlation %.3f, echo correlation %.3f "
              "(microphone %.3f)\n",
              erle, stats.erle_db.value_or(-1.0), stats.delay_ms.value_or(-1), near_gain, near_match.correlation,
              -near_match.lag, double_talk_match.correlation, echo_in_out.correlation, echo_in_mic.correlation);
  RecordProperty("erle_db", std::to_string(erle));

  EXPECT_GT(erle, 20.0);
  EXPECT_GT(near_gain, -3.0);
  EXPECT_LT(near_gain, 1.0);
  EXPECT_GT(near_match.correlation, 0.9);
  EXPECT_GT(double_talk_match.correlation, 0.7);
  EXPECT_LT(echo_in_out.correlation, echo_in_mic.correlation / 2);
  EXPECT_TRUE(stats.erle_db.has_value());
  EXPECT_TRUE(stats.delay_ms.has_value());
}

}  // namespace
}  // namespace olvarn::audio
