// The capture thread's rules on a scripted device layer in virtual time: first report, issue
// notices, retries and reopening, the queue discipline, capture instants and stopping.
#include "audio/capture.hpp"
#include "audio/capture_device.hpp"
#include "scripted_platform.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace olvarn::audio {
namespace {

using namespace std::chrono_literals;
using testing::as;
using testing::Gate;
using testing::kMono16k;
using testing::kStereo48k;
using testing::OpenFails;
using testing::packet_of;
using testing::ScriptedPlatform;

const CaptureTarget kSystem{};
const CaptureTarget kApp{CaptureApp{"meeting.exe", "Meeting"}};

struct Running {
  CaptureHandle handle;
  CaptureReceiver receiver;
};

Running start(ScriptedPlatform& p, Speaker role, const CaptureTarget& target = {}, std::size_t capacity = 256,
              CaptureThreadOptions options = {}) {
  auto [sender, receiver] = make_capture_queue(capacity);
  auto handle = start_capture_thread(p.shared(), role, target, std::move(sender), make_stop_flag(), options);
  EXPECT_TRUE(handle.has_value());
  return Running{std::move(*handle), std::move(receiver)};
}

void finish(ScriptedPlatform& p, Running& r) {
  p.finish();
  stop_capture(r.handle);
  EXPECT_FALSE(r.handle.holds_thread());
}

// A short description of each event, to compare whole sequences.
std::vector<std::string> describe(const std::vector<CaptureEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (const auto* chunk = as<AudioChunk>(e)) {
      out.push_back("audio " + std::to_string(chunk->samples.size()) + " dropped " + std::to_string(chunk->dropped_before));
    } else if (const auto* issue = as<CaptureIssue>(e)) {
      out.push_back("issue " + std::string(json_word(issue->kind)));
    } else if (const auto* opened = as<CaptureOpened>(e)) {
      out.push_back("opened " + std::string(open_cause_word(opened->cause)) + (opened->native_echo_cancellation ? " native" : ""));
    }
  }
  return out;
}

std::chrono::nanoseconds since_origin(SteadyTime t) { return t - ScriptedPlatform::origin(); }

TEST(CaptureThread, RepeatedOpenFailuresReportOnceAndRetryEveryThreeSeconds) {
  ScriptedPlatform p;
  for (int i = 0; i < 3; ++i) p.add(OpenFails{CaptureIssueKind::NoDevice});
  p.add(OpenFails{CaptureIssueKind::InUse});
  p.add(testing::open_ok());
  p.add(testing::pass({packet_of(160, 1000)}));
  auto r = start(p, Speaker::You);
  ASSERT_TRUE(p.wait_until_idle());

  ASSERT_FALSE(r.handle.start().has_value());
  EXPECT_EQ(r.handle.start().error(),
            (CaptureIssue{CaptureIssueKind::NoDevice, "No microphone is available. Connect one and Olvarn will pick it up."}));
  const auto events = testing::drain(r.receiver);
  EXPECT_EQ(describe(events), (std::vector<std::string>{"issue noDevice", "issue inUse", "opened opened", "audio 160 dropped 0"}));
  EXPECT_EQ(std::get<CaptureIssue>(events[1]).message, "Another app is using the microphone exclusively. Close it and Olvarn will retry.");
  EXPECT_EQ(std::get<CaptureOpened>(events[2]), (CaptureOpened{kMono16k, OpenCause::Opened, false}));
  // 16-bit input v becomes v * 32767 / 32768, rounded.
  EXPECT_EQ(std::get<AudioChunk>(events[3]).samples.front(), 1000);
  EXPECT_EQ(p.open_times(), (std::vector<std::chrono::nanoseconds>{0s, 3s, 6s, 9s, 12s}));
  finish(p, r);
}

