// The listening status: derivation of state, message and warning, the update protocol (revisions
// only on change, generation-gated publishing) and the exact JSON form.
#include "listening/status/status.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "listening/listening_state.hpp"

namespace {

using namespace olvarn;
using namespace olvarn::listening;
using audio::CaptureIssueKind;

// Pins the JSON of a freshly built state. Optional parts with no value (pauseReason, limit,
// message, warning, stopReason, session) are left out rather than written as null, while revision
// and dropsCount appear even at zero.
TEST(ListeningStatus, TheDefaultRecordAnswersBeforeAnySession) {
  ListeningState state;
  EXPECT_EQ(listening_status_json(listening_status_snapshot(state)),
            R"({"state":"idle","transcribe":{"them":false,"you":false},"revision":0,"channels":{"them":{"state":"idle","dropsCount":0},"you":{"state":"idle","dropsCount":0}},"aec":false,"aecMode":"none","source":{"kind":"system"}})");
}

TEST(ListeningStatus, EveryFieldIsWrittenInItsOrderAndNumbersKeepTheirForm) {
  // Filled by hand and never derived, so a paused state can stand beside a streaming channel and a
  // message "m"; the writer must output the fields as it finds them.
  ListeningStatus s;
  s.state = ListeningPhase::paused;
  s.pauseReason = PauseReason::limit;
  s.limit = LimitReason::SpendingCapReached;
  s.revision = 7;
  // Filled by position, and the member order differs from the JSON order: 3 becomes dropsCount
  // ahead of the issues, and "gone" becomes the message at the end. "hidden" must not reach the
  // JSON at all. Reordering the struct's members would shift these values.
  s.channel(Speaker::Them) = ChannelStatus{ChannelPhase::Streaming, 420, "hidden", std::nullopt, "gone",
                                           3, CaptureIssueKind::AppNotRunning, CaptureIssueKind::Other};
  s.aec = true;
  s.aecMode = AecMode::software;
  s.source = StatusSource{StatusSource::Kind::app, "zoom.exe", "Zoom", true};
  s.message = "m";
  s.warning = "w";
  s.stopReason = StopReason::signOut;
  // Covers number forms: a negative integer stays -5, a floating zero is written 0.0 and not 0,
  // and 0.0125 keeps its digits. The empty fourth value leaves no key behind.
  s.session = SessionStats{-5, 2, 1, std::nullopt, 0.0, 0.0125};
  EXPECT_EQ(listening_status_json(s),
            R"({"state":"paused","transcribe":{"them":false,"you":false},"pauseReason":"limit","limit":"spending-cap-reached","revision":7,)"
            R"("channels":{"them":{"state":"streaming","latencyMs":420,"dropsCount":3,"captureIssue":"appNotRunning","referenceIssue":"other","message":"gone"},)"
            R"("you":{"state":"idle","dropsCount":0}},"aec":true,"aecMode":"software","source":{"kind":"app","id":"zoom.exe","name":"Zoom","gone":true},)"
            R"("message":"m","warning":"w","stopReason":"signOut","session":{"startedAtMs":-5,"turns":{"them":2,"you":1},"connectedS":0.0,"estCostUsd":0.0125}})");
}

// One row of the derivation table: the inputs come first, then the expected state and warning.
// Rows are filled by position, so a new member needs a value in its place in them all.
struct DeriveCase {
  const char* name;
  bool them;
  bool you;
  ChannelPhase them_state;
  ChannelPhase you_state;
  AecMode mode;
  StatusSource::Kind source;
  std::optional<CaptureIssueKind> them_issue;
  std::optional<CaptureIssueKind> them_reference;
  std::optional<CaptureIssueKind> you_issue;
  ListeningPhase state;
  std::optional<std::string> warning;
};

// Channels that are switched off don't count, so two failed ones give paused when both are off but
// error when both are on. Among those switched on, one reconnecting outweighs one streaming, and
// one streaming outweighs one failed.
TEST(ListeningStatus, DerivationFollowsTheChannelsThatAreOn) {
  constexpr auto S = StatusSource::Kind::system;
  constexpr auto A = StatusSource::Kind::app;
  using CP = ChannelPhase;
  const std::string either = "Olvarn can't hear either device. Check that both are connected and allowed.";
  // Expected when the microphone is on, the mode is software and the system audio's reference has
  // an issue, even with "them" itself off. The same row in native mode expects no warning.
  const std::string echo =
      "Olvarn can't hear the system audio, so echo from your speakers may reach the transcript. A headset avoids it.";
  const std::vector<DeriveCase> cases = {
      {"both off, issues ignored", false, false, CP::Failed, CP::Failed, AecMode::none, S, CaptureIssueKind::Other,
       std::nullopt, CaptureIssueKind::Other, ListeningPhase::paused, std::nullopt},
      {"streaming and reconnecting", true, true, CP::Streaming, CP::Reconnecting, AecMode::software, S, std::nullopt,
       std::nullopt, std::nullopt, ListeningPhase::reconnecting, std::nullopt},
      {"only waiting", true, false, CP::Waiting, CP::Idle, AecMode::none, S, std::nullopt, std::nullopt, std::nullopt,
       ListeningPhase::reconnecting, std::nullopt},
      {"only connecting", false, true, CP::Idle, CP::Connecting, AecMode::none, S, std::nullopt, std::nullopt,
       std::nullopt, ListeningPhase::starting, std::nullopt},
      {"all failed", true, true, CP::Failed, CP::Failed, AecMode::none, S, std::nullopt, std::nullopt, std::nullopt,
       ListeningPhase::error, std::nullopt},
      {"one failed one streaming", true, true, CP::Failed, CP::Streaming, AecMode::none, S, std::nullopt, std::nullopt,
       std::nullopt, ListeningPhase::listening, std::nullopt},
      {"echo warning from the reference", false, true, CP::Idle, CP::Streaming, AecMode::software, A, std::nullopt,
       CaptureIssueKind::Other, std::nullopt, ListeningPhase::listening, echo},
      {"no echo warning in native mode", false, true, CP::Idle, CP::Streaming, AecMode::native, A, std::nullopt,
       CaptureIssueKind::Other, std::nullopt, ListeningPhase::listening, std::nullopt},
      {"either device: both troubled", true, true, CP::Streaming, CP::Streaming, AecMode::software, S,
       CaptureIssueKind::NoDevice, std::nullopt, CaptureIssueKind::NoDevice, ListeningPhase::listening, either},
      {"them troubled without text", true, false, CP::Streaming, CP::Idle, AecMode::none, S, CaptureIssueKind::Other,
       std::nullopt, std::nullopt, ListeningPhase::listening, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListeningStatus s;
    // The issue kinds are copied below but their texts stay unset. The last row relies on that: a
    // single troubled channel without a text gives no warning.
    s.channel(Speaker::Them).state = c.them_state;
    s.channel(Speaker::You).state = c.you_state;
    s.channel(Speaker::Them).captureIssue = c.them_issue;
    s.channel(Speaker::Them).referenceIssue = c.them_reference;
    s.channel(Speaker::You).captureIssue = c.you_issue;
    // The switches, echo mode and source kind are passed as arguments. s.transcribe stays false in
    // all rows, so the derivation has to go by the pair it is given.
    const auto d = derive_listening_status(s, ChannelPair{c.them, c.you}, c.mode, c.source, StatusEnding::running);
    EXPECT_EQ(d.state, c.state);
    EXPECT_EQ(d.warning, c.warning);
    if (!c.them && !c.you) {
      EXPECT_FALSE(d.message);
    }
  }
}

// Both channels stay in their default idle phase, so it is the stored text that produces the
// message, not a failed state.
TEST(ListeningStatus, TheMessageNamesTheSystemAudioFirst) {
  ListeningStatus s;
  s.channel(Speaker::Them).message = "Sign in to start listening.";
  s.channel(Speaker::You).message = "Your session expired. Sign in again.";
  auto d = derive_listening_status(s, ChannelPair{true, true}, AecMode::none, StatusSource::Kind::system,
                                   StatusEnding::running);
  EXPECT_EQ(d.message, "System audio stopped transcribing. Sign in to start listening.");
  // The system audio's text is still in the record, but with that channel off it is skipped and
  // the microphone's is used.
  d = derive_listening_status(s, ChannelPair{false, true}, AecMode::none, StatusSource::Kind::system,
                              StatusEnding::running);
  EXPECT_EQ(d.message, "Your microphone stopped transcribing. Your session expired. Sign in again.");
  // An ending under way overrides the channels: the state is stopping and no message is shown,
  // although both texts are still set.
  d = derive_listening_status(s, ChannelPair{true, true}, AecMode::none, StatusSource::Kind::system,
                              StatusEnding::stopping);
  EXPECT_EQ(d.state, ListeningPhase::stopping);
  EXPECT_FALSE(d.message);
}

TEST(ListeningStatus, UpdatesPublishOnlyChangesWithGrowingRevisions) {
  std::vector<ListeningStatus> published;
  // Keeps a copy of each published record in order. The vector is declared before the cell, so it
  // outlives the callback that refers to it.
  StatusCell cell([&](const ListeningStatus& s) { published.push_back(s); });
  set_pause_reason(cell, PauseReason::limit);
  set_limit_reason(cell, LimitReason::TranscriptionUsedUp);
  set_limit_reason(cell, LimitReason::TranscriptionUsedUp);  // no change: nothing published
  ASSERT_EQ(published.size(), 2u);
  // Asks for growth, not for steps of exactly one.
  EXPECT_LT(published[0].revision, published[1].revision);
  // Paused with a limit: the limit's sentence is the message.
  EXPECT_EQ(published[1].message,
            "Your transcription time is used up. Buy hours or change your plan to keep transcribing.");

  // A session's write from an older epoch is ignored.
  cell.update([](ListeningStatus& s, StatusCell::Internals& in) {
    // Needed for the last state check: a channel that is off is ignored, so its streaming phase
    // could not give listening.
    s.transcribe.them = true;
    // Slot 0 belongs to Speaker::Them, as the two writes below show: epoch 2 is refused and epoch
    // 3 accepted.
    in.epochs[0] = 3;
  });
  // Taken after the update, so the checks below don't depend on whether the update itself
  // published.
  const auto count = published.size();
  cell.set_channel_state(2, Speaker::Them, ChannelPhase::Failed, std::string("old"));
  EXPECT_EQ(published.size(), count);
  cell.set_channel_state(3, Speaker::Them, ChannelPhase::Streaming, std::nullopt);
  ASSERT_EQ(published.size(), count + 1);
  EXPECT_EQ(published.back().state, ListeningPhase::listening);

  // A NaN statistic never compares equal, so it always counts as a change.
  SessionStats stats;
  stats.connectedS = std::nan("");
  set_session_stats(cell, stats);
  set_session_stats(cell, stats);
  // One record from the accepted streaming write plus one from each of the two identical
  // statistics writes.
  EXPECT_EQ(published.size(), count + 3);
  // JSON has no NaN, so the number is written as null while its key stays.
  EXPECT_NE(listening_status_json(published.back()).find(R"("connectedS":null)"), std::string::npos);
}

}  // namespace
