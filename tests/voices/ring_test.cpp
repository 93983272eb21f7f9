// The voice audio ring: eviction by the newest end, and windows cut across gaps and overlaps.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "voices/ring.hpp"

namespace {

using namespace olvarn::voices;
using namespace std::chrono_literals;

const RingTime t0 = RingTime(1000s);

// A time `n` samples after t0 (62.5 µs each).
RingTime at(std::int64_t n) { return t0 + std::chrono::nanoseconds(n * 62'500); }

std::vector<std::int16_t> run(std::size_t n, std::int16_t value) { return std::vector<std::int16_t>(n, value); }

TEST(VoiceRing, SampleCountsRoundHalvesAwayFromZero) {
  EXPECT_EQ(samples_in(62'500ns), 1);
  EXPECT_EQ(samples_in(31'250ns), 1);   // exactly half a sample
  EXPECT_EQ(samples_in(31'249ns), 0);
  EXPECT_EQ(samples_in(-31'250ns), -1);
  EXPECT_EQ(samples_in(1s), 16'000);
  EXPECT_EQ(samples_in(-2s), -32'000);
}

TEST(VoiceRing, WindowsOverGapsAndOverlapsCountEachPositionOnce) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, std::size_t>> chunks;  // start sample, length; value = index + 1
    std::int64_t from, to;
    std::size_t copied;
  };
  const std::vector<Case> cases = {
      {"one chunk inside", {{0, 100}}, 0, 100, 100},
      {"gap in the middle", {{0, 40}, {60, 40}}, 0, 100, 80},
      // Two chunks over the same 50 positions: counting them twice would claim 100 of 100.
      {"overlap counts once", {{0, 50}, {0, 50}}, 0, 100, 50},
      {"partial overlap", {{0, 60}, {40, 40}}, 0, 100, 80},
      {"chunk starting 10 before the window", {{-10, 30}}, 0, 100, 20},
      {"window before the oldest chunk", {{50, 100}}, 0, 100, 50},
      {"window in the future", {{0, 100}}, 200, 300, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ring = new_voice_ring(60s);
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      ring->push_chunk(at(c.chunks[i].first), run(c.chunks[i].second, static_cast<std::int16_t>(1024 * (i + 1))));
    }
    const auto w = ring->read_window(at(c.from), at(c.to));
    ASSERT_TRUE(w.has_value());
    ASSERT_EQ(w->samples.size(), static_cast<std::size_t>(c.to - c.from));
    EXPECT_EQ(w->copied, c.copied);
    std::size_t nonzero = 0;
    for (const float s : w->samples) {
      nonzero += s != 0.0F ? 1 : 0;
    }
    EXPECT_EQ(nonzero, c.copied);
  }
}

TEST(VoiceRing, LaterChunksOverwriteAndSamplesScaleByTwoToTheMinus15) {
  const auto ring = new_voice_ring(60s);
  ring->push_chunk(at(-10), run(30, 16384));
  ring->push_chunk(at(5), run(5, -32768));
  const auto w = ring->read_window(at(0), at(20));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->samples[0], 0.5F);  // index 10 of the first chunk
  EXPECT_EQ(w->samples[4], 0.5F);
  EXPECT_EQ(w->samples[5], -1.0F);
  EXPECT_EQ(w->samples[9], -1.0F);
  EXPECT_EQ(w->samples[10], 0.5F);
  EXPECT_EQ(w->samples[19], 0.5F);
  EXPECT_EQ(w->copied, 20U);
  EXPECT_FALSE(ring->read_window(at(0), at(0)));
  EXPECT_FALSE(ring->read_window(at(10), at(0)));
}

TEST(VoiceRing, EvictionMeasuresAgainstTheLatestEnd) {
  const auto ring = new_voice_ring(60s);
  ring->push_chunk(t0, run(160, 100));       // ends t0 + 10 ms
  ring->push_chunk(t0 + 60'010ms, run(0, 1));  // empty: ignored
  ring->push_chunk(t0 + 60s, run(160, 200));  // ends exactly 60 s after the first: it stays
  auto w = ring->read_window(t0, t0 + 10ms);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->copied, 160U);

  // A chunk from the past does not move the reference end back; nothing new is evicted.
  ring->push_chunk(t0 + 30s, run(160, 300));
  w = ring->read_window(t0, t0 + 10ms);
  EXPECT_EQ(w->copied, 160U);

  // One nanosecond further and the first chunk is gone.
  ring->push_chunk(t0 + 60s + 10ms, run(0, 1));
  ring->push_chunk(t0 + 60'010ms - 62'500ns + 1ns, run(1, 400));
  w = ring->read_window(t0, t0 + 10ms);
  EXPECT_EQ(w->copied, 0U);
  w = ring->read_window(t0 + 30s, t0 + 30'010ms);
  EXPECT_EQ(w->copied, 160U);
}

}  // namespace
