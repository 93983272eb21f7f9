// The audio buffer, frame cutting, the resend queue, the send record and the pacing arithmetic.
#include "asr/framing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <vector>

namespace olvarn::asr {
namespace {

using namespace std::chrono_literals;

// The buffer tests push samples with a capture instant, take frames out, hand them to
// remember_sent with their stream offset, and get the unconfirmed ones back through
// requeue_unprocessed_frames, which stands for a lost connection. That order matters: a frame has
// to be taken before it can be remembered, and only remembered frames can be requeued. The other
// tests cover the byte layout, the bounded send record and the credit that decides how many frames
// a tick may send. Instants are fixed offsets from one start value, so no test sleeps or reads a
// clock.
const Instant kT0 = Instant{} + 1000s;

// Consecutive values show which samples a frame holds: ramp(1, 799) continues ramp(799), and
// together they equal ramp(800). The largest call here, 16,801 samples, stays below the int16
// limit of 32,767.
std::vector<std::int16_t> ramp(std::size_t n, std::int16_t first = 0) {
  std::vector<std::int16_t> samples(n);
  std::iota(samples.begin(), samples.end(), first);
  return samples;
}

TEST(AudioBuffer, FramesNeedEightHundredSamplesAndCarryTheirCaptureInstant) {
  SttAudioBuffer buffer;
  buffer.push_samples(ramp(799), kT0);
  EXPECT_FALSE(buffer.next_frame().has_value());
  EXPECT_EQ(buffer.buffered_samples(), 799u);

  // In an unbroken 16 kHz stream sample 799 falls at 799 × 62.5 µs, 49,937 µs rounded down. The
  // frame still carries kT0, the instant of its first sample.
  buffer.push_samples(ramp(1, 799), kT0 + 49'937us);
  auto frame = buffer.next_frame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->samples, ramp(800));
  EXPECT_EQ(frame->captured_at, kT0);
  EXPECT_EQ(buffer.buffered_samples(), 0u);
  // The index is a position in the whole stream, so it stays at 800 although the buffer is empty
  // again.
  EXPECT_EQ(buffer.next_index(), 800u);
}

TEST(AudioBuffer, CaptureInstantIsTheAnchorPlusTheSampleOffsetRoundedDownToMicroseconds) {
  struct Case {
    std::size_t skip;       // samples taken before the frame
    Instant expected;
  };
  const Case cases[] = {
      {160, kT0 + 10ms},      // 160 samples = 10 ms
      {1, kT0 + 62us},        // 62.5 µs rounds down
      {3, kT0 + 187us},       // 187.5 µs
      {16'001, kT0 + 1'000'062us},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skip);
    SttAudioBuffer buffer;
    // The push supplies exactly what the two takes below need: c.skip samples, then one frame of
    // 800.
    buffer.push_samples(ramp(c.skip + 800), kT0);
    (void)buffer.take_audio_frame(c.skip);
    const AudioFrame frame = buffer.take_audio_frame(800);
    EXPECT_EQ(frame.captured_at, c.expected);
  }
}

TEST(AudioBuffer, AFrameSpanningTwoChunksUsesTheAnchorOfItsFirstSampleAndLaterFramesTheNewerOne) {
  SttAudioBuffer buffer;
  buffer.push_samples(ramp(1000), kT0);
  buffer.push_samples(ramp(1600), kT0 + 3s);  // a capture gap: the second chunk has its own instant
  EXPECT_EQ(buffer.next_frame()->captured_at, kT0);
  // Frame two covers samples 800 to 1599: 200 from chunk one and 600 from chunk two. Its first
  // sample decides, so the three-second gap inside it doesn't show in its instant.
  EXPECT_EQ(buffer.next_frame()->captured_at, kT0 + 800 * 1'000'000us / 16'000);  // still chunk one
  // Frame three starts at sample 1600, 600 samples (37.5 ms) into the second chunk.
  EXPECT_EQ(buffer.next_frame()->captured_at, kT0 + 3s + 37'500us);
  // The next sample is now 2400, past the end of chunk one at 1000, so the first anchor is no
  // longer needed and has been freed.
  EXPECT_EQ(buffer.anchor_count(), 1u);
}

TEST(AudioBuffer, ElevenSecondsWhileDisconnectedKeepTheNewestTen) {
  SttAudioBuffer buffer;
  // 110 chunks of 1600 make 176,000 samples against a capacity of 160,000, so the oldest 16,000
  // have to go.
  for (int i = 0; i < 110; ++i) buffer.push_samples(ramp(1600), kT0 + i * 100ms);  // 11 s in 100 ms chunks
  EXPECT_EQ(buffer.buffered_samples(), kBufferCapacitySamples);
  EXPECT_EQ(buffer.dropped_samples(), 16'000u);
  // Dropping advances the index just as taking does. Without that, the instants of the kept
  // samples would be computed from the wrong offset.
  EXPECT_EQ(buffer.next_index(), 16'000u);
  // The oldest kept sample is the first of chunk 10.
  EXPECT_EQ(buffer.next_frame()->captured_at, kT0 + 1s);
  // The kept samples come from 100 chunks, so anchors of dropped chunks must be freed too;
  // otherwise they would pile up during a long disconnection.
  EXPECT_LE(buffer.anchor_count(), 101u);
}

TEST(AudioBuffer, BoundingDropsResendFramesBeforeSamples) {
  SttAudioBuffer buffer;
  buffer.push_samples(ramp(8000), kT0);
  for (int i = 0; i < 10; ++i) {
    auto frame = buffer.next_frame();
    buffer.remember_sent(static_cast<std::uint64_t>(i) * kFrameMs, std::move(*frame));
  }
  // A confirmed end of 0 covers no frame, so all ten sent frames come back for resending.
  buffer.requeue_unprocessed_frames(0);
  ASSERT_EQ(buffer.resend_frames(), 10u);
  // 10 resend frames (8000 samples) + 152,000 new samples: 160,000 exactly, nothing dropped.
  buffer.push_samples(std::vector<std::int16_t>(152'000, 7), kT0 + 1s);
  EXPECT_EQ(buffer.dropped_samples(), 0u);
  // 1,600 more: the two oldest resend frames go, the samples stay.
  buffer.push_samples(std::vector<std::int16_t>(1600, 7), kT0 + 11s);
  EXPECT_EQ(buffer.dropped_samples(), 1600u);
  EXPECT_EQ(buffer.resend_frames(), 8u);
  // Resend frames share the capacity but aren't counted here: 8 × 800 = 6,400 plus 153,600 new
  // samples fill the 160,000.
  EXPECT_EQ(buffer.buffered_samples(), 153'600u);
  EXPECT_EQ(buffer.next_frame()->captured_at, kT0 + 100ms);  // resend frame 2 of the first chunk
}

TEST(AudioBuffer, RequeueKeepsOnlyFramesNotCoveredByFinalWordsAheadOfWaitingResends) {
  SttAudioBuffer buffer;
  buffer.push_samples(ramp(4000), kT0);
  // A frame lasts 50 ms, so the one at 4950 ends exactly at 5000 and counts as covered by a
  // confirmed end of 5000. The one at 5000 starts there and must be resent.
  const std::uint64_t offsets[] = {4900, 4950, 5000, 5050};
  std::vector<Instant> sent_instants;
  for (const auto offset : offsets) {
    auto frame = buffer.next_frame();
    sent_instants.push_back(*frame->captured_at);
    buffer.remember_sent(offset, std::move(*frame));
  }
  buffer.requeue_unprocessed_frames(5000);
  EXPECT_EQ(buffer.recent_frames(), 0u);
  ASSERT_EQ(buffer.resend_frames(), 2u);

  // A second loss queues its unconfirmed frames before the ones still waiting.
  auto fifth = buffer.next_frame();  // from the resend queue: the 5000 frame
  EXPECT_EQ(fifth->captured_at, sent_instants[2]);
  // The same frame now gets offset 0, as on a new connection; its capture instant stays and
  // identifies it.
  buffer.remember_sent(0, std::move(*fifth));
  buffer.requeue_unprocessed_frames(0);
  ASSERT_EQ(buffer.resend_frames(), 2u);
  EXPECT_EQ(buffer.next_frame()->captured_at, sent_instants[2]);
  EXPECT_EQ(buffer.next_frame()->captured_at, sent_instants[3]);
  EXPECT_EQ(buffer.next_frame()->captured_at, kT0 + 200ms);  // then the untouched samples
}

TEST(AudioBuffer, SilenceIsNotKeptAndAtMostTwoHundredFramesAre) {
  SttAudioBuffer buffer;
  buffer.remember_sent(0, silence_frame());
  EXPECT_EQ(buffer.recent_frames(), 0u);
  for (std::uint64_t i = 0; i < 210; ++i) {
    buffer.push_samples(ramp(800), kT0 + i * 50ms);
    // 210 frames for 200 places push out frames 0 to 9, so the oldest one left was captured at 10
    // × 50 = 500 ms.
    buffer.remember_sent(i * kFrameMs, *buffer.next_frame());
  }
  EXPECT_EQ(buffer.recent_frames(), kRecentFrames);
  buffer.requeue_unprocessed_frames(0);
  // The first ten were freed when the eleventh beyond 200 came in.
  EXPECT_EQ(buffer.next_frame()->captured_at, kT0 + 500ms);
}

TEST(AudioBuffer, PaddedPartialFrameOnlyWhenNoWholeFrameWaits) {
  SttAudioBuffer buffer;
  EXPECT_FALSE(buffer.take_padded_partial());
  // The ramp starts at 1 so that real samples differ from the zero padding. After one whole frame,
  // samples 801 to 930 remain and fill positions 0 to 129.
  buffer.push_samples(ramp(930, 1), kT0);
  // A whole frame is still waiting, and padding the tail now would send it ahead of older audio.
  EXPECT_FALSE(buffer.take_padded_partial());
  (void)buffer.next_frame();
  auto last = buffer.take_padded_partial();
  ASSERT_TRUE(last.has_value());
  ASSERT_EQ(last->samples.size(), kFrameSamples);
  EXPECT_EQ(last->samples[0], 801);
  EXPECT_EQ(last->samples[129], 930);
  EXPECT_EQ(last->samples[130], 0);
  EXPECT_EQ(last->samples[799], 0);
  EXPECT_EQ(last->captured_at, kT0 + 50ms);
  EXPECT_EQ(buffer.buffered_samples(), 0u);
}

TEST(AudioBuffer, DiscardTakesResendFirstAndDoesNotCountAsDropped) {
  SttAudioBuffer buffer;
  buffer.push_samples(ramp(2400), kT0);
  // One frame moves to the resend queue and 1600 samples stay, so three discards succeed and the
  // fourth finds nothing.
  buffer.remember_sent(0, *buffer.next_frame());
  buffer.requeue_unprocessed_frames(0);
  EXPECT_TRUE(buffer.discard_oldest_frame());
  EXPECT_EQ(buffer.resend_frames(), 0u);
  EXPECT_TRUE(buffer.discard_oldest_frame());
  EXPECT_TRUE(buffer.discard_oldest_frame());
  EXPECT_FALSE(buffer.discard_oldest_frame());
  EXPECT_EQ(buffer.dropped_samples(), 0u);
}

TEST(FrameBytes, SamplesAreLittleEndian) {
  const AudioFrame frame{{0x1234, -2, 0, -32768}, std::nullopt};
  const std::string bytes = frame_bytes(frame);
  // The explicit length is needed because the literal contains zero bytes, where construction from
  // a plain C string would stop.
  const std::string expected("\x34\x12\xFE\xFF\x00\x00\x00\x80", 8);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(frame_bytes(silence_frame()), std::string(1600, '\0'));
}

TEST(SentLog, TheFrameAfterThreeThousandSixHundredEvictsTheOldestRecord) {
  SentLog log;
  for (std::uint64_t i = 0; i < 3600; ++i) EXPECT_EQ(log.record(std::nullopt, kT0 + i * 50ms), i);
  EXPECT_EQ(log.evicted(), 0u);
  EXPECT_EQ(log.record(kT0, kT0 + 180s), 3600u);
  EXPECT_EQ(log.evicted(), 1u);
  EXPECT_EQ(log.entries().size(), 3600u);
  EXPECT_EQ(log.entries().front().sent_at, kT0 + 50ms);
  // Evicted frames still count towards the audio sent: 3601 × 50 = 180,050 ms.
  EXPECT_EQ(log.audio_sent_ms(), 180'050u);
}

// Frames sent per tick when `backlog` frames wait and nothing new arrives.
std::vector<int> frames_per_tick(std::size_t backlog, bool is_soniox, int ticks) {
  std::vector<int> sent;
  double credit = 0.0;
  for (int t = 0; t < ticks; ++t) {
    credit = tick_credit(credit, backlog, is_soniox);
    int n = 0;
    while (credit >= 1.0 && backlog > 0) {
      --backlog;
      credit -= 1.0;
      ++n;
    }
    // A tick that sends nothing keeps at most one credit, so idle time can't build up into a
    // burst.
    if (n == 0) credit = std::min(credit, 1.0);
    sent.push_back(n);
  }
  return sent;
}

TEST(Pacing, SonioxDrainsABacklogAtTwiceRealTimeAndAssemblyAiAtOnePointTwo) {
  const auto soniox = frames_per_tick(200, true, 101);
  for (int t = 0; t < 99; ++t) EXPECT_EQ(soniox[static_cast<std::size_t>(t)], 2) << "tick " << t;
  EXPECT_EQ(soniox[99], 2);  // the last two frames
  EXPECT_EQ(soniox[100], 0);

  const auto assemblyai = frames_per_tick(200, false, 100);
  int total = 0;
  for (const int n : assemblyai) {
    // With 1.2 credits a tick, the leftover grows by about 0.2 each time, so roughly every fifth
    // tick sends two frames.
    EXPECT_TRUE(n == 1 || n == 2);
    total += n;
  }
  // 1.2 frames per tick on average (one fewer when the summed credit lands just below 120.0)
  EXPECT_GE(total, 119);
  EXPECT_LE(total, 120);
}

TEST(Pacing, CreditIsCappedAtThreeAndGrowsByOneWhenFewFramesWait) {
  EXPECT_DOUBLE_EQ(tick_credit(0.0, 1, true), 1.0);
  EXPECT_DOUBLE_EQ(tick_credit(0.0, 0, false), 1.0);
  // Two waiting frames are enough for the faster step: 0.5 + 1.2 = 1.7. With one or none waiting
  // the step is 1.0 for either provider.
  EXPECT_DOUBLE_EQ(tick_credit(0.5, 2, false), 1.7);
  EXPECT_DOUBLE_EQ(tick_credit(2.5, 50, true), 3.0);
  EXPECT_DOUBLE_EQ(tick_credit(2.9, 50, false), 3.0);
}

TEST(Pacing, IdleTicksSendSilenceDuringShortGapsAndKeepAlivesAfterTenQuietSeconds) {
  struct Case {
    const char* name;
    std::chrono::milliseconds gap;
    std::chrono::milliseconds since_send;
    bool soniox;
    bool reader;
    IdleSend expected;
  };
  // The limits are inclusive: silence starts at a gap of exactly 150 ms, for Soniox it stops at
  // exactly 3 s, and a keep-alive is due at exactly 10 s since the last send.
  const Case cases[] = {
      {"100 ms gap", 100ms, 50ms, true, true, IdleSend::Nothing},
      {"150 ms gap", 150ms, 50ms, true, true, IdleSend::Silence},
      {"soniox 2.9 s gap", 2900ms, 50ms, true, true, IdleSend::Silence},
      {"soniox 3 s gap", 3000ms, 50ms, true, true, IdleSend::Nothing},
      {"assemblyai 30 s gap", 30000ms, 50ms, false, true, IdleSend::Silence},
      {"soniox quiet 10 s", 13000ms, 10000ms, true, true, IdleSend::KeepAlive},
      {"soniox quiet 9.95 s", 13000ms, 9950ms, true, true, IdleSend::Nothing},
      {"no reader", 13000ms, 20000ms, true, false, IdleSend::Nothing},
      {"audio flowing, quiet link", 0ms, 10000ms, false, true, IdleSend::KeepAlive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(idle_send(IdleTimes{c.gap, c.since_send}, c.soniox, c.reader, 150ms, 10s), c.expected);
  }
}

}  // namespace
}  // namespace olvarn::asr
