// Mapping provider milliseconds to capture and send instants, and the engine's input record.
#include "asr/timeline.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace olvarn::asr {
namespace {

using namespace std::chrono_literals;

// The capture and send bases lie 400 s apart, so an instant taken from the wrong one cannot match
// an expectation by chance.
const Instant kCapture0 = Instant{} + 500s;
const Instant kSend0 = Instant{} + 900s;

// A connection that sent `frames` frames, frame n captured at kCapture0 + n*50ms and sent at
// kSend0 + n*50ms + 7ms.
SentLog sent_frames(std::uint64_t frames) {
  SentLog log;
  // No frame number is passed to the log: the order of the record calls gives it, so frame n
  // stands for provider time n*50 to n*50+50 ms.
  for (std::uint64_t n = 0; n < frames; ++n) {
    log.record(kCapture0 + n * 50ms, kSend0 + n * 50ms + 7ms);
  }
  return log;
}

TEST(Timeline, StartAndEndMapThroughTheirFramesWithTheOffsetInside) {
  const SentLog log = sent_frames(100);
  // 1234 ms is frame 24 (1200 ms) plus 34 ms, and 2100 ms is exactly the start of frame 42. The
  // offset inside the frame is added to the capture instant only; the send instant is that of the
  // whole frame.
  const auto timing = compute_timing(log, 1234, 2100);
  EXPECT_EQ(timing.audio_sent_ms, 5000u);
  ASSERT_TRUE(timing.start && timing.end);
  EXPECT_EQ(timing.start->sent_at, kSend0 + 24 * 50ms + 7ms);
  EXPECT_EQ(timing.start->captured_at, kCapture0 + 24 * 50ms + 34ms);
  EXPECT_EQ(timing.end->sent_at, kSend0 + 42 * 50ms + 7ms);
  EXPECT_EQ(timing.end->captured_at, kCapture0 + 42 * 50ms);
  EXPECT_EQ(timing.first_frame_sent, kSend0 + 7ms);
}

TEST(Timeline, TimesBeyondTheAudioSentClampToTheLastFramePlusFifty) {
  const SentLog log = sent_frames(20);
  // 20 frames are 1000 ms of audio. 990 ms still falls in frame 19 at offset 40, while 10'000 is
  // clamped to 1000 ms and read as frame 19 plus 50, not as a frame 20 that was never sent.
  const auto timing = compute_timing(log, 990, 10'000);
  EXPECT_EQ(timing.start->captured_at, kCapture0 + 19 * 50ms + 40ms);
  EXPECT_EQ(timing.end->captured_at, kCapture0 + 19 * 50ms + 50ms);
  EXPECT_EQ(timing.end->sent_at, kSend0 + 19 * 50ms + 7ms);
}

TEST(Timeline, EvictedFramesGiveNoInstant) {
  // With 50 of 3650 frames evicted, the log keeps 3600, which are frames 50 to 3649. The audio
  // total still counts the evicted ones (3650 * 50 = 182'500 ms), but frame 0 is gone and the
  // first send instant with it.
  const SentLog log = sent_frames(3650);
  ASSERT_EQ(log.evicted(), 50u);
  const auto timing = compute_timing(log, 1000, 2600);
  EXPECT_EQ(timing.audio_sent_ms, 182'500u);
  EXPECT_FALSE(timing.start.has_value());  // frame 20 has left the record
  ASSERT_TRUE(timing.end.has_value());     // frame 52 is kept
  EXPECT_EQ(timing.end->captured_at, kCapture0 + 52 * 50ms);
  EXPECT_FALSE(timing.first_frame_sent.has_value());
}

TEST(Timeline, SilenceFramesAndEmptyConnections) {
  SentLog log;
  // A frame recorded without a capture instant still takes up 50 ms of provider time, so it maps
  // to a send instant alone.
  log.record(std::nullopt, kSend0);
  auto timing = compute_timing(log, 10, 20);
  ASSERT_TRUE(timing.start.has_value());
  EXPECT_FALSE(timing.start->captured_at.has_value());
  EXPECT_EQ(timing.start->sent_at, kSend0);

  // An empty log has no last frame to clamp to, so every instant stays unset.
  timing = compute_timing(SentLog{}, 10, 20);
  EXPECT_EQ(timing.audio_sent_ms, 0u);
  EXPECT_FALSE(timing.start || timing.end || timing.first_frame_sent);
}

TEST(Timeline, TheOffsetCarriesIntoTheNextSecond) {
  SentLog log;
  // 980 ms plus the 40 ms offset is 1020 ms, which must carry into second 8 and leave 20 ms.
  log.record(Instant{} + 7s + 980ms, kSend0);
  const auto timing = compute_timing(log, 40, 40);
  EXPECT_EQ(timing.start->captured_at, Instant{} + 8s + 20ms);
}

TEST(Timeline, EventsReachTheQueueWithTimingOnlyForInterimAndFinal) {
  runtime::UnboundedQueue<SttEvent> queue;
  const SentLog log = sent_frames(10);
  const Instant received = kSend0 + 1s;
  RecognitionUpdate update;
  update.start_ms = 60;
  update.end_ms = 120;
  map_to_capture_time(queue, Speaker::You, 7, log, Final{update}, received);
  map_to_capture_time(queue, Speaker::You, 7, log, SpeechStarted{}, received);
  map_to_capture_time(queue, Speaker::Them, 8, SentLog{}, Interim{update}, received);

  auto first = queue.try_pop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind(), SttEventKind::Final);
  const auto& final = std::get<SttRecognition>(first->item);
  EXPECT_EQ(final.connection, 7u);
  EXPECT_EQ(final.channel, Speaker::You);
  EXPECT_EQ(final.received_at, received);
  ASSERT_TRUE(final.timing.has_value());
  // 60 ms is frame 1 plus 10 ms, and that frame was captured at 50 ms.
  EXPECT_EQ(final.timing->start->captured_at, kCapture0 + 60ms);
  EXPECT_EQ(final.timing->audio_sent_ms, 500u);

  auto second = queue.try_pop();
  EXPECT_EQ(second->kind(), SttEventKind::SpeechStarted);
  EXPECT_FALSE(std::get<SttRecognition>(second->item).timing.has_value());

  auto third = queue.try_pop();
  EXPECT_EQ(third->kind(), SttEventKind::Interim);
  const auto& interim = std::get<SttRecognition>(third->item);
  // The timing is present even though the log was empty; only its instants are missing.
  ASSERT_TRUE(interim.timing.has_value());
  EXPECT_EQ(interim.timing->audio_sent_ms, 0u);
  EXPECT_FALSE(interim.timing->start.has_value());

  // A closed queue drops the item without complaint.
  queue.close();
  // The three earlier events were popped, so a size of 0 shows that this one was not stored.
  map_to_capture_time(queue, Speaker::Them, 1, log, SpeechStarted{}, received);
  EXPECT_EQ(queue.size(), 0u);

  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ((SttEvent{SttConnectionEnded{3, ConnectionEnd::Failed, Speaker::Them}}.kind()),
            SttEventKind::ConnectionEnded);
  EXPECT_EQ(SttEvent{SttVoiceAssignments{}}.kind(), SttEventKind::VoiceAssignments);
}

}  // namespace
}  // namespace olvarn::asr
