// The channel supervisor's sessions: routing around switches, the order of session tasks, drops,
// notices for a new session, and the end of the supervisor.
#include "support.hpp"

#include <gmock/gmock.h>

namespace olvarn::listening::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Adds nothing to the harness. Tests that loop over cases build a local Harness for each one
// instead, so every case gets a new runtime, clock and supervisor.
class Sessions : public SupervisorFixture {};

// Routing goes by the time a chunk was captured, not by when it arrives. Chunk 2 is stamped 80 ms,
// so it still belongs to the session switched off at 100 ms.
TEST_F(Sessions, AudioCapturedBeforeASwitchOffStillReachesTheOldSessionUntilNewerAudioOrTheGraceEnds) {
  struct Case {
    const char* name;
    bool newer_audio;  // else the 200 ms grace runs out
  };
  for (const Case c : {Case{"audio from after the switch", true}, Case{"the grace runs out", false}}) {
    SCOPED_TRACE(c.name);
    Harness f;
    f.start(Speaker::Them);
    f.attach();
    f.switch_at(0ms, true);
    f.push(f.chunk(1, 0ms));
    f.switch_at(100ms, false);
    f.push(f.chunk(2, 80ms));  // captured before the switch, arriving after it
    ASSERT_EQ(f.stt.sessions.size(), 1u);
    // Refers to the log itself, which its shared pointer keeps alive, so the reference would
    // survive the vector growing with later sessions.
    const auto& old = *f.stt.sessions[0];
    EXPECT_THAT(describe(old.received), ElementsAre("a1", "a2"));
    EXPECT_FALSE(old.input_closed);

    if (c.newer_audio) {
      // The switch-off time is exclusive: a chunk stamped exactly 100 ms is refused, and its
      // arrival shows that no older audio is still to come, so the input closes at once.
      f.push(f.chunk(3, 100ms));  // at the switch: no longer the old session's
      EXPECT_TRUE(old.input_closed);
    } else {
      // switch_at stamps the message but does not advance the clock. The 200 ms therefore run from
      // when the supervisor handled the switch, not from its 100 ms stamp; otherwise the input
      // would still be open after 200 ms.
      f.advance(199ms);
      EXPECT_FALSE(old.input_closed);
      f.advance(1ms);
      EXPECT_TRUE(old.input_closed);
    }
    EXPECT_EQ(old.ended_with, SttControl::Stop);
    EXPECT_TRUE(old.finished);
    EXPECT_THAT(describe(old.received), ElementsAre("a1", "a2"));
    EXPECT_EQ(f.stt.sessions.size(), 1u);
    EXPECT_EQ(f.channel_status(Speaker::Them).state, ChannelPhase::Off);
    EXPECT_THAT(f.failures, IsEmpty());
  }
}

TEST_F(Sessions, AGapBetweenOffAndOnReachesNoSessionAndTheNewOneStreamsOnlyAfterTheOldTaskEnded) {
  start(Speaker::Them);
  attach();
  stt.hold_end->set(true);
  switch_at(0ms, true);
  push(chunk(1, 10ms));
  switch_at(100ms, false);
  switch_at(200ms, true);
  // The 150 ms stamp is past the switch-off at 100 ms, which closes the first input without the
  // grace, and before the switch-on at 200 ms, so the second session does not get it either.
  push(chunk(2, 150ms));  // between off and on
  // Chunks 3 and 4 wait in the second session's input queue, which takes audio before its task has
  // begun to run.
  push(chunk(3, 210ms));
  push(chunk(4, 230ms));

  ASSERT_EQ(stt.sessions.size(), 2u);
  const auto& first = *stt.sessions[0];
  const auto& second = *stt.sessions[1];
  EXPECT_THAT(describe(first.received), ElementsAre("a1"));
  EXPECT_EQ(first.ended_with, SttControl::Stop);
  EXPECT_FALSE(first.finished);  // held at its end
  EXPECT_FALSE(second.started);  // waits behind the first

  stt.hold_end->set(false);
  idle();
  EXPECT_TRUE(first.finished);
  EXPECT_TRUE(second.started);
  EXPECT_THAT(describe(second.received), ElementsAre("a3", "a4"));
  EXPECT_FALSE(second.input_closed);
  // Each open and each switch-off moves the channel's status epoch on.
  EXPECT_EQ(first.epoch, 1u);
  // Opening the first session gives 1, the switch-off 2 and the second opening 3.
  EXPECT_EQ(second.epoch, 3u);
  EXPECT_EQ(status->epoch(Speaker::Them), 3u);
}

