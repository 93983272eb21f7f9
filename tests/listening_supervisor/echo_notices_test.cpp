// The microphone's echo routing inside the supervisor, and what capture notices turn into: the
// capture metrics, the channel's capture and reference issues, and the source's gone flag.
#include "support.hpp"

#include <gmock/gmock.h>

namespace olvarn::listening::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using nlohmann::json;

// Sample counts of the audio among the events.
std::vector<std::size_t> sizes(const std::vector<CaptureEvent>& events) {
  std::vector<std::size_t> out;
  for (const auto& e : events) {
    if (const auto* chunk = std::get_if<AudioChunk>(&e)) out.push_back(chunk->samples.size());
  }
  return out;
}

std::vector<std::string> field(const std::vector<json>& lines, const char* key) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.at(key).dump());
  return out;
}

struct EchoHarness : Harness {
  // "you" on from t0, with a capture in software mode (the device does not cancel echo).
  void start_software() {
    start(Speaker::You);
    attach();
    switch_at(0ms, true);
    push(opened(OpenCause::Opened, false));
  }
  const SessionLog& session() { return *stt.sessions.at(0); }
};

class Echo : public ::testing::Test, public EchoHarness {};

TEST_F(Echo, TheModeFollowsTheDeviceAndTheSwitchToNativeFlushesTheSoftwareCancellerFirst) {
  start_software();
  EXPECT_EQ(status->snapshot().aecMode, AecMode::software);
  EXPECT_TRUE(status->snapshot().aec);
  push(opened(OpenCause::Opened, false));  // the same flag again: no second mode line
  push(chunk(100, 0ms, 250));              // no reference yet: whole frames go through at once
  push(opened(OpenCause::DefaultDeviceChanged, true));
  push(chunk(7, 20ms));

  EXPECT_THAT(describe(session().received),
              ElementsAre("opened:opened", "opened:opened", "a-100", "a100", "opened:default_device_changed", "a7"));
  EXPECT_THAT(sizes(session().received), ElementsAre(160, 90, 320));  // the partial frame left unprocessed
  EXPECT_EQ(std::get<AudioChunk>(session().received[3]).captured_at, t0 + 10ms);
  const auto modes = metric_lines("aec.mode");
  EXPECT_THAT(field(modes, "mode"), ElementsAre("\"software\"", "\"native\""));
  EXPECT_THAT(field(modes, "cause"), ElementsAre("\"opened\"", "\"default_device_changed\""));
  EXPECT_EQ(status->snapshot().aecMode, AecMode::native);
  EXPECT_EQ(recorder->with_stats([](metrics::RecorderStats& s) { return s.aec_mode; }), "native");
  EXPECT_EQ(*renders, 1u);  // only the one whole frame met the processor
}

TEST_F(Echo, AJumpOfMoreThan30msInTheMicrophoneTimelinePassesThePartialFrameOn) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds gap;
    std::vector<std::string> expected;
    std::vector<std::size_t> expected_sizes;
  };
  const std::vector<Case> cases = {
      {"31 ms", 31ms, {"opened:opened", "a-1", "a1", "a-2"}, {160, 90, 320}},
      {"30 ms", 30ms, {"opened:opened", "a-1", "a-1", "a-2"}, {160, 160, 160}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoHarness f;
    f.start_software();
    f.push(f.chunk(1, 0ms, 250));                     // ends at 15.625 ms with 90 samples held
    f.push(f.chunk(2, 15625us + c.gap, 320));
    EXPECT_EQ(describe(f.session().received), c.expected);
    EXPECT_EQ(sizes(f.session().received), c.expected_sizes);
  }
}

TEST_F(Echo, DropsOfAnEmptyChunkRideOnTheNextOutput) {
  start_software();
  push(chunk(5, 0ms, 0, 3));
  EXPECT_THAT(describe(session().received), ElementsAre("opened:opened"));
  push(chunk(6, 0ms, 160, 1));
  EXPECT_THAT(describe(session().received), ElementsAre("opened:opened", "a-6+4"));
}

