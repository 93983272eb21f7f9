// The real echo processor (AEC3) behind the software echo control, on the generated speech scene
// of echo_scene.hpp: the computer plays speech that reaches the microphone 40 ms later through a
// small room, while the user talks alone and then over it. The scene runs once for the suite;
// each test reads one side of what came out.
#include "audio/echo.hpp"
#include "echo_scene.hpp"
#include "fixture_audio.hpp"

#include <gtest/gtest.h>
#include <system_wrappers/include/cpu_features_wrapper.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace olvarn::audio {
namespace {

using testing::best_match;
using testing::scene_samples;

class EchoControl : public ::testing::Test {
 protected:
  struct Outcome {
    testing::EchoScene scene;
    testing::EchoSceneRun run;
    testing::EchoSceneMeasures measures;
  };

  static void SetUpTestSuite() {
    auto scene = testing::make_echo_scene(testing::load_fixture("far_speech.raw"), testing::load_fixture("near_speech.raw"));
    auto run = testing::run_echo_scene(scene, create_echo_processor());
    const auto measures = testing::measure_echo_scene(scene, run);
    outcome_ = Outcome{std::move(scene), std::move(run), measures};
    const auto& m = outcome_->measures;
    std::printf("echo control: ERLE %.1f dB; user alone %.2f dB, correlation %.3f with the output %d samples late; "
                "double talk: voice kept %.2f dB against alone, voice correlation %.3f, echo left %.1f dB\n",
                m.erle_db, m.near_alone_db, m.near_alone_match.correlation, -m.near_alone_match.lag, m.double_talk_db,
                m.double_talk_match.correlation, m.double_talk_echo_db);
  }
  static void TearDownTestSuite() { outcome_.reset(); }

  void SetUp() override { ASSERT_GT(outcome_->scene.far_end - outcome_->scene.far_from, scene_samples(5.0)); }

  static const Outcome& outcome() { return *outcome_; }

 private:
  static inline std::optional<Outcome> outcome_;
};

// The module picks its vector kernels from its processor check: the AVX2 ones wherever the
// processor and the kernel allow them (they also use FMA), the SSE2 ones elsewhere.
TEST(EchoKernels, TheModuleTakesItsAvx2KernelsWhereTheProcessorHasThem) {
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  EXPECT_EQ(webrtc::GetCPUInfo(webrtc::kAVX2) != 0, avx2);
  EXPECT_EQ(webrtc::GetCPUInfo(webrtc::kSSE2) != 0, __builtin_cpu_supports("sse2") != 0);
  EXPECT_EQ(webrtc::GetCPUInfo(webrtc::kSSE3) != 0, __builtin_cpu_supports("sse3") != 0);
}

TEST_F(EchoControl, EveryFrameHadItsReferenceInTime) {
  EXPECT_GT(outcome().run.frames, 0U);
  EXPECT_EQ(outcome().run.late, 0U);
}

TEST_F(EchoControl, RemovesTheEchoOfFarSpeechAlone) {
  const auto& m = outcome().measures;
  RecordProperty("erle_db", std::to_string(m.erle_db));
  EXPECT_GE(m.erle_db, 40.0);
  // The module's own figures exist once it has had far speech.
  const EchoStats& stats = outcome().run.after_far;
  EXPECT_TRUE(stats.erle_db.has_value());
  EXPECT_TRUE(stats.delay_ms.has_value());
}

TEST_F(EchoControl, LeavesTheUserAloneAsTheyAre) {
  const auto& m = outcome().measures;
  EXPECT_GT(m.near_alone_db, -1.0);
  EXPECT_LT(m.near_alone_db, 1.0);
  EXPECT_GT(m.near_alone_match.correlation, 0.9);
}

TEST_F(EchoControl, KeepsTheUsersVoiceOverFarSpeechAndRemovesTheEcho) {
  const auto& [s, run, m] = outcome();
  RecordProperty("double_talk_db", std::to_string(m.double_talk_db));
  // The voice keeps nearly its level alone (the suppressor's tuning for the user dominating).
  EXPECT_GE(m.double_talk_db, -1.0);
  EXPECT_LT(m.double_talk_db, 1.0);
  EXPECT_GT(m.double_talk_match.correlation, 0.85);
  // ... and the echo in it is mostly gone.
  const std::size_t c = s.double_talk_from + scene_samples(0.1), d = s.double_talk_to;
  std::vector<double> echo(s.mic.size());
  for (std::size_t k = 0; k < echo.size(); ++k) echo[k] = s.mic[k] - s.talker[k];
  const auto echo_in_out = best_match(run.out, echo, c, d, 320);
  const auto echo_in_mic = best_match(s.mic, echo, c, d, 0);
  EXPECT_LT(echo_in_out.correlation, echo_in_mic.correlation / 2);
  EXPECT_LT(m.double_talk_echo_db, -20.0);
}

// Wireless speakers play what the system audio's monitor carries hundreds of milliseconds later,
// beyond what the module's delay filters reach. Where the output says when it plays, the
// reference is placed there and the echo goes as at a wired output, also when the report is a
// little long; where it says nothing, the echo past the filters' reach stays.
TEST(EchoAtALateOutput, TheOutputsOwnLatencyPlacesTheReference) {
  struct Case {
    int late_ms;  // the output's latency after the monitor, on top of the room's 40 ms
    int told_ms;  // what the output says (0: nothing)
    bool removed;
  };
  const Case cases[] = {
      {240, 240, true}, {400, 400, true}, {400, 460, true}, {400, 360, true}, {400, 0, false},
  };
  const auto far = testing::load_fixture("far_speech.raw");
  const auto near = testing::load_fixture("near_speech.raw");
  for (const auto& c : cases) {
    const auto ms = [](int v) { return static_cast<std::size_t>(v) * testing::kSceneRate / 1000; };
    const auto scene = testing::make_echo_scene(far, near, ms(c.late_ms));
    const auto run = testing::run_echo_scene(scene, create_echo_processor(), ms(c.told_ms));
    const auto m = testing::measure_echo_scene(scene, run);
    if (c.removed) {
      EXPECT_GE(m.erle_db, 40.0) << "late " << c.late_ms << " ms, told " << c.told_ms;
      EXPECT_LT(m.double_talk_echo_db, -20.0) << "late " << c.late_ms << " ms, told " << c.told_ms;
    } else {
      EXPECT_LT(m.erle_db, 20.0) << "late " << c.late_ms << " ms, not told";
    }
  }
}

}  // namespace
}  // namespace olvarn::audio
