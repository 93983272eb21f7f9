// Voice follow on a private PulseAudio daemon: its own microphone capture, fed through a virtual
// microphone with generated speech and with silence, reported as "vyr:voice-activity".
#include "runtime/runtime.hpp"  // before any other Asio header

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "audio/fixture_audio.hpp"
#include "audio/pulse_daemon.hpp"
#include "platform/pulse/pulse_capture.hpp"
#include "session_state/overlay_session.hpp"
#include "support/recording_app.hpp"
#include "support/run_task.hpp"
#include "voice_follow/end_voice_follow.hpp"
#include "voice_follow/voice_follow.hpp"
#include "window/window_states.hpp"

namespace {

using namespace olvarn;
using namespace std::chrono_literals;
using audio::testing::ChildProcess;
using audio::testing::PulseDaemon;

constexpr std::string_view kAvailable = R"({"speaking":false,"available":true,"message":null})";
constexpr std::string_view kSpeaking = R"({"speaking":true,"available":true,"message":null})";
constexpr std::string_view kNoMicrophone =
    R"({"speaking":false,"available":false,"message":"No microphone is available. Connect one and Olvarn will pick it up."})";

// The live backend, slowed down so that a stop can arrive while a start waits for its capture.
class SlowBackend final : public audio::CaptureBackend {
 public:
  SlowBackend(std::shared_ptr<const audio::CaptureBackend> inner, std::atomic<bool>& entered)
      : inner_(std::move(inner)), entered_(entered) {}
  tl::expected<audio::CaptureHandle, std::string> start(audio::Speaker role, audio::CaptureTarget target,
                                                        audio::CaptureSender sender, audio::StopFlag stop) const override {
    entered_ = true;
    std::this_thread::sleep_for(400ms);
    return inner_->start(role, std::move(target), std::move(sender), std::move(stop));
  }
  std::vector<audio::Speaker> channels() const override { return inner_->channels(); }
  bool is_replay() const override { return false; }
  std::vector<std::pair<audio::Speaker, std::string>> unavailable() const override { return {}; }

 private:
  std::shared_ptr<const audio::CaptureBackend> inner_;
  std::atomic<bool>& entered_;
};

boost::asio::awaitable<bool> stopped(shell::AppHandle& app) {
  co_await voice_follow::stop_voice_follow(app);
  co_return true;
}

class VoiceFollowPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    pulse_ = std::make_unique<PulseDaemon>();
    ASSERT_TRUE(pulse_->ready()) << pulse_->failure();
    ASSERT_TRUE(pulse_->load_module({"module-null-sink", "sink_name=speakers", "rate=48000", "channels=2"}));
    ASSERT_TRUE(pulse_->pactl({"set-default-sink", "speakers"}));
    auto platform = platform::pulse::make_pulse_capture_platform();
    voice->capture_backend = [this, platform] {
      ++captures_opened;
      return audio::make_live_capture_backend(platform);
    };
    app.registry.manage(voice);
    app.registry.manage(overlay_session);
  }
  void TearDown() override {
    if (voice->session) stop();
    rt.shutdown();
    if (HasFailure() && pulse_) std::printf("daemon log:\n%s\n", pulse_->log().c_str());
  }

  void set_overlay(bool on) {
    if (on) {
      overlay_session->open(false);
    } else {
      (void)overlay_session->take(session::SessionEnd::mainMode);
    }
  }
  // A remapped monitor is a source that is not a monitor: the server treats it as a microphone.
  std::optional<unsigned> add_microphone() {
    if (!mic_feed_) mic_feed_ = pulse_->load_module({"module-null-sink", "sink_name=mic_feed", "rate=48000", "channels=2"});
    auto index = pulse_->load_module({"module-remap-source", "source_name=virtual_mic", "master=mic_feed.monitor"});
    EXPECT_TRUE(index.has_value());
    EXPECT_TRUE(pulse_->pactl({"set-default-source", "virtual_mic"}));
    return index;
  }
  ChildProcess speak() {
    return pulse_->spawn({"paplay", "--device=mic_feed", audio::testing::fixture_path("mic_speech_48k.wav")});
  }
  std::optional<tl::expected<void, std::string>> start() {
    return test_support::run_task(rt, voice_follow::voice_follow_start(app));
  }
  void stop() { EXPECT_TRUE(test_support::run_task(rt, stopped(app))); }

  // The payloads of "vyr:voice-activity" so far, as written.
  std::vector<std::string> activity() {
    std::lock_guard lock(app.mutex);
    std::vector<std::string> out;
    for (const auto& [event, text] : app.texts) {
      if (event == voice_follow::kActivityEvent) out.push_back(text);
    }
    return out;
  }
  // Waits up to `limit` for the `n`-th activity event; its payload, or empty.
  std::string wait_for_activity(std::size_t n, std::chrono::milliseconds limit = 15s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      auto seen = activity();
      if (seen.size() >= n) return seen[n - 1];
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }
  std::size_t capture_streams() {
    auto listed = pulse_->pactl({"list", "short", "source-outputs"});
    if (!listed) return 0;
    return static_cast<std::size_t>(std::count(listed->begin(), listed->end(), '\n'));
  }

  runtime::Runtime rt;
  test_support::RecordingApp app{rt};
  std::shared_ptr<voice_follow::VoiceFollowState> voice = std::make_shared<voice_follow::VoiceFollowState>();
  std::shared_ptr<session::OverlaySessionState> overlay_session = std::make_shared<session::OverlaySessionState>();
  std::atomic<int> captures_opened{0};
  std::unique_ptr<PulseDaemon> pulse_;
  std::optional<unsigned> mic_feed_;
};