TEST(CaptureThread, ADefaultDeviceChangeEndsTheRetryWaitEarly) {
  struct Case {
    Speaker role;
    bool raise_render;  // otherwise the capture flag
    std::chrono::nanoseconds second_open;
  };
  const Case cases[] = {
      {Speaker::You, false, 1300ms},   // the new microphone, plus 300 ms to settle
      {Speaker::You, true, 3s},        // playback changes do not concern a closed microphone
      {Speaker::Them, true, 1300ms},   // the new playback device
      {Speaker::Them, false, 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(speaker_word(c.role)) + (c.raise_render ? " render" : " capture"));
    ScriptedPlatform p;
    p.add(OpenFails{CaptureIssueKind::NoDevice});
    p.add(testing::open_ok());
    p.add(testing::pass());  // flushes the notice
    c.raise_render ? p.raise_render_at(1s) : p.raise_capture_at(1s);
    auto r = start(p, c.role);
    ASSERT_TRUE(p.wait_until_idle());
    const auto times = p.open_times();
    ASSERT_EQ(times.size(), 2U);
    EXPECT_EQ(times[1], c.second_open);
    EXPECT_EQ(describe(testing::drain(r.receiver)), (std::vector<std::string>{"issue noDevice", "opened opened"}));
    finish(p, r);
  }
}

TEST(CaptureThread, WithoutNotificationsOnlyTheRetryTimerReopens) {
  ScriptedPlatform p;
  p.without_notifications();
  p.add(OpenFails{CaptureIssueKind::NoDevice});
  p.add(testing::open_ok());
  p.add(testing::pass());  // flushes the notice
  p.raise_capture_at(1s);
  auto r = start(p, Speaker::You);
  ASSERT_TRUE(p.wait_until_idle());
  EXPECT_EQ(p.open_times(), (std::vector<std::chrono::nanoseconds>{0s, 3s}));
  finish(p, r);
}

TEST(CaptureThread, UnreachableAudioServiceIsReportedOnEveryTry) {
  ScriptedPlatform p;
  p.fail_devices(2);
  p.add(testing::open_ok());
  p.add(testing::pass());  // flushes the notice
  auto r = start(p, Speaker::Them);
  ASSERT_TRUE(p.wait_until_idle());
  ASSERT_FALSE(r.handle.start().has_value());
  EXPECT_EQ(r.handle.start().error().message, "Olvarn can't capture system audio right now. It keeps trying.");
  EXPECT_EQ(describe(testing::drain(r.receiver)), (std::vector<std::string>{"issue other", "issue other", "opened opened"}));
  // Each failed try waited 3 s.
  EXPECT_EQ(p.open_times(), (std::vector<std::chrono::nanoseconds>{6s}));
  finish(p, r);
}

TEST(CaptureThread, AFullQueueDropsAudioAndTheNextChunkSaysHowMuch) {
  ScriptedPlatform p;
  p.add(testing::open_ok());
  for (int i = 0; i < 10; ++i) p.add(testing::pass({packet_of(160)}));
  auto r = start(p, Speaker::You, {}, 4);
  ASSERT_TRUE(p.wait_until_idle());
  EXPECT_EQ(describe(testing::drain(r.receiver)),
            (std::vector<std::string>{"opened opened", "audio 160 dropped 0", "audio 160 dropped 0", "audio 160 dropped 0"}));

  p.add(testing::pass({packet_of(160)}));
  p.add(testing::pass({packet_of(160)}));
  ASSERT_TRUE(p.wait_until_idle());
  EXPECT_EQ(describe(testing::drain(r.receiver)),
            (std::vector<std::string>{"audio 160 dropped 7", "audio 160 dropped 0"}));
  finish(p, r);
}

TEST(CaptureThread, NoticesWaitAtMostEightDeepAndGoFirstOnceThereIsRoom) {
  ScriptedPlatform p;
  p.add(testing::open_ok());
  for (int i = 0; i < 9; ++i) p.add(testing::pass({packet_of(160)}));  // with "opened": the queue of 10 is full
  // Ten notices while the queue is full: five stops with an issue, each followed by a reopen.
  for (auto kind : {CaptureIssueKind::Other, CaptureIssueKind::InUse, CaptureIssueKind::Disconnected,
                    CaptureIssueKind::PermissionDenied, CaptureIssueKind::NoDevice}) {
    p.add(testing::pass_failing(PacketFailure{false, kind}));
    p.add(testing::open_ok());
  }
  p.add(testing::pass({packet_of(160)}));  // dropped: notices are waiting
  p.add(testing::pass({packet_of(160)}));
  auto r = start(p, Speaker::You, {}, 10);
  ASSERT_TRUE(p.wait_until_idle());
  EXPECT_EQ(testing::drain(r.receiver).size(), 10U);

  p.add(testing::pass({packet_of(160)}));
  ASSERT_TRUE(p.wait_until_idle());
  // The two oldest notices (the "other" issue and the reopen after it) were pushed out.
  EXPECT_EQ(describe(testing::drain(r.receiver)),
            (std::vector<std::string>{"issue inUse", "opened opened", "issue disconnected", "opened opened",
                                      "issue permissionDenied", "opened opened", "issue noDevice", "opened opened",
                                      "audio 160 dropped 2"}));
  finish(p, r);
}

