// Capture on a real PulseAudio daemon that each test starts for itself: null sinks as playback
// devices, a remapped monitor as the microphone, espeak-ng speech played with paplay.
#include "audio/capture.hpp"
#include "audio/capture_device.hpp"
#include "fixture_audio.hpp"
#include "platform/pulse/process_tree.hpp"
#include "platform/pulse/pulse_capture.hpp"
#include "pulse_daemon.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace olvarn::audio {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::PulseDaemon;

struct Capture {
  CaptureHandle handle;
  CaptureReceiver receiver;
};

Capture start(Speaker role, CaptureTarget target = {}) {
  auto [sender, receiver] = make_capture_queue(kListeningQueueCapacity);
  auto handle = start_capture_thread(platform::pulse::make_pulse_capture_platform(), role, std::move(target),
                                     std::move(sender), make_stop_flag());
  EXPECT_TRUE(handle.has_value());
  return Capture{std::move(*handle), std::move(receiver)};
}

// Events until `done` says so or `limit` passes (real time); the audio chunks are kept too.
struct Heard {
  std::vector<CaptureEvent> notices;
  std::vector<AudioChunk> chunks;
  std::vector<double> samples;  // every chunk, joined
};

Heard listen(CaptureReceiver& rx, std::chrono::seconds limit, const std::function<bool(const Heard&)>& done) {
  Heard heard;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(heard)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    auto next = testing::next_event(rx, left);
    if (!std::holds_alternative<CaptureEvent>(next)) break;
    auto& event = std::get<CaptureEvent>(next);
    if (auto* chunk = std::get_if<AudioChunk>(&event)) {
      heard.samples.insert(heard.samples.end(), chunk->samples.begin(), chunk->samples.end());
      heard.chunks.push_back(std::move(*chunk));
    } else {
      heard.notices.push_back(std::move(event));
    }
  }
  return heard;
}

// The first notice, or an empty optional when none came in time.
template <class T>
std::optional<T> wait_for_notice(CaptureReceiver& rx, std::chrono::seconds limit) {
  const auto heard = listen(rx, limit, [](const Heard& h) {
    return std::any_of(h.notices.begin(), h.notices.end(), [](const CaptureEvent& e) { return std::holds_alternative<T>(e); });
  });
  for (const auto& e : heard.notices) {
    if (std::holds_alternative<T>(e)) return std::get<T>(e);
  }
  return std::nullopt;
}

std::size_t onset(const std::vector<double>& x, double threshold = 1500.0) {
  for (std::size_t k = 0; k < x.size(); ++k) {
    if (std::abs(x[k]) > threshold) return k;
  }
  return x.size();
}

// How well the heard audio holds `speech`, wherever in it.
double match_with(const std::vector<double>& heard, const std::vector<std::int16_t>& speech) {
  return testing::match_anywhere(heard, std::vector<double>(speech.begin(), speech.end()));
}

bool heard_whole(const Heard& h, std::size_t speech_samples) {
  const std::size_t at = onset(h.samples);
  return at < h.samples.size() && h.samples.size() - at >= speech_samples;
}

class PulseCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    pulse_ = std::make_unique<PulseDaemon>();
    ASSERT_TRUE(pulse_->ready()) << pulse_->failure();
  }
  void TearDown() override {
    if (HasFailure() && pulse_) std::printf("daemon log:\n%s\n", pulse_->log().c_str());
  }

  PulseDaemon& pulse() { return *pulse_; }

  std::optional<unsigned> add_speakers() {
    auto index = pulse().load_module({"module-null-sink", "sink_name=speakers", "rate=48000", "channels=2"});
    EXPECT_TRUE(index.has_value());
    EXPECT_TRUE(pulse().pactl({"set-default-sink", "speakers"}));
    return index;
  }
  // A remapped monitor is a source that is not a monitor: the server treats it as a microphone.
  // Its sink never rewinds: a sink that does re-renders what it already played when a stream
  // joins, and its monitor's audio jumps in time, which a microphone's never does.
  std::optional<unsigned> add_microphone() {
    if (!mic_feed_) {
      mic_feed_ = pulse().load_module({"module-null-sink", "sink_name=mic_feed", "rate=48000", "channels=2", "norewinds=1"});
      EXPECT_TRUE(mic_feed_.has_value());
    }
    auto index = pulse().load_module({"module-remap-source", "source_name=virtual_mic", "master=mic_feed.monitor"});
    EXPECT_TRUE(index.has_value());
    EXPECT_TRUE(pulse().pactl({"set-default-source", "virtual_mic"}));
    return index;
  }
  ChildProcess play(const std::string& device, const std::string& fixture) {
    return pulse().spawn({"paplay", "--device=" + device, testing::fixture_path(fixture)});
  }

 private:
  std::unique_ptr<PulseDaemon> pulse_;
  std::optional<unsigned> mic_feed_;
};