TEST_F(Echo, StatisticsAreWrittenAfterEvery3000FramesAndOnceMoreAtTheEnd) {
  start_software();
  int pushed = 0;
  auto feed = [&](int chunks, std::size_t samples = 1600) {  // 100 ms each
    for (int i = 0; i < chunks; ++i, ++pushed) {
      queue(chunk(1, std::chrono::milliseconds(pushed * 100), samples));
      if (i % 128 == 127) idle();
    }
    idle();
  };
  feed(299);
  EXPECT_THAT(metric_lines("aec.stats"), IsEmpty());
  feed(1);
  ASSERT_EQ(metric_lines("aec.stats").size(), 1u);
  feed(299);
  EXPECT_EQ(metric_lines("aec.stats").size(), 1u);
  feed(1);
  feed(1, 800);  // 5 frames more
  session_end->set(0);
  idle();
  const auto stats = metric_lines("aec.stats");
  EXPECT_THAT(field(stats, "chunks"), ElementsAre("3000", "6000", "6005"));
  EXPECT_THAT(field(stats, "late"), ElementsAre("0", "0", "0"));
  EXPECT_THAT(field(stats, "erle_db"), ElementsAre("12.3", "12.3", "12.3"));
  EXPECT_THAT(field(stats, "delay_ms"), ElementsAre("40", "40", "40"));
  EXPECT_EQ(recorder->with_stats([](metrics::RecorderStats& s) { return s.aec_chunks; }), 6005u);
  EXPECT_EQ(session().received.size(), 602u);  // the notice and one cleaned chunk per chunk
  EXPECT_TRUE(task.is_finished());
}

TEST_F(Echo, TheCaptureStopFlushesIntoTheOpenSessionAndResetsTheEchoState) {
  start_software();
  push(chunk(3, 0ms, 250));
  capture.reset();  // the capture thread ended
  idle();
  EXPECT_THAT(describe(session().received), ElementsAre("opened:opened", "a-3", "a3"));
  EXPECT_FALSE(session().input_closed);
  EXPECT_EQ(processors_made, 1);
  EXPECT_EQ(status->snapshot().aecMode, AecMode::none);
  EXPECT_FALSE(status->snapshot().aec);
  EXPECT_THAT(field(metric_lines("aec.stats"), "chunks"), ElementsAre("1"));

  attach();
  push(opened(OpenCause::Opened, false));
  push(chunk(4, 1000ms, 160));
  session_end->set(0);
  idle();
  EXPECT_THAT(describe(session().received), ElementsAre("opened:opened", "a-3", "a3", "opened:opened", "a-4"));
  // Frames count over the whole session, across the new processor.
  EXPECT_THAT(field(metric_lines("aec.stats"), "chunks"), ElementsAre("1", "2"));
  EXPECT_THAT(field(metric_lines("aec.mode"), "mode"), ElementsAre("\"software\"", "\"software\""));
  EXPECT_EQ(processors_made, 1);
}

TEST_F(Echo, FinishingASessionWaitsUpTo120msForTheSystemAudioToCatchUp) {
  struct Case {
    const char* name;
    bool reference_arrives;
    const char* late;
  };
  for (const Case c : {Case{"the reference arrives", true, "0"}, Case{"it never does", false, "5"}}) {
    SCOPED_TRACE(c.name);
    EchoHarness f;
    f.start_software();
    audio::push_render_audio(*f.history, std::vector<std::int16_t>(800, 0), f.t0);  // 0 .. 50 ms
    f.push(f.chunk(9, 0ms, 1600));                                                 // 0 .. 100 ms
    EXPECT_THAT(sizes(f.session().received), ElementsAre(800));                   // what the reference covers
    f.switch_at(100ms, false);
    f.advance(200ms);  // the grace is over; the flush waits for the reference
    EXPECT_FALSE(f.session().input_closed);
    if (c.reference_arrives) {
      audio::push_render_audio(*f.history, std::vector<std::int16_t>(800, 0), f.t0 + 50ms);
      f.advance(10ms);
    } else {
      f.advance(119ms);
      EXPECT_FALSE(f.session().input_closed);
      f.advance(1ms);
    }
    EXPECT_TRUE(f.session().input_closed);
    EXPECT_THAT(sizes(f.session().received), ElementsAre(800, 800));
    f.session_end->set(0);
    f.idle();
    EXPECT_THAT(field(f.metric_lines("aec.stats"), "late"), ElementsAre(c.late));
  }
}

TEST_F(Echo, HeldFramesLeaveWhenTheirSystemAudioArrivesWithoutWaitingForTheNextMicrophoneChunk) {
  // Each piece of system audio lets out the frames it completes, at once; one that completes no
  // frame lets nothing out (and the loop goes quiet again rather than looking on and on).
  struct Piece {
    std::chrono::milliseconds at;
    std::size_t samples;
    std::vector<std::size_t> expected;
  };
  const std::vector<Piece> pieces = {
      {50ms, 80, {800}},               // 50 .. 55 ms: no frame complete
      {55ms, 320, {800, 320}},         // .. 75 ms: the frames at 50 and 60 ms
      {75ms, 400, {800, 320, 480}},    // .. 100 ms: the rest
  };
  start_software();
  audio::push_render_audio(*history, std::vector<std::int16_t>(800, 0), t0);  // 0 .. 50 ms
  push(chunk(9, 0ms, 1600));                                                 // 0 .. 100 ms
  EXPECT_THAT(sizes(session().received), ElementsAre(800));
  for (const auto& piece : pieces) {
    SCOPED_TRACE(piece.at.count());
    audio::push_render_audio(*history, std::vector<std::int16_t>(piece.samples, 0), t0 + piece.at);
    idle();
    EXPECT_EQ(sizes(session().received), piece.expected);
  }
  ASSERT_EQ(session().received.size(), 4u);
  EXPECT_EQ(std::get<AudioChunk>(session().received[2]).captured_at, t0 + 50ms);
  EXPECT_EQ(std::get<AudioChunk>(session().received[3]).captured_at, t0 + 70ms);
  EXPECT_EQ(*renders, 10u);
  session_end->set(0);
  idle();
  EXPECT_THAT(field(metric_lines("aec.stats"), "late"), ElementsAre("0"));  // every frame met its reference
}