TEST(CaptureThread, ALostDeviceReopensWithoutAnIssue) {
  ScriptedPlatform p;
  p.add(testing::open_ok());
  p.add(testing::pass_failing(PacketFailure{true, CaptureIssueKind::Disconnected}, {packet_of(160)}));  // the pass's audio is lost
  p.add(OpenFails{CaptureIssueKind::NoDevice});
  p.add(testing::open_ok());
  p.add(testing::pass());  // flushes the notice
  auto r = start(p, Speaker::Them);
  ASSERT_TRUE(p.wait_until_idle());
  EXPECT_EQ(describe(testing::drain(r.receiver)),
            (std::vector<std::string>{"opened opened", "issue noDevice", "opened opened"}));
  // 20 ms in the pass, then 300 ms to settle; then the normal 3 s retry.
  EXPECT_EQ(p.open_times(), (std::vector<std::chrono::nanoseconds>{0s, 320ms, 3320ms}));
  EXPECT_EQ(p.streams_stopped(), 1);
  finish(p, r);
}

TEST(CaptureThread, ADeviceChangeWhileCapturingReopensWithItsCause) {
  ScriptedPlatform p;
  p.add(testing::open_ok());
  p.add(testing::pass_raising(false, true));  // a new default microphone
  p.add(testing::open_ok());
  p.add(testing::pass());  // flushes the notice
  auto r = start(p, Speaker::You);
  ASSERT_TRUE(p.wait_until_idle());
  EXPECT_EQ(describe(testing::drain(r.receiver)), (std::vector<std::string>{"opened opened", "opened default_device_changed"}));
  finish(p, r);
}

TEST(CaptureThread, TheMicrophonesEchoReferenceFollowsThePlaybackDevice) {
  ScriptedPlatform p;
  p.add(testing::open_native({true, false}));
  p.add(testing::pass_raising(true, false));  // moved without reopening
  p.add(testing::pass_raising(true, false));  // cannot be moved: reopened
  p.add(testing::open_ok());
  p.add(testing::pass_raising(true, false));  // without echo control: nothing to move
  auto r = start(p, Speaker::You);
  ASSERT_TRUE(p.wait_until_idle());
  ASSERT_TRUE(r.handle.start().has_value());
  EXPECT_TRUE(r.handle.start()->native_echo_cancellation);
  EXPECT_EQ(describe(testing::drain(r.receiver)),
            (std::vector<std::string>{"opened opened native", "opened aec_reference_changed native", "opened aec_reference_changed"}));
  EXPECT_EQ(p.open_times().size(), 2U);
  finish(p, r);
}

TEST(CaptureThread, TheChosenAppExitingIsReportedEveryTimeAndCaptureResumes) {
  ScriptedPlatform p;
  p.add(testing::open_ok(kStereo48k));
  p.add(testing::pass_app_exit());
  p.add(OpenFails{CaptureIssueKind::AppNotRunning});  // the same kind: no second notice
  p.add(testing::open_ok(kStereo48k));
  p.add(testing::pass_app_exit());
  auto r = start(p, Speaker::Them, kApp);
  ASSERT_TRUE(p.wait_until_idle());
  const auto events = testing::drain(r.receiver);
  EXPECT_EQ(describe(events), (std::vector<std::string>{"opened opened", "issue appNotRunning", "opened opened",
                                                        "issue appNotRunning"}));
  EXPECT_EQ(std::get<CaptureIssue>(events[1]).message,
            "That app isn't running, so there's nothing to hear. Open it, or pick another app, and Olvarn will pick it up.");
  finish(p, r);
}