TEST_F(PulseCapture, TheMicrophoneDeliversWhatIsSpokenIntoItInSmallTimedChunks) {
  add_speakers();
  add_microphone();
  auto c = start(Speaker::You);
  ASSERT_TRUE(c.handle.start().has_value()) << c.handle.start().error().message;
  EXPECT_FALSE(c.handle.start()->native_echo_cancellation);
  const auto opened = wait_for_notice<CaptureOpened>(c.receiver, 10s);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, (CaptureOpened{CaptureFormat{48'000, 2, true}, OpenCause::Opened, false}));

  const auto speech = testing::load_fixture("mic_speech.raw");
  auto player = play("mic_feed", "mic_speech_48k.wav");
  const auto heard = listen(c.receiver, 30s, [&](const Heard& h) { return heard_whole(h, speech.size()); });
  ASSERT_TRUE(heard_whole(heard, speech.size())) << "heard " << heard.samples.size() << " samples";
  EXPECT_GT(match_with(heard.samples, speech), 0.8);

  // Small fragments: chunks of tens of milliseconds, not the server's default of seconds.
  std::size_t largest = 0;
  for (const auto& chunk : heard.chunks) largest = std::max(largest, chunk.samples.size());
  EXPECT_LE(largest, 3200U);
  // Capture instants follow the audio: each chunk starts about where the previous one ended.
  for (std::size_t k = 1; k < heard.chunks.size(); ++k) {
    const auto& prev = heard.chunks[k - 1];
    const auto expected = prev.captured_at + std::chrono::microseconds(prev.samples.size() * 1'000'000 / kOutputRate);
    const auto off = heard.chunks[k].captured_at - expected;
    EXPECT_LT(std::chrono::abs(off), 50ms) << "chunk " << k;
    EXPECT_EQ(heard.chunks[k].dropped_before, 0U);
  }
}

TEST_F(PulseCapture, APlaybackMonitorIsNotTakenForAMicrophoneAndOneArrivingIsPickedUp) {
  add_speakers();  // the server now offers only "speakers.monitor" as its default source
  auto c = start(Speaker::You);
  ASSERT_FALSE(c.handle.start().has_value());
  EXPECT_EQ(c.handle.start().error(),
            (CaptureIssue{CaptureIssueKind::NoDevice, "No microphone is available. Connect one and Olvarn will pick it up."}));
  const auto issue = wait_for_notice<CaptureIssue>(c.receiver, 10s);
  ASSERT_TRUE(issue.has_value());
  EXPECT_EQ(issue->kind, CaptureIssueKind::NoDevice);

  add_microphone();
  const auto opened = wait_for_notice<CaptureOpened>(c.receiver, 10s);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->cause, OpenCause::Opened);
}

TEST_F(PulseCapture, UnloadingTheMicrophoneRaisesTheIssueAndCaptureResumesWhenItReturns) {
  add_speakers();
  const auto mic = add_microphone();
  ASSERT_TRUE(mic.has_value());
  auto c = start(Speaker::You);
  ASSERT_TRUE(c.handle.start().has_value());
  ASSERT_TRUE(wait_for_notice<CaptureOpened>(c.receiver, 10s).has_value());

  ASSERT_TRUE(pulse().pactl({"unload-module", std::to_string(*mic)}));
  const auto issue = wait_for_notice<CaptureIssue>(c.receiver, 10s);
  ASSERT_TRUE(issue.has_value());
  EXPECT_EQ(*issue, (CaptureIssue{CaptureIssueKind::NoDevice, "No microphone is available. Connect one and Olvarn will pick it up."}));

  add_microphone();
  ASSERT_TRUE(wait_for_notice<CaptureOpened>(c.receiver, 10s).has_value());
  const auto speech = testing::load_fixture("mic_speech.raw");
  auto player = play("mic_feed", "mic_speech_48k.wav");
  const auto heard = listen(c.receiver, 30s, [&](const Heard& h) { return heard_whole(h, speech.size() / 2); });
  EXPECT_TRUE(heard_whole(heard, speech.size() / 2));
}

TEST_F(PulseCapture, SystemAudioIsWhatTheDefaultPlaybackDevicePlays) {
  add_speakers();
  auto c = start(Speaker::Them);
  ASSERT_TRUE(c.handle.start().has_value()) << c.handle.start().error().message;
  const auto opened = wait_for_notice<CaptureOpened>(c.receiver, 10s);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->format, (CaptureFormat{48'000, 2, true}));

  const auto speech = testing::load_fixture("app_speech.raw");
  auto player = play("speakers", "app_speech_48k.wav");
  auto heard = listen(c.receiver, 10s, [&](const Heard& h) { return onset(h.samples) < h.samples.size(); });
  ASSERT_LT(onset(heard.samples), heard.samples.size()) << "nothing heard";

  const auto rest = listen(c.receiver, 30s, [&](const Heard& h) { return h.samples.size() >= speech.size(); });
  heard.samples.insert(heard.samples.end(), rest.samples.begin(), rest.samples.end());
  ASSERT_TRUE(heard_whole(heard, speech.size()));
  EXPECT_GT(match_with(heard.samples, speech), 0.8);

}

// Network speakers play what their monitor carries a fixed 300 ms later (a tunnel sink with its own
// latency, as wireless outputs have). The system audio says when the output plays it, and the
// microphone in the room behind those speakers hears it then: placed there, the echo reference
// lines up with the echo, where its capture instant is the speakers' latency early.
TEST_F(PulseCapture, SystemAudioSaysWhenALateOutputPlaysItAndTheRoomHearsItThen) {
  ASSERT_TRUE(pulse().load_module({"module-null-sink", "sink_name=room", "rate=48000", "channels=2", "norewinds=1"}));
  ASSERT_TRUE(pulse().load_module({"module-tunnel-sink", "sink_name=speakers", "server=unix:" + pulse().folder() + "/native",
                                   "sink=room", "latency_msec=300", "rate=48000", "channels=2"}));
  ASSERT_TRUE(pulse().pactl({"set-default-sink", "speakers"}));
  ASSERT_TRUE(pulse().load_module({"module-remap-source", "source_name=virtual_mic", "master=room.monitor"}));
  ASSERT_TRUE(pulse().pactl({"set-default-source", "virtual_mic"}));

  auto them = start(Speaker::Them);
  auto you = start(Speaker::You);
  ASSERT_TRUE(them.handle.start().has_value()) << them.handle.start().error().message;
  ASSERT_TRUE(you.handle.start().has_value()) << you.handle.start().error().message;
  ASSERT_TRUE(wait_for_notice<CaptureOpened>(them.receiver, 10s).has_value());
  ASSERT_TRUE(wait_for_notice<CaptureOpened>(you.receiver, 10s).has_value());

  // Something already plays, as in a call: the output's latency holds from when it started (the
  // line follows a change of latency a few reports late).
  auto call = pulse().spawn({"pacat", "--device=speakers", "/dev/zero"});
  const auto lead_of = [](const AudioChunk& c) { return c.played_at ? *c.played_at - c.captured_at : SteadyTime::duration{}; };
  const auto settled = listen(them.receiver, 10s, [&](const Heard& h) { return !h.chunks.empty() && lead_of(h.chunks.back()) > 200ms; });
  ASSERT_FALSE(settled.chunks.empty());
  ASSERT_GT(lead_of(settled.chunks.back()), 200ms) << "the output's latency was not told";

  const auto speech = testing::load_fixture("app_speech.raw");
  auto player = play("speakers", "app_speech_48k.wav");
  // Both queues hold seconds of audio: one is read after the other.
  const auto played = listen(them.receiver, 30s, [&](const Heard& h) { return heard_whole(h, speech.size() / 2); });
  const auto heard = listen(you.receiver, 30s, [&](const Heard& h) { return heard_whole(h, speech.size() / 2); });
  ASSERT_TRUE(heard_whole(played, speech.size() / 2));
  ASSERT_TRUE(heard_whole(heard, speech.size() / 2));

  // The instant of the speech's first loud sample on a chunk line, by capture or by play.
  const auto onset_at = [](const Heard& h, bool by_play) -> std::optional<SteadyTime> {
    const std::size_t at = onset(h.samples);
    std::size_t from = 0;
    for (const auto& chunk : h.chunks) {
      if (at < from + chunk.samples.size()) {
        if (by_play && !chunk.played_at) return std::nullopt;
        const SteadyTime start = by_play ? *chunk.played_at : chunk.captured_at;
        return start + std::chrono::microseconds((at - from) * 1'000'000 / kOutputRate);
      }
      from += chunk.samples.size();
    }
    return std::nullopt;
  };
  const auto plays = onset_at(played, true);
  const auto carried = onset_at(played, false);
  const auto in_room = onset_at(heard, false);
  ASSERT_TRUE(plays.has_value()) << "the system audio did not say when it plays";
  ASSERT_TRUE(carried.has_value() && in_room.has_value());
  RecordProperty("room_after_play_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*in_room - *plays).count()));
  EXPECT_GT(*in_room - *carried, 200ms);  // the monitor carries it early: the latency is real
  EXPECT_LT(std::chrono::abs(*in_room - *plays), 60ms)
      << "the room hears it " << std::chrono::duration_cast<std::chrono::milliseconds>(*in_room - *plays).count()
      << " ms after the output says it plays";

  // The played line runs on with the audio, chunk after chunk: the server's scattered reports
  // are smoothed.
  for (std::size_t k = 1; k < played.chunks.size(); ++k) {
    const auto& prev = played.chunks[k - 1];
    const auto& next = played.chunks[k];
    ASSERT_TRUE(prev.played_at.has_value() && next.played_at.has_value()) << "chunk " << k;
    const auto expected = *prev.played_at + std::chrono::microseconds(prev.samples.size() * 1'000'000 / kOutputRate);
    EXPECT_LT(std::chrono::abs(*next.played_at - expected), 10ms) << "chunk " << k;
  }
}

TEST_F(PulseCapture, RemovingThePlaybackDeviceIsReportedAndANewOneIsFollowed) {
  const auto speakers = add_speakers();
  ASSERT_TRUE(speakers.has_value());
  auto c = start(Speaker::Them);
  ASSERT_TRUE(wait_for_notice<CaptureOpened>(c.receiver, 10s).has_value());

  ASSERT_TRUE(pulse().pactl({"unload-module", std::to_string(*speakers)}));
  const auto issue = wait_for_notice<CaptureIssue>(c.receiver, 10s);
  ASSERT_TRUE(issue.has_value());
  EXPECT_EQ(issue->message, "No playback device is available. Olvarn will capture system audio when one is connected.");

  ASSERT_TRUE(pulse().load_module({"module-null-sink", "sink_name=headphones", "rate=44100", "channels=2"}));
  const auto opened = wait_for_notice<CaptureOpened>(c.receiver, 10s);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->format, (CaptureFormat{44'100, 2, true}));
}

TEST_F(PulseCapture, OneApplicationIsHeardWithoutTheRestOfTheSystem) {
  add_speakers();
  // The "application": a shell under a name of its own, playing through a child process.
  const std::string app = pulse().folder() + "/fakeapp";
  std::filesystem::copy_file("/bin/sh", app);
  std::filesystem::permissions(app, std::filesystem::perms::owner_all);

  auto c = start(Speaker::Them, CaptureTarget{CaptureApp{"fakeapp", "Fake App"}});
  ASSERT_FALSE(c.handle.start().has_value());
  EXPECT_EQ(c.handle.start().error().kind, CaptureIssueKind::AppNotRunning);

  const std::string app_wav = testing::fixture_path("app_speech_48k.wav");
  const std::string other_wav = testing::fixture_path("mic_speech_48k.wav");
  auto running = pulse().spawn({app, "-c", "while :; do paplay --device=speakers " + app_wav + "; done"});
  auto other = pulse().spawn({"sh", "-c", "while :; do paplay --device=speakers " + other_wav + "; done"});
  const auto opened = wait_for_notice<CaptureOpened>(c.receiver, 10s);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, (CaptureOpened{CaptureFormat{48'000, 2, true}, OpenCause::Opened, false}));

  const auto speech = testing::load_fixture("app_speech.raw");
  // The application plays in a loop and was already playing: hear two rounds to hold one whole.
  const auto heard = listen(c.receiver, 30s, [&](const Heard& h) { return heard_whole(h, 2 * speech.size() + 16'000); });
  ASSERT_TRUE(heard_whole(heard, 2 * speech.size() + 16'000));
  EXPECT_GT(match_with(heard.samples, speech), 0.8);
  EXPECT_LT(match_with(heard.samples, testing::load_fixture("mic_speech.raw")), 0.3);

  running.stop();
  const auto issue = wait_for_notice<CaptureIssue>(c.receiver, 10s);
  ASSERT_TRUE(issue.has_value());
  EXPECT_EQ(issue->kind, CaptureIssueKind::AppNotRunning);
}

TEST_F(PulseCapture, AnEchoCancellingSourceIsNativeAndItsReferenceFollowsThePlaybackDevice) {
  add_speakers();
  add_microphone();
  ASSERT_TRUE(pulse().load_module({"module-echo-cancel", "source_master=virtual_mic", "sink_master=speakers",
                                   "source_name=ec_mic", "sink_name=ec_speakers", "aec_method=webrtc"}));
  ASSERT_TRUE(pulse().pactl({"set-default-source", "ec_mic"}));
  ASSERT_TRUE(pulse().pactl({"set-default-sink", "ec_speakers"}));

  auto c = start(Speaker::You);
  ASSERT_TRUE(c.handle.start().has_value()) << c.handle.start().error().message;
  EXPECT_TRUE(c.handle.start()->native_echo_cancellation);
  const auto opened = wait_for_notice<CaptureOpened>(c.receiver, 10s);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->native_echo_cancellation);
  EXPECT_EQ(opened->cause, OpenCause::Opened);

  // Playback moves away from the canceller's own sink, then comes back.
  for (const char* sink : {"speakers", "ec_speakers"}) {
    SCOPED_TRACE(sink);
    ASSERT_TRUE(pulse().pactl({"set-default-sink", sink}));
    const auto moved = wait_for_notice<CaptureOpened>(c.receiver, 10s);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->cause, OpenCause::AecReferenceChanged);
    EXPECT_TRUE(moved->native_echo_cancellation);
  }
}

// A capture thread held up for a second finds no more than what a device would have buffered
// (about 200 ms), the newest of it, and the capture instants of what follows are right again.
TEST_F(PulseCapture, AReaderHeldUpGetsTheNewestBufferedAudioWithRightInstants) {
  add_speakers();
  add_microphone();
  auto platform = platform::pulse::make_pulse_capture_platform();
  auto devices = platform->open_devices(Speaker::You, {});
  ASSERT_TRUE(devices.has_value()) << devices.error().message;
  auto stream = (*devices)->open(Speaker::You, {});
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  CaptureStream& s = **stream;
  const std::uint32_t rate = s.format().sample_rate;
  ASSERT_TRUE(s.start().has_value());
  auto player = play("mic_feed", "mic_speech_48k.wav");

  // Reads every packet waiting now; returns the frames and the age of the newest audio read.
  auto drain = [&](std::optional<std::chrono::nanoseconds>& last_age) {
    std::uint64_t frames = 0;
    for (int i = 0; i < 1000; ++i) {
      auto packet = s.next_packet();
      EXPECT_TRUE(packet.has_value());
      if (!packet || !*packet) break;
      frames += (*packet)->frames;
      if ((*packet)->age) {
        const auto length = std::chrono::nanoseconds(std::uint64_t{(*packet)->frames} * 1'000'000'000 / rate);
        last_age = *(*packet)->age - length;
      }
    }
    return frames;
  };
  std::optional<std::chrono::nanoseconds> age;
  for (int i = 0; i < 20 && age == std::nullopt; ++i) {  // the stream flows
    (void)s.wait(200ms);
    (void)drain(age);
  }
  ASSERT_TRUE(age.has_value());

  std::this_thread::sleep_for(1s);
  age.reset();
  const std::uint64_t held = drain(age);
  EXPECT_GT(held, 0U);
  EXPECT_LE(held, std::uint64_t{rate} * 250 / 1000) << "more than the stream's buffer was kept";
  // After the gap the packets are dated by the stream again: the newest audio is recent.
  std::uint64_t after = 0;
  for (int i = 0; i < 20 && after < rate / 5; ++i) {
    (void)s.wait(200ms);
    age.reset();
    after += drain(age);
  }
  ASSERT_TRUE(age.has_value());
  EXPECT_LT(*age, 200ms);
  EXPECT_GT(*age, -50ms);
  s.stop();
}

TEST_F(PulseCapture, WithoutAServerTheCaptureWaitsAndSaysSo) {
  // A socket nobody listens on.
  setenv("PULSE_SERVER", ("unix:" + pulse().folder() + "/nobody").c_str(), 1);
  auto c = start(Speaker::Them);
  ASSERT_FALSE(c.handle.start().has_value());
  EXPECT_EQ(c.handle.start().error().message, "Olvarn can't capture system audio right now. It keeps trying.");
}

}  // namespace
}  // namespace olvarn::audio