TEST_F(Echo, TheThemSupervisorsAudioLetsTheHeldFramesOutAndCarriesTheDrops) {
  Harness them;
  them.history = history;  // one listening session: "them" fills what "you" reads
  start_software();
  them.start(Speaker::Them);
  them.attach();
  them.switch_at(0ms, true);
  const auto since_them_t0 = [&](std::chrono::nanoseconds at) { return t0 - them.t0 + at; };
  them.push(them.chunk(1, since_them_t0(0ms), 800));  // 0 .. 50 ms
  push(chunk(2, 0ms, 1600));                           // 0 .. 100 ms: the second half waits
  push(chunk(2, 100ms, 0, 3));                         // only a drop report
  EXPECT_THAT(describe(session().received), ElementsAre("opened:opened", "a-2"));
  them.push(them.chunk(1, since_them_t0(50ms), 800));  // 50 .. 100 ms
  idle();                                              // "you" runs without a chunk of its own
  EXPECT_THAT(describe(session().received), ElementsAre("opened:opened", "a-2", "a-2+3"));
  EXPECT_THAT(sizes(session().received), ElementsAre(800, 800));
}

// System audio that says when its output plays it (a late, wireless output) goes into the echo
// reference there, a little earlier for a report that is late, by either route into the history;
// never before its capture (a wired output's small latency keeps the microphone's wait as it was).
TEST_F(Echo, SystemAudioThatSaysWhenItPlaysIsPlacedThereInTheReference) {
  struct Case {
    std::chrono::milliseconds plays_after;  // after the capture, as the output tells
    std::chrono::milliseconds placed;       // where the reference starts, after the capture
  };
  for (const bool by_reference_stream : {false, true}) {
    for (const Case c : {Case{300ms, 240ms}, Case{30ms, 0ms}}) {
      SCOPED_TRACE(std::string(by_reference_stream ? "reference stream" : "system audio itself") + ", plays after " +
                   std::to_string(c.plays_after.count()) + " ms");
      Harness them;
      them.start(Speaker::Them);
      them.switch_at(0ms, true);
      them.attach(by_reference_stream);
      auto told = them.chunk(1, 0ms);  // 20 ms, captured at t0
      told.played_at = them.t0 + c.plays_after;
      if (by_reference_stream) {
        them.push_reference(told);
      } else {
        them.push(told);
      }
      std::lock_guard lock(them.history->mutex);
      ASSERT_EQ(them.history->chunks.size(), 1u);
      EXPECT_EQ(them.history->chunks.front().captured_at, them.t0 + c.placed);
      EXPECT_EQ(them.history->covered_until, them.t0 + c.placed + 20ms);
    }
  }
}

class Notices : public SupervisorFixture {};

TEST_F(Notices, AnOutageGivesUnavailableLinesAndOneRestoredWithItsLength) {
  start(Speaker::You, false);
  attach();
  push(issue(CaptureIssueKind::InUse));
  EXPECT_EQ(channel_status(Speaker::You).captureIssue, CaptureIssueKind::InUse);
  EXPECT_EQ(channel_status(Speaker::You).captureIssueText, "The microphone is busy.");
  advance(500ms);
  push(issue(CaptureIssueKind::Disconnected, "The microphone was unplugged."));
  EXPECT_EQ(channel_status(Speaker::You).captureIssue, CaptureIssueKind::Disconnected);
  advance(700ms);
  push(opened(OpenCause::Resumed));
  EXPECT_FALSE(channel_status(Speaker::You).captureIssue);
  EXPECT_FALSE(channel_status(Speaker::You).captureIssueText);

  const auto down = metric_lines("capture.unavailable");
  EXPECT_THAT(field(down, "issue"), ElementsAre("\"in_use\"", "\"disconnected\""));
  EXPECT_THAT(field(down, "stream"), ElementsAre("\"voice\"", "\"voice\""));
  EXPECT_THAT(field(down, "channel"), ElementsAre("\"you\"", "\"you\""));
  EXPECT_THAT(metric_lines("capture.open"), IsEmpty());
  const auto restored = metric_lines("capture.restored");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].at("down_ms"), 1200);
  EXPECT_EQ(restored[0].at("cause"), "resumed");
  EXPECT_EQ(restored[0].at("stream"), "voice");
}