TEST(CaptureThread, StartFailureIsAnOpenFailure) {
  ScriptedPlatform p;
  p.add(testing::open_start_fails(CaptureIssueKind::InUse));
  p.add(testing::open_ok());
  p.add(testing::pass());  // flushes the notice
  auto r = start(p, Speaker::You);
  ASSERT_TRUE(p.wait_until_idle());
  EXPECT_EQ(r.handle.start().error().kind, CaptureIssueKind::InUse);
  EXPECT_EQ(describe(testing::drain(r.receiver)), (std::vector<std::string>{"issue inUse", "opened opened"}));
  finish(p, r);
}

TEST(CaptureThread, ThePacketsOfOnePassBecomeOneChunkStampedWithTheFirstCaptureInstant) {
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> age;
    std::chrono::nanoseconds captured_at;  // since the origin; the pass is read at 20 ms
  };
  const Case cases[] = {
      {"the device's age", 15ms, 5ms},
      {"no age: the packet just completed", std::nullopt, 10ms},  // 480 frames at 48 kHz
      {"an age over 2 s is not believed", 3s, 10ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPlatform p;
    p.add(testing::open_ok(kStereo48k));
    auto silent = packet_of(480, 0, 2);
    silent.silent = true;
    silent.bytes.clear();
    p.add(testing::pass({packet_of(480, 1000, 2, c.age), silent, packet_of(480, -1000, 2)}));
    auto r = start(p, Speaker::Them);
    ASSERT_TRUE(p.wait_until_idle());
    const auto events = testing::drain(r.receiver);
    ASSERT_EQ(events.size(), 2U);
    const auto* chunk = as<AudioChunk>(events[1]);
    ASSERT_NE(chunk, nullptr);
    ASSERT_EQ(chunk->samples.size(), 480U);
    EXPECT_EQ(chunk->samples[0], 1000);
    EXPECT_EQ(chunk->samples[200], 0);
    EXPECT_EQ(chunk->samples[479], -1000);
    EXPECT_EQ(since_origin(chunk->captured_at), c.captured_at);
    finish(p, r);
  }
}

TEST(CaptureThread, AFirstReportLaterThanTheLimitStandsAsDidNotRespond) {
  ScriptedPlatform p;
  p.add(Gate{1});
  p.add(testing::open_ok());
  p.add(testing::pass());  // flushes the notice
  auto r = start(p, Speaker::You, {}, 256, CaptureThreadOptions{50ms, 1000ms});
  ASSERT_FALSE(r.handle.start().has_value());
  EXPECT_EQ(r.handle.start().error(), (CaptureIssue{CaptureIssueKind::Other, std::string(kDeviceDidNotRespond)}));
  // The thread goes on and its events still arrive; the start field never changes.
  p.open_gate(1);
  const auto first = testing::next_event(r.receiver, 10s);
  ASSERT_TRUE(std::holds_alternative<CaptureEvent>(first));
  EXPECT_NE(as<CaptureOpened>(std::get<CaptureEvent>(first)), nullptr);
  EXPECT_FALSE(r.handle.start().has_value());
  finish(p, r);
}

TEST(CaptureThread, StopReturnsAfterTheJoinLimitWhileADeviceCallHangs) {
  ScriptedPlatform p;
  p.add(testing::open_ok());
  p.add(Gate{7});  // the next stream wait hangs
  auto r = start(p, Speaker::You, {}, 256, CaptureThreadOptions{5000ms, 50ms});
  ASSERT_TRUE(p.wait_at_gate(7));
  const auto before = std::chrono::steady_clock::now();
  stop_capture(r.handle);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_FALSE(r.handle.holds_thread());
  stop_capture(r.handle);  // nothing more

  // Released, the detached thread sees the flag and ends on its own: the queue ends.
  p.finish();
  p.open_gate(7);
  for (int i = 0; i < 10; ++i) {
    const auto next = testing::next_event(r.receiver, 10s);
    if (std::holds_alternative<testing::QueueEnded>(next)) return;
    ASSERT_TRUE(std::holds_alternative<CaptureEvent>(next)) << "the thread did not end";
  }
  ADD_FAILURE() << "the queue did not end";
}

