/*
 * Checks how failures turn into the status a user sees: each failure kind has a word, a text and a
 * class, and the class decides whether detection pauses, becomes unavailable or gets a limit. The
 * tests feed failures, successes and mode changes into one DetectionConditions value and then
 * compute a status from it at a chosen time. Times are small millisecond counts, and the epoch is
 * added only where a status reports when it resumes. Computing a status also drops a pause or
 * limit that has ended, so the order of the calls matters.
 */
#include "vyrs/policy.hpp"

#include <gtest/gtest.h>

#include <set>

namespace olvarn::vyrs {
namespace {

// Default settings throughout, so the lengths expected below, such as the 60 second pause, are
// those of a default VyrConfig.
const VyrConfig kConfig;
constexpr std::uint64_t kEpoch = 1'700'000'000'000;

// Goes through request_failure and not straight to a failure class, so these tests also depend on
// the mapping from kind to class. The last member is the HTTP status code, left at 0 here.
void fail(DetectionConditions& c, VyrFailureKind kind, std::uint64_t now, std::optional<std::uint64_t> retry_secs = {}) {
  on_request_failure(c, kConfig, request_failure(VyrFailure{kind, retry_secs, 0}), now);
}

// Takes the conditions by non-const reference because vyr_status may clear an ended pause or limit
// in them. The false says that the loop is not stopped.
VyrStatus status_at(DetectionConditions& c, std::uint64_t now, DetectionMode mode = DetectionMode::Auto) {
  return vyr_status(c, StatusContext{false, mode, kEpoch}, now);
}

// The table spells out words and texts in full, so a change of wording has to be made here as
// well.
TEST(VyrFailureTable, WordsTextsAndClasses) {
  const struct {
    VyrFailureKind kind;
    const char* word;
    const char* text;
    FailureClass failure;
  } rows[] = {
      {VyrFailureKind::SignedOut, "signed-out", "Sign in to get vyrs.", FailureClass::SignedOut},
      {VyrFailureKind::Http401, "http-401", "Your session expired. Sign in again to get vyrs.", FailureClass::SignedOut},
      {VyrFailureKind::Http429, "http-429", "Olvarn is getting too many requests. Wait a moment and retry.",
       FailureClass::RateLimited},
      {VyrFailureKind::Http503, "http-503", "Olvarn's AI service isn't running. Start it and retry.",
       FailureClass::ServiceDown},
      {VyrFailureKind::Http502, "http-502", "The AI provider could not answer. Please retry.", FailureClass::ServiceDown},
      {VyrFailureKind::HttpOther, "http-other", "Could not get a vyr. Please retry.", FailureClass::Other},
      {VyrFailureKind::AcceptTimeout, "accept-timeout", "The Olvarn server took too long to respond. Please retry.",
       FailureClass::Unreachable},
      {VyrFailureKind::DetectTimeout, "detect-timeout",
       "Olvarn couldn't read the question in time. Ask again to retry.", FailureClass::Stream},
      {VyrFailureKind::FirstDeltaTimeout, "first-delta-timeout",
       "The answer took too long to start. Ask again to retry.", FailureClass::Stream},
      {VyrFailureKind::BadStream, "bad-stream", "The vyr stopped before finishing. Ask again to retry.",
       FailureClass::Stream},
      {VyrFailureKind::AnswerTooLong, "answer-too-long",
       "The answer ran too long, so Olvarn stopped it. Ask a follow-up for more.", FailureClass::Other},
      {VyrFailureKind::DetectFailed, "detect-failed", "Olvarn couldn't read the question in time. Ask again to retry.",
       FailureClass::ServiceDown},
      {VyrFailureKind::AnswerFailed, "answer-failed", "The AI provider could not answer. Please retry.",
       FailureClass::Other},
      {VyrFailureKind::ServerError, "server-error", "The vyr stopped before finishing. Ask again to retry.",
       FailureClass::Other},
      {VyrFailureKind::SlowDown, "slow-down", "Answers are slowed down for a moment. Olvarn shows questions until then.",
       FailureClass::Refused},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.word);
    EXPECT_EQ(word(r.kind), r.word);
    EXPECT_EQ(user_text(r.kind), r.text);
    EXPECT_EQ(failure_class(r.kind), r.failure);
  }
  // Every kind has its own word, ending with a full stop in its text.
  std::set<std::string_view> words;
  // The cast needs the kinds to be numbered from 0 without gaps. A word used twice would leave the
  // set smaller than the count, which the size check after the loop catches.
  for (std::size_t i = 0; i < kVyrFailureKinds; ++i) {
    const auto kind = static_cast<VyrFailureKind>(i);
    words.insert(word(kind));
    EXPECT_EQ(user_text(kind).back(), '.') << word(kind);
  }
  EXPECT_EQ(words.size(), kVyrFailureKinds);
  EXPECT_EQ(limit_of(VyrFailureKind::AnswersUsedUp), LimitReason::AnswersUsedUp);
  EXPECT_EQ(limit_of(VyrFailureKind::Http429), std::nullopt);
  // Seconds become milliseconds without wrapping. 18446744073709551 times 1000 still fits into 64
  // bits; one second more would pass the maximum by 385, so the result stays at UINT64_MAX.
  EXPECT_EQ(retry_ms(VyrFailure{VyrFailureKind::Http429, 18446744073709551ULL, 0}), 18446744073709551000ULL);
  EXPECT_EQ(retry_ms(VyrFailure{VyrFailureKind::Http429, 18446744073709552ULL, 0}), UINT64_MAX);
}

// The three failures belong to different classes yet add to one streak. Two leave the status
// ready; the third, at 30000, sets a pause of 60000 that ends at 90000, and puts the count back to
// 0 so that a new pause needs three more.
TEST(VyrPolicy, ThreeCountingFailuresPauseAndResetTheStreak) {
  DetectionConditions c;
  fail(c, VyrFailureKind::BadStream, 10000);
  fail(c, VyrFailureKind::Unreachable, 20000);
  EXPECT_EQ(status_at(c, 25000).state, VyrStatusState::Ready);
  fail(c, VyrFailureKind::Http503, 30000);
  EXPECT_EQ(c.failures_in_a_row, 0u);
  const VyrStatus paused = status_at(c, 30000);
  EXPECT_EQ(paused.state, VyrStatusState::Paused);
  EXPECT_EQ(paused.reason, "errors");
  EXPECT_EQ(paused.resumes_at_ms, kEpoch + 90000);
  EXPECT_EQ(paused.message,
            "Question detection is paused because the Olvarn server isn't responding. It resumes in a minute.");
  // The end passing clears the pause when the status is next computed.
  EXPECT_EQ(status_at(c, 90000).state, VyrStatusState::Ready);
  // The status call above removed the pause itself, and at exactly 90000, so the end does not
  // belong to the pause.
  EXPECT_FALSE(c.pause);
}

// Two failures, a success and two more make no pause, though four failed in all; the next one is
// the third in a row. A success also lifts the errors pause at once, without waiting for its end.
TEST(VyrPolicy, SuccessResetsStreakAndErrorsPause) {
  DetectionConditions c;
  fail(c, VyrFailureKind::BadStream, 1);
  fail(c, VyrFailureKind::BadStream, 2);
  on_request_success(c, false);
  fail(c, VyrFailureKind::BadStream, 3);
  fail(c, VyrFailureKind::BadStream, 4);
  EXPECT_FALSE(c.pause);
  fail(c, VyrFailureKind::BadStream, 5);
  ASSERT_TRUE(c.pause);
  on_request_success(c, false);
  EXPECT_FALSE(c.pause);
  // Refused and other failures reset the streak too.
  fail(c, VyrFailureKind::BadStream, 6);
  fail(c, VyrFailureKind::BadStream, 7);
  fail(c, VyrFailureKind::AnswerTooLong, 8);
  fail(c, VyrFailureKind::BadStream, 9);
  // The too-long answer put the count back to 0, so the failure after it counts as the first.
  EXPECT_EQ(c.failures_in_a_row, 1u);
}

// Waits are held to 5 to 120 seconds for a 429 and 5 to 900 for a slow-down; without a value both
// take 60. A 429 asking for 600 seconds at time 1000 therefore ends at 121000, and UINT64_MAX ends
// there too instead of wrapping.
TEST(VyrPolicy, RateLimitAndSlowDownLengthsAreClamped) {
  const struct {
    VyrFailureKind kind;
    std::optional<std::uint64_t> retry_secs;
    std::uint64_t end;
  } cases[] = {
      {VyrFailureKind::Http429, 2, 1000 + 5000},          {VyrFailureKind::Http429, 600, 1000 + 120000},
      {VyrFailureKind::Http429, std::nullopt, 1000 + 60000}, {VyrFailureKind::Http429, UINT64_MAX, 1000 + 120000},
      {VyrFailureKind::SlowDown, 3600, 1000 + 900000},    {VyrFailureKind::SlowDown, 1, 1000 + 5000},
      {VyrFailureKind::SlowDown, std::nullopt, 1000 + 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(word(c.kind)) + " " + std::to_string(c.retry_secs.value_or(0)));
    DetectionConditions d;
    fail(d, c.kind, 1000, c.retry_secs);
    // The two kinds land in different fields: a 429 pauses detection, while a slow-down sets a
    // limit. Each has to leave the other field empty.
    if (c.kind == VyrFailureKind::Http429) {
      ASSERT_TRUE(d.pause);
      EXPECT_EQ(d.pause->reason, PauseReason::RateLimited);
      EXPECT_EQ(d.pause->until, c.end);
      EXPECT_FALSE(d.limit);
    } else {
      ASSERT_TRUE(d.limit);
      EXPECT_EQ(d.limit->until, c.end);
      EXPECT_FALSE(d.pause);
    }
  }
}

TEST(VyrPolicy, PauseRuleKeepsSessionCapAndTheLaterEnd) {
  DetectionConditions capped;
  // A session pause has no end, so the 429 that follows must not replace it with one that runs
  // out.
  pause_for_session(capped);
  fail(capped, VyrFailureKind::Http429, 1000, 10);
  const VyrStatus s = status_at(capped, 1000);
  EXPECT_EQ(s.reason, "session-cap");
  EXPECT_EQ(s.resumes_at_ms, std::nullopt);
  EXPECT_EQ(s.message, "Question detection is paused for the rest of this session. Answer still works.");

  DetectionConditions running;
  // A 429 at 50000 with 10 seconds would end at 60000, before the running pause, so the end stays
  // at 100000 while the reason changes. With 100 seconds the end is 150000, which is later and
  // wins.
  running.pause = Pause{100000, PauseReason::Errors};
  fail(running, VyrFailureKind::Http429, 50000, 10);
  EXPECT_EQ(running.pause, (Pause{100000, PauseReason::RateLimited}));
  fail(running, VyrFailureKind::Http429, 50000, 100);
  EXPECT_EQ(running.pause, (Pause{150000, PauseReason::RateLimited}));
}

TEST(VyrPolicy, UnavailableReasonsAndWhatClearsThem) {
  DetectionConditions c;
  fail(c, VyrFailureKind::Http401, 1);
  VyrStatus s = status_at(c, 1);
  EXPECT_EQ(s.state, VyrStatusState::Unavailable);
  EXPECT_EQ(s.reason, "signed-out");
  EXPECT_EQ(s.message, "Your session expired. Sign in again to get vyrs.");
  DetectionConditions c2;
  fail(c2, VyrFailureKind::SignedOut, 1);
  // Both kinds give the same status, message included, so the message follows the stored reason
  // and not the kind's own text.
  EXPECT_EQ(status_at(c2, 1), s);

  // Unavailable wins over a pause; a mode change clears only not-configured.
  on_mode_change(c);
  EXPECT_EQ(c.unavailable, UnavailableReason::SignedOut);
  DetectionConditions nc;
  // The session pause stays held beneath the unavailable reason and shows again once the mode
  // change clears that reason.
  nc.pause = Pause{std::nullopt, PauseReason::SessionCap};
  fail(nc, VyrFailureKind::NotConfigured, 1);
  EXPECT_EQ(status_at(nc, 1).reason, "not-configured");
  on_mode_change(nc);
  EXPECT_EQ(status_at(nc, 1).reason, "session-cap");

  // update-required is an unavailable reason, not a limit; a manual success clears it.
  DetectionConditions up;
  fail(up, VyrFailureKind::UpdateRequired, 1);
  EXPECT_EQ(status_at(up, 1).reason, "update-required");
  EXPECT_FALSE(up.limit);
  // The flag tells a manual request from an automatic one. An automatic success leaves
  // update-required standing; only the manual one below removes it.
  on_request_success(up, false);
  EXPECT_TRUE(up.unavailable);
  on_request_success(up, true);
  EXPECT_FALSE(up.unavailable);
}

TEST(VyrPolicy, LimitsInTheStatus) {
  DetectionConditions c;
  fail(c, VyrFailureKind::AnswersUsedUp, 1);
  VyrStatus s = status_at(c, 1);
  EXPECT_EQ(s.state, VyrStatusState::Ready);
  ASSERT_TRUE(s.limit);
  EXPECT_EQ(*s.limit, (VyrLimit{"answers-used-up",
                                "Your free AI answers are used up. Olvarn keeps showing questions from the call.",
                                false, std::nullopt}));
  // The used-up limit has no end time, so it does not run out by itself; here the refresh takes it
  // away.
  on_refresh_limits(c);
  EXPECT_FALSE(status_at(c, 2).limit);

  fail(c, VyrFailureKind::SlowDown, 1000, 30);
  // Thirty seconds from 1000 end at 31000. One millisecond earlier the limit still shows, and at
  // 31000 the status call drops it from the conditions too.
  s = status_at(c, 30999);
  ASSERT_TRUE(s.limit);
  EXPECT_EQ(s.limit->resumes_at_ms, kEpoch + 31000);
  EXPECT_FALSE(status_at(c, 31000).limit);
  EXPECT_FALSE(c.limit);

  // A stopped loop reports idle with nothing else, whatever is held.
  fail(c, VyrFailureKind::AgentMissing, 1);
  EXPECT_EQ(vyr_status(c, StatusContext{true, DetectionMode::Assist, kEpoch}, 5),
            (VyrStatus{VyrStatusState::Idle, false, DetectionMode::Assist, {}, {}, {}, {}}));
  // Detection off with nothing set is ready; the mode tells the page.
  DetectionConditions none;
  const VyrStatus off = status_at(none, 1, DetectionMode::Off);
  EXPECT_EQ(off.state, VyrStatusState::Ready);
  EXPECT_EQ(off.detection_mode, DetectionMode::Off);
  EXPECT_FALSE(off.auto_);
}

}  // namespace
}  // namespace olvarn::vyrs