TEST_F(Sessions, SwitchingOnTwiceOpensOneSessionAndOffWithoutSessionOnlyShowsTheChannelOff) {
  start(Speaker::You);
  switch_at(0ms, false);
  EXPECT_THAT(stt.sessions, IsEmpty());
  EXPECT_EQ(channel_status(Speaker::You).state, ChannelPhase::Off);
  // A switch-off moves the epoch on even when there was no session to stop.
  EXPECT_EQ(status->epoch(Speaker::You), 1u);

  switch_at(10ms, true);
  // The repeated switch-on leaves the epoch at 2 and the start of the session at 10 ms, which is
  // why the chunk stamped 15 ms below is still delivered.
  switch_at(20ms, true);
  ASSERT_EQ(stt.sessions.size(), 1u);
  EXPECT_EQ(channel_status(Speaker::You).state, ChannelPhase::Idle);
  EXPECT_EQ(status->epoch(Speaker::You), 2u);
  attach();
  push(opened(OpenCause::Opened, true));
  push(chunk(6, 15ms));
  // The negating processor of this channel would have turned the sample into -6, so a6 shows that
  // the audio went past it.
  EXPECT_THAT(describe(stt.sessions[0]->received), ElementsAre("opened:opened", "a6"));
}

TEST_F(Sessions, AFullInputQueueCountsTheLostChunksIntoTheNextDeliveredOne) {
  start(Speaker::Them);
  attach();
  stt.hold_start->set(true);  // the session reads nothing yet
  switch_at(0ms, true);
  // Sent in batches, with the loop run after each, so that the supervisor moves them on and the
  // capture queue itself does not fill up. Ids run from 1 to 1024, spaced 20 ms apart.
  for (int batch = 0; batch < 4; ++batch) {
    for (int i = 0; i < 256; ++i) {
      const int id = batch * 256 + i + 1;
      queue(chunk(static_cast<std::int16_t>(id), std::chrono::milliseconds(id * 20)));
    }
    idle();
  }
  push(chunk(1025, 20500ms, 320, 2));  // lost, and it stood for two lost before it
  push(chunk(1026, 20520ms));          // lost
  stt.hold_start->set(false);
  idle();
  ASSERT_EQ(stt.sessions.size(), 1u);
  const auto& session = *stt.sessions[0];
  // The session's input queue held exactly the 1024 chunks sent before the two that were lost.
  EXPECT_EQ(session.received.size(), 1024u);
  push(chunk(1027, 20540ms, 320, 1));
  ASSERT_EQ(session.received.size(), 1025u);
  EXPECT_EQ(describe(session.received.back()), "a1027+5");  // 1 + (2 + 1) + (0 + 1)
  // Delivering chunk 1027 used up the count, so this one carries none.
  push(chunk(1028, 20560ms));
  EXPECT_EQ(describe(session.received.back()), "a1028");
}