TEST(CaptureThread, AStopWhileCapturingAllowsOneLastDrain) {
  ScriptedPlatform p;
  p.add(testing::open_ok());
  auto r = start(p, Speaker::You);
  ASSERT_TRUE(p.wait_until_idle());  // blocked in the stream wait
  r.handle.stop_flag()->store(true);
  p.add(testing::pass({packet_of(160)}));
  p.add(testing::pass({packet_of(160)}));  // never read
  stop_capture(r.handle);
  EXPECT_EQ(describe(testing::drain(r.receiver)), (std::vector<std::string>{"opened opened", "audio 160 dropped 0"}));
  EXPECT_TRUE(std::holds_alternative<testing::QueueEnded>(testing::next_event(r.receiver, 1s)));
  EXPECT_EQ(p.streams_stopped(), 1);
}

TEST(CaptureThread, AClosedReceiverEndsTheCaptureAtItsNextDelivery) {
  ScriptedPlatform p;
  p.add(testing::open_ok());
  p.add(testing::pass({packet_of(160)}));
  auto r = start(p, Speaker::You);
  ASSERT_TRUE(p.wait_until_idle());
  r.receiver.close();
  p.add(testing::pass({packet_of(160)}));
  p.add(Gate{9});  // reached only if the thread went on
  p.add(testing::pass({packet_of(160)}));
  EXPECT_TRUE(p.wait_for_stops(1));
  p.open_gate(9);
  finish(p, r);
}

TEST(CaptureQueue, EachEndTellsTheOtherItIsGone) {
  {
    auto [sender, receiver] = make_capture_queue(2);
    EXPECT_EQ(sender.try_send(CaptureIssue{}), runtime::PushResult::Queued);
    { auto gone = std::move(sender); }  // released: the receiver takes what was queued, then the end
    EXPECT_TRUE(receiver.try_pop().has_value());
    const auto end = receiver.try_pop();
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(std::holds_alternative<runtime::Closed>(end.error()));
  }
  {
    auto [sender, receiver] = make_capture_queue(2);
    EXPECT_FALSE(sender.is_closed());
    { auto gone = std::move(receiver); }
    EXPECT_TRUE(sender.is_closed());
    EXPECT_EQ(sender.try_send(CaptureIssue{}), runtime::PushResult::Closed);
  }
}

TEST(CaptureIssueTexts, OneAppTextsOnlyForThemWithATarget) {
  EXPECT_EQ(make_capture_issue(Speaker::Them, kApp, CaptureIssueKind::Disconnected).message,
            "Olvarn stopped hearing that app. It will resume when the app plays again.");
  EXPECT_EQ(make_capture_issue(Speaker::Them, kSystem, CaptureIssueKind::Disconnected).message,
            "The playback device was disconnected. Olvarn will resume when one is available.");
  // A microphone capture never has a target, whatever it is given.
  EXPECT_EQ(make_capture_issue(Speaker::You, kApp, CaptureIssueKind::Disconnected).message,
            "The microphone was disconnected. Olvarn will resume when a microphone is available.");
  // A refusal names the sound server that refused, not another system's settings.
  EXPECT_EQ(make_capture_issue(Speaker::You, kSystem, CaptureIssueKind::PermissionDenied).message,
            "The sound server refused the microphone. Allow microphone access in the desktop's privacy or sound "
            "settings, and Olvarn will pick it up.");
  EXPECT_EQ(make_capture_issue(Speaker::Them, kSystem, CaptureIssueKind::PermissionDenied).message,
            "The sound server is blocking system audio capture. Check the sound settings; Olvarn keeps trying.");
  EXPECT_EQ(make_capture_issue(Speaker::Them, kApp, CaptureIssueKind::PermissionDenied).message,
            "The sound server is blocking audio capture. Check the sound settings; Olvarn keeps trying.");
  EXPECT_EQ(capture_issue_kind_from_json("appNotRunning"), CaptureIssueKind::AppNotRunning);
  EXPECT_EQ(capture_issue_kind_from_json("app_not_running"), std::nullopt);
}

}  // namespace
}  // namespace olvarn::audio