TEST_F(VoiceFollowPulse, OutsideTheOverlayNothingIsCaptured) {
  add_microphone();
  auto refused = start();
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, tl::make_unexpected(std::string(voice_follow::kNotInOverlay)));
  EXPECT_EQ(captures_opened.load(), 0);
  EXPECT_TRUE(activity().empty());
  stop();  // nothing runs: no event
  EXPECT_TRUE(activity().empty());
}

TEST_F(VoiceFollowPulse, SpeechAndSilenceFromTheMicrophoneAreReported) {
  add_microphone();
  const std::size_t streams_before = capture_streams();  // the remapped microphone reads its master too
  set_overlay(true);
  auto started = start();
  ASSERT_TRUE(started && *started) << (started ? started->error() : "no answer");
  EXPECT_EQ(wait_for_activity(1), kAvailable);

  // Silence alone says nothing; speech turns speaking on, and the silence after it off again.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(activity().size(), 1U);
  auto player = speak();
  EXPECT_EQ(wait_for_activity(2), kSpeaking);
  EXPECT_EQ(wait_for_activity(3), kAvailable);
  player.wait(10s);

  // A second start opens no second capture and repeats where things stand.
  ASSERT_TRUE(start());
  EXPECT_EQ(wait_for_activity(4), kAvailable);
  EXPECT_EQ(captures_opened.load(), 1);
  EXPECT_EQ(capture_streams(), streams_before + 1);

  // A stop while speaking ends with "not speaking"; a second stop says nothing.
  auto again = speak();
  EXPECT_EQ(wait_for_activity(5), kSpeaking);
  stop();
  EXPECT_EQ(wait_for_activity(6), kAvailable);
  EXPECT_FALSE(voice->session.has_value());
  EXPECT_FALSE(voice->stop_flag);
  for (int i = 0; i < 100 && capture_streams() != streams_before; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(capture_streams(), streams_before);
  stop();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(activity().size(), 6U);
}

TEST_F(VoiceFollowPulse, WithoutAMicrophoneItWaitsForOne) {
  set_overlay(true);
  auto started = start();
  ASSERT_TRUE(started && *started) << (started ? started->error() : "no answer");
  EXPECT_EQ(wait_for_activity(1), kNoMicrophone);
  add_microphone();  // the capture keeps retrying and finds it
  EXPECT_EQ(wait_for_activity(2, 20s), kAvailable);
}

TEST_F(VoiceFollowPulse, LeavingTheOverlayEndsVoiceFollowWithoutWaiting) {
  add_microphone();
  set_overlay(true);
  ASSERT_TRUE(start());
  ASSERT_EQ(wait_for_activity(1), kAvailable);
  auto flag = voice->stop_flag;
  ASSERT_TRUE(flag);
  set_overlay(false);
  voice_follow::end_voice_follow(app);
  EXPECT_TRUE(flag->load());  // set at once, before the detached stop runs
  for (int i = 0; i < 250 && voice->session.has_value(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(voice->session.has_value());
  EXPECT_EQ(*start(), tl::make_unexpected(std::string(voice_follow::kNotInOverlay)));
}

TEST_F(VoiceFollowPulse, AStopDuringAStartUndoesTheStart) {
  add_microphone();
  const std::size_t streams_before = capture_streams();
  set_overlay(true);
  std::atomic<bool> entered{false};
  auto live = voice->capture_backend;
  voice->capture_backend = [live, &entered] { return std::make_shared<SlowBackend>(live(), entered); };
  auto starting = test_support::start_task(rt, voice_follow::voice_follow_start(app));
  for (int i = 0; i < 250 && !entered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(entered);
  voice_follow::end_voice_follow(app);  // the window left the overlay's session, say
  auto outcome = starting.wait();
  ASSERT_TRUE(outcome.value) << outcome.failure;
  EXPECT_TRUE(*outcome.value);  // still in the overlay: null, not an error
  for (int i = 0; i < 100 && capture_streams() != streams_before; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(capture_streams(), streams_before);
  EXPECT_FALSE(voice->session.has_value());
  EXPECT_TRUE(activity().empty());
}

}  // namespace
