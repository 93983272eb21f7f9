// The capture instants of a record stream: the server's scattered latency reports become a steady
// line, and real breaks in the audio still move it.
#include "platform/pulse/stream_timeline.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace olvarn::platform::pulse {
namespace {

using namespace std::chrono_literals;
using Clock = StreamTimeline::Clock;

constexpr std::uint32_t kRate = 48'000;
constexpr std::uint32_t kFrames = 960;  // 20 ms
constexpr auto kChunk = 20ms;

// A stream read every 20 ms whose true audio started at `truth`; `report_error` says how far off
// (later is positive) the server's estimate of each read's first frame is. Returns the instants
// the timeline gives each read, or none.
struct Stream {
  StreamTimeline timeline{kRate};
  Clock::time_point start = Clock::time_point{} + 1000s;
  Clock::time_point truth = start - 400ms;  // 400 ms of latency, so that late reports stay in the past
  std::uint64_t frames = 0;
  Clock::time_point at = start;
  bool ahead = false;  // the signed line, which may lie ahead of the reads (a playback monitor's)

  std::optional<Clock::time_point> read(std::chrono::nanoseconds report_error,
                                        std::optional<Clock::duration> extra_wait = std::nullopt) {
    if (extra_wait) at += *extra_wait;
    const auto first = truth + std::chrono::nanoseconds(static_cast<std::int64_t>(frames * 1'000'000'000ULL / kRate));
    const auto age = std::chrono::nanoseconds(at - (first + report_error));
    const auto out = ahead ? timeline.read_signed(at, age, kFrames) : timeline.read(at, age, kFrames);
    frames += kFrames;
    at += kChunk;
    if (!out) return std::nullopt;
    return at - kChunk - *out;
  }
  // Where the read just made began in truth.
  [[nodiscard]] Clock::time_point last_truth() const {
    return truth + std::chrono::nanoseconds(static_cast<std::int64_t>((frames - kFrames) * 1'000'000'000ULL / kRate));
  }
};

std::chrono::nanoseconds abs_ns(Clock::duration d) { return std::chrono::abs(std::chrono::nanoseconds(d)); }

TEST(StreamTimeline, ScatteredReportsGiveContinuousInstantsCloseToTheTruth) {
  Stream run;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> scatter(-80, 80);
  std::optional<Clock::time_point> previous;
  for (int k = 0; k < 500; ++k) {
    const auto got = run.read(std::chrono::milliseconds(scatter(rng)));
    ASSERT_TRUE(got.has_value());
    if (previous) {
      EXPECT_LT(abs_ns(*got - (*previous + kChunk)), 8ms) << "read " << k;
    }
    if (k > 100) {
      EXPECT_LT(abs_ns(*got - run.last_truth()), 40ms) << "read " << k;
    }
    previous = got;
  }
}

// A playback monitor's server reports audio the output has not played yet with negative ages:
// the signed line follows them ahead of the reads as steadily as a capture line behind them.
TEST(StreamTimeline, ASignedLineFollowsReportsAheadOfTheReads) {
  for (const auto lead : {0ms, 40ms, 300ms, 450ms}) {
    Stream run;
    run.ahead = true;
    run.truth = run.start + lead;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> scatter(-25, 25);
    std::optional<Clock::time_point> previous;
    for (int k = 0; k < 300; ++k) {
      const auto got = run.read(std::chrono::milliseconds(scatter(rng)));
      ASSERT_TRUE(got.has_value());
      if (previous) {
        EXPECT_LT(abs_ns(*got - (*previous + kChunk)), 4ms) << "lead " << lead.count() << " read " << k;
      }
      if (k > 100) {
        EXPECT_LT(abs_ns(*got - run.last_truth()), 15ms) << "lead " << lead.count() << " read " << k;
      }
      previous = got;
    }
  }
}

TEST(StreamTimeline, BreaksMoveTheLineAndLoneSpikesDoNot) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> errors;  // report error of each read after 50 exact ones
    std::chrono::milliseconds expected_last;         // how far the last instant is from the truth
  };
  const std::vector<Case> cases = {
      {"one report 300 ms late is ignored", {300ms, 0ms, 0ms}, 0ms},
      {"two in a row are still ignored", {300ms, 300ms, 0ms}, 0ms},
      {"three in a row are a break", {300ms, 300ms, 300ms}, 300ms},
      {"a break earlier than the line", {-200ms, -200ms, -200ms}, -200ms},
      {"a shift within tolerance is followed slowly", std::vector<std::chrono::milliseconds>(200, 100ms), 100ms},
  };
  for (const auto& c : cases) {
    Stream run;
    for (int k = 0; k < 50; ++k) ASSERT_TRUE(run.read(0ns).has_value());
    std::optional<Clock::time_point> got;
    for (const auto e : c.errors) got = run.read(e);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_LT(abs_ns(*got - (run.last_truth() + c.expected_last)), 2ms) << c.name;
  }
}

TEST(StreamTimeline, APauseOrAnOverrunStartsANewLineAtOnce) {
  {
    Stream run;
    for (int k = 0; k < 50; ++k) (void)run.read(0ns);
    // The stream stood still for a second: the next audio is a second later than the count says.
    run.truth += 1s;
    const auto got = run.read(0ns, 1s);
    ASSERT_TRUE(got.has_value());
    EXPECT_LT(abs_ns(*got - run.last_truth()), 1ms);
  }
  {
    Stream run;
    for (int k = 0; k < 50; ++k) (void)run.read(0ns);
    run.timeline.broken();
    run.truth += 150ms;  // the frames the server dropped
    const auto got = run.read(0ns);
    ASSERT_TRUE(got.has_value());
    EXPECT_LT(abs_ns(*got - run.last_truth()), 1ms);
  }
}

TEST(StreamTimeline, WithoutReportsThereIsNoInstantUntilTheFirstOne) {
  StreamTimeline timeline(kRate);
  const auto at = Clock::time_point{} + 10s;
  EXPECT_FALSE(timeline.read(at, std::nullopt, kFrames).has_value());
  const auto first = timeline.read(at + 20ms, 25ms, kFrames);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 25ms);
  // Later reads without a report still follow the line.
  const auto next = timeline.read(at + 40ms, std::nullopt, kFrames);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, 25ms);
}

}  // namespace
}  // namespace olvarn::platform::pulse