TEST_F(Sessions, ANoticeWaitsUpToASecondForRoomInAFullInputQueue) {
  struct Case {
    const char* name;
    bool room_appears;
  };
  for (const Case c : {Case{"room after half a second", true}, Case{"no room", false}}) {
    SCOPED_TRACE(c.name);
    Harness f;
    f.start(Speaker::Them);
    f.attach();
    f.stt.hold_start->set(true);
    f.switch_at(0ms, true);
    for (int batch = 0; batch < 4; ++batch) {
      for (int i = 0; i < 256; ++i) f.queue(f.chunk(1, std::chrono::milliseconds(batch * 256 + i)));
      f.idle();
    }
    f.push(issue(CaptureIssueKind::InUse));
    f.advance(500ms);
    if (c.room_appears) {
      f.stt.hold_start->set(false);
      f.idle();
      // There is room now, yet the notice is still missing: the waiting supervisor looks again
      // after some time has passed rather than being woken by the reader. The 10 ms below are
      // enough for that.
      EXPECT_EQ(f.stt.sessions[0]->received.size(), 1024u);
      f.advance(10ms);
    } else {
      f.advance(500ms);  // the notice is given up
      f.stt.hold_start->set(false);
      f.idle();
    }
    f.push(f.chunk(2, 2000ms));
    const auto& received = f.stt.sessions[0]->received;
    // Guards the iterator arithmetic below, which needs at least two events.
    ASSERT_GE(received.size(), 2u);
    if (c.room_appears) {
      EXPECT_THAT(describe({received.end() - 2, received.end()}), ElementsAre("issue:in_use", "a2"));
    } else {
      // The 1024 chunks plus chunk 2. The abandoned notice is not counted as lost audio either,
      // since a2 has no "+" suffix.
      EXPECT_EQ(received.size(), 1025u);
      EXPECT_EQ(describe(received.back()), "a2");
    }
  }
}