TEST_F(Notices, OpenIsWrittenOncePerCaptureAndDeviceChangesEachTime) {
  start(Speaker::Them);
  attach();
  push(opened(OpenCause::Opened));
  push(opened(OpenCause::Opened));
  push(opened(OpenCause::DefaultDeviceChanged));
  push(opened(OpenCause::AecReferenceChanged));
  const auto open = metric_lines("capture.open");
  ASSERT_EQ(open.size(), 1u);
  const json expected = {{"aec", false},     {"cause", "opened"},      {"channel", "them"}, {"channels", 2},
                         {"format", "f32"},  {"sample_rate", 48000},   {"stream", "voice"}};
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(open[0].at(key), value) << key;
  EXPECT_THAT(field(metric_lines("capture.device_change"), "cause"),
              ElementsAre("\"default_device_changed\"", "\"aec_reference_changed\""));
  EXPECT_THAT(metric_lines("capture.restored"), IsEmpty());

  capture.reset();  // a stopped capture starts the count again
  idle();
  attach();
  push(opened(OpenCause::Opened));
  EXPECT_EQ(metric_lines("capture.open").size(), 2u);
}

TEST_F(Notices, AnAppThatIsNotRunningShowsTheSourceGoneUntilItOpensOrTheCaptureStops) {
  set_status_source(*status, std::pair<std::string, std::string>{"player.exe", "Player"});
  start(Speaker::Them);
  attach();
  push(issue(CaptureIssueKind::AppNotRunning, "Player isn't running."));
  EXPECT_TRUE(status->snapshot().source.gone);
  EXPECT_EQ(channel_status(Speaker::Them).captureIssue, CaptureIssueKind::AppNotRunning);
  push(opened(OpenCause::Opened));
  EXPECT_FALSE(status->snapshot().source.gone);

  push(issue(CaptureIssueKind::AppNotRunning, "Player isn't running."));
  EXPECT_TRUE(status->snapshot().source.gone);
  capture.reset();
  idle();
  EXPECT_FALSE(status->snapshot().source.gone);
  EXPECT_FALSE(channel_status(Speaker::Them).captureIssue);
  EXPECT_FALSE(channel_status(Speaker::Them).captureIssueText);
}

TEST_F(Notices, TheReferenceStreamHasItsOwnIssueAndALostReferenceShowsTheEchoWarningUntilItOpens) {
  set_status_source(*status, std::pair<std::string, std::string>{"player.exe", "Player"});
  start(Speaker::Them);
  switch_at(0ms, true);
  attach(true);
  push_reference(issue(CaptureIssueKind::NoDevice, "No playback device."));
  EXPECT_EQ(channel_status(Speaker::Them).referenceIssue, CaptureIssueKind::NoDevice);
  EXPECT_FALSE(channel_status(Speaker::Them).captureIssue);
  EXPECT_THAT(field(metric_lines("capture.unavailable"), "stream"), ElementsAre("\"reference\""));
  push_reference(chunk(4, 0ms));
  {
    std::lock_guard lock(history->mutex);
    EXPECT_EQ(history->covered_until, t0 + 20ms);
  }

  reference.reset();  // the reference capture ended by itself
  idle();
  EXPECT_EQ(channel_status(Speaker::Them).referenceIssue, CaptureIssueKind::Other);
  EXPECT_EQ(channel_status(Speaker::Them).referenceIssueText, std::string(kReferenceLostText));
  push(chunk(5, 40ms));  // the capture itself goes on
  ASSERT_EQ(stt.sessions.size(), 1u);
  EXPECT_THAT(describe(stt.sessions[0]->received), ElementsAre("a5"));  // reference notices stay out

  attach(true);
  push_reference(opened(OpenCause::Opened));
  EXPECT_FALSE(channel_status(Speaker::Them).referenceIssue);
  EXPECT_FALSE(channel_status(Speaker::Them).referenceIssueText);
  // The lost reference's outage is forgotten with its tracker; the new one opens afresh.
  EXPECT_THAT(metric_lines("capture.restored"), IsEmpty());
  EXPECT_THAT(field(metric_lines("capture.open"), "stream"), ElementsAre("\"reference\""));
}

}  // namespace
}  // namespace olvarn::listening::testing