TEST_F(Sessions, ANewSessionFirstHearsTheLastCaptureNotice) {
  struct Case {
    const char* name;
    CaptureEvent notice;
    const char* first;
  };
  const std::vector<Case> cases = {
      {"an issue", issue(CaptureIssueKind::InUse), "issue:in_use"},
      {"an opened device, as resumed", opened(OpenCause::DefaultDeviceChanged, false), "opened:resumed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness f;
    f.start(Speaker::Them);
    f.attach();
    f.push(c.notice);  // no session yet: it reaches none
    f.switch_at(0ms, true);
    f.push(f.chunk(1, 10ms));
    ASSERT_EQ(f.stt.sessions.size(), 1u);
    EXPECT_THAT(describe(f.stt.sessions[0]->received), ElementsAre(c.first, "a1"));
    // A remembered opening is passed on with its cause changed to resumed, so just its format is
    // compared. An issue is repeated unchanged and compared whole.
    if (const auto* sent = std::get_if<CaptureOpened>(&f.stt.sessions[0]->received.front())) {
      EXPECT_EQ(sent->format, std::get<CaptureOpened>(c.notice).format);
    } else {
      EXPECT_EQ(std::get<CaptureIssue>(f.stt.sessions[0]->received.front()), std::get<CaptureIssue>(c.notice));
    }

    // Once the capture has stopped, nothing is remembered for the next session.
    f.capture.reset();
    f.idle();
    f.switch_at(20ms, false);
    f.switch_at(30ms, true);
    // Runs out the first session's grace so that its task ends and the second can start. Without
    // this the second log would be empty simply because nothing had read its input yet.
    f.advance(200ms);
    ASSERT_EQ(f.stt.sessions.size(), 2u);
    EXPECT_THAT(f.stt.sessions[1]->received, IsEmpty());
  }
}

TEST_F(Sessions, TheEndFinishesEverySessionWithItsValueAndWaitsForTheLatestTask) {
  struct Case {
    const char* name;
    std::optional<std::uint8_t> value;  // none: the sender goes away
    SttControl expected;
  };
  for (const Case& c : {Case{"normal end", std::uint8_t{0}, SttControl::Stop},
                        Case{"end at once", std::uint8_t{1}, SttControl::QuickStop},
                        Case{"sender gone", std::nullopt, SttControl::QuickStop}}) {
    SCOPED_TRACE(c.name);
    Harness f;
    f.start(Speaker::Them);
    f.attach();
    f.switch_at(0ms, true);
    f.push(f.chunk(1, 10ms));
    // No newer audio follows and the clock stands still, so this session is still within its grace
    // when the end comes.
    f.switch_at(100ms, false);  // pending
    f.switch_at(200ms, true);   // current
    f.stt.hold_end->set(true);
    if (c.value) {
      f.session_end->set(*c.value);
    } else {
      // Destroys the cell, which the supervisor's reader sees as closed.
      f.session_end.reset();
    }
    f.idle();
    ASSERT_EQ(f.stt.sessions.size(), 2u);
    // The pending session takes the value of the end too, even though it was switched off
    // normally. The second cannot be checked yet, as its task waits behind this one.
    EXPECT_EQ(f.stt.sessions[0]->ended_with, c.expected);
    EXPECT_FALSE(f.task.is_finished());  // waits for the latest session task
    f.stt.hold_end->set(false);
    f.idle();
    EXPECT_EQ(f.stt.sessions[1]->ended_with, c.expected);
    EXPECT_TRUE(f.stt.sessions[1]->finished);
    EXPECT_EQ(f.task.end(), runtime::TaskEnd::Completed);
    EXPECT_EQ(f.rt.live_tasks(), 0u);
    EXPECT_TRUE(f.capture->is_closed());  // the capture queue was let go
  }
}

TEST_F(Sessions, AValueOfTwoKeepsTheSupervisorRunning) {
  start(Speaker::Them);
  // The cell starts at 2, which is neither of the two end values, 0 and 1. The switch afterwards
  // proves that control messages are still served.
  session_end->set(2);
  idle();
  EXPECT_FALSE(task.is_finished());
  switch_at(0ms, true);
  EXPECT_EQ(stt.sessions.size(), 1u);
}

TEST_F(Sessions, EventsStillQueuedAtTheEndAreHandledAndTheReferenceQueueIsDiscarded) {
  start(Speaker::Them);
  attach(true);
  switch_at(0ms, true);
  // Uses queue rather than push, so the loop does not run and all three events are still waiting
  // when the end is set.
  queue(chunk(1, 10ms));
  queue(issue(CaptureIssueKind::AppNotRunning));
  queue(chunk(2, 30ms));
  // Sent directly because push_reference would run the loop and let the supervisor read the chunk
  // before the end.
  ASSERT_EQ(reference->try_send(chunk(7, 10ms)), runtime::PushResult::Queued);
  ASSERT_EQ(reference->try_send(chunk(8, 30ms)), runtime::PushResult::Queued);
  session_end->set(0);
  idle();
  ASSERT_EQ(stt.sessions.size(), 1u);
  EXPECT_THAT(describe(stt.sessions[0]->received), ElementsAre("a1", "issue:app_not_running", "a2"));
  EXPECT_EQ(stt.sessions[0]->ended_with, SttControl::Stop);
  EXPECT_TRUE(task.is_finished());
  // With a reference queue the capture's own audio is not the echo reference, and the reference
  // audio left in its queue went nowhere.
  std::lock_guard lock(history->mutex);
  EXPECT_TRUE(history->chunks.empty());
  EXPECT_TRUE(reference->is_closed());
}

TEST_F(Sessions, AfterTheControlQueueClosesNothingIsServedUntilTheEndWhichDrainsTheCapture) {
  start(Speaker::Them);
  attach();
  switch_at(0ms, true);
  push(chunk(1, 10ms));
  control.close();
  idle();
  push(chunk(2, 20ms));
  capture.reset();  // not even the capture's end is noticed
  idle();
  // Far longer than the 200 ms grace, so a timer still being served would have had its chance to
  // act.
  advance(1s);
  ASSERT_EQ(stt.sessions.size(), 1u);
  EXPECT_THAT(describe(stt.sessions[0]->received), ElementsAre("a1"));
  EXPECT_FALSE(task.is_finished());

  session_end->set(0);
  idle();
  // Chunk 2 outlived its sender, which was destroyed above, and is read from the queue during the
  // final drain.
  EXPECT_THAT(describe(stt.sessions[0]->received), ElementsAre("a1", "a2"));
  EXPECT_EQ(stt.sessions[0]->ended_with, SttControl::Stop);
  EXPECT_TRUE(task.is_finished());
}

TEST_F(Sessions, AbortingTheSupervisorAbortsItsSessionTasksOldAndNew) {
  start(Speaker::Them);
  stt.hold_end->set(true);
  switch_at(0ms, true);
  switch_at(100ms, false);
  advance(200ms);  // the first session is finished and held at its end
  switch_at(300ms, true);
  ASSERT_EQ(stt.sessions.size(), 2u);
  EXPECT_FALSE(stt.sessions[0]->destroyed);
  // The supervisor, the first session held at its end, and the second waiting behind it.
  EXPECT_EQ(rt.live_tasks(), 3u);

  task.abort();
  idle();
  EXPECT_EQ(task.end(), runtime::TaskEnd::Aborted);
  // Set by a destructor in the coroutine frame, so it also shows an abort, while finished needs
  // the body to run to its end.
  EXPECT_TRUE(stt.sessions[0]->destroyed);
  EXPECT_FALSE(stt.sessions[0]->finished);
  EXPECT_FALSE(stt.sessions[1]->started);
  // The destroyed flag cannot show this, because the object that sets it is created when the body
  // starts. The unstarted frame held a copy of the log pointer, so a count of one means the frame
  // was freed.
  EXPECT_EQ(stt.sessions[1].use_count(), 1);  // its never-started session is gone too
  EXPECT_EQ(rt.live_tasks(), 0u);
  EXPECT_THAT(failures, IsEmpty());
}

TEST_F(Sessions, DetachDrainsTheQueueAndFinishesPendingSessionsButKeepsTheCurrentOne) {
  start(Speaker::Them);
  attach();
  switch_at(0ms, true);
  switch_at(100ms, false);
  switch_at(150ms, true);
  queue(chunk(1, 50ms));
  queue(issue(CaptureIssueKind::Disconnected));
  // Pushed before the loop runs, so the chunk and the notice are still in the capture queue when
  // the detach arrives.
  control.push(Detach{});
  idle();
  ASSERT_EQ(stt.sessions.size(), 2u);
  EXPECT_THAT(describe(stt.sessions[0]->received), ElementsAre("a1"));
  EXPECT_TRUE(stt.sessions[0]->input_closed);
  // The notice went to the current session; the capture's stop cleared the issue.
  EXPECT_THAT(describe(stt.sessions[1]->received), ElementsAre("issue:disconnected"));
  EXPECT_FALSE(stt.sessions[1]->input_closed);
  EXPECT_FALSE(channel_status(Speaker::Them).captureIssue);
  EXPECT_TRUE(capture->is_closed());

  // A new capture serves the same session.
  attach();
  push(chunk(2, 200ms));
  EXPECT_THAT(describe(stt.sessions[1]->received), ElementsAre("issue:disconnected", "a2"));
}

TEST_F(Sessions, ThemAudioFeedsTheHistoryAlwaysAndTheVoiceRingOnlyWhenRouted) {
  start(Speaker::Them, false, true);
  attach();
  push(chunk(1, 0ms));  // channel off
  switch_at(20ms, true);
  // Stamped exactly at the switch-on, which is inclusive, so it is routed to the session and into
  // the ring.
  push(chunk(2, 20ms));
  push(chunk(3, 40ms, 0));
  {
    // The scope releases the mutex before the next attach runs the supervisor, which clears this
    // history.
    std::lock_guard lock(history->mutex);
    // Chunks 1 and 2; the empty third chunk adds no entry. Coverage ends at 40 ms because chunk 2
    // starts at 20 ms and its 320 samples last 20 ms.
    EXPECT_EQ(history->chunks.size(), 2u);
    EXPECT_EQ(history->covered_until, t0 + 40ms);
  }
  {
    // Only the routed chunk (samples 2, 20..40 ms) is in the ring.
    const auto window = voices->read_window(t0, t0 + 60ms);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->copied, 320u);
    // The window begins at t0, so index 320 is the sample at 20 ms. Index 319 belongs to the time
    // of chunk 1, which was not routed, and reads as silence.
    EXPECT_EQ(window->samples[320], 2.0F / 32768.0F);
    EXPECT_EQ(window->samples[319], 0.0F);
  }
  // A new capture starts a new reference.
  attach();
  std::lock_guard lock(history->mutex);
  EXPECT_TRUE(history->chunks.empty());
  EXPECT_FALSE(history->covered_until);
}

}  // namespace
}  // namespace olvarn::listening::testing
