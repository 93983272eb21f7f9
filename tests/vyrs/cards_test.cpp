// The card orchestrator's cards: Answer presses, request updates moving cards through their states,
// throttled emissions, the status, dismissal and stop.
#include "vyrs/orchestrator_support.hpp"

#include <gtest/gtest.h>

namespace olvarn::vyrs {
namespace {

using test::effects_of;
using test::Harness;
using test::records_of;

// Lets the turn end, then ticks 450 ms later. If that tick starts nothing it ticks again at 900
// ms, so questions with a shorter or a longer wait can share this helper. For an end of 2000 the
// ticks are at 2450 and 2900. The expectation is not fatal: when no request started, the caller
// gets a default StartRequest and runs on, so its later checks may fail too.
StartRequest ask_one(Harness& h, const std::string& id, std::uint64_t end, const std::string& text) {
  h.finished(id, end - 1000, end, text);
  h.tick(end + 450);
  if (h.starts().empty()) h.tick(end + 900);
  EXPECT_EQ(h.starts().size(), 1U) << text;
  return h.starts().empty() ? StartRequest{} : h.starts().front();
}

// Reads the effects of the last step alone, so a test has to look at its replies before it feeds
// the next input.
std::vector<Reply> replies(const Harness& h) { return effects_of<Reply>(h.last); }

// A Reply carries either a card id or a refusal text. Both refusals are built as the full expected
// type so that they can stand in a Reply and be compared whole.
const tl::expected<std::string, std::string> kNothing = tl::make_unexpected(std::string(kNothingToAnswerText));
const tl::expected<std::string, std::string> kStopped = tl::make_unexpected(std::string(kAnswerStoppedText));

// Both presses come while the turn is open, so they are collected in manual_batch and nothing
// starts. The turn ends at 2000, before the batch's own time runs out at 2300, so here the end of
// the turn releases the batch. One request starts and both press numbers get the same card id.
TEST(ManualTest, PressesDuringAnOpenTurnShareOneRequest) {
  Harness h;
  h.partial("them-1-1", 1000, 1500, "so what do you", 1500);
  h.press(1, 1600);
  h.press(2, 1800);
  EXPECT_TRUE(h.starts().empty());
  ASSERT_TRUE(h.state.manual_batch.has_value());
  h.finished("them-1-1", 1000, 2000, "So what do you think about pricing?", 2000);
  ASSERT_EQ(h.starts().size(), 1U);
  EXPECT_TRUE(h.starts()[0].request.manual);
  EXPECT_EQ(replies(h), (std::vector<Reply>{Reply{"vyr-1-1", 1}, Reply{"vyr-1-1", 2}}));
  // Left pending, the finished question would be asked a second time by automatic detection.
  EXPECT_FALSE(h.state.pending.has_value());  // the candidate of the same turn is dropped
  // The manual card is shown at once, detecting.
  ASSERT_EQ(h.emitted().size(), 1U);
  EXPECT_EQ(h.emitted()[0].mode, VyrMode::Manual);
  EXPECT_EQ(h.emitted()[0].status, VyrCardStatus::Detecting);
  EXPECT_EQ(h.emitted()[0].trigger_turn_ids, std::vector<std::string>{"them-1-1"});
}

// The turn never finishes here, so time alone releases the batch. The wait is 700 ms from the
// press: 1600 + 700 = 2300, which is why 2299 must still start nothing.
TEST(ManualTest, BatchRunsWhenItsTimeIsUp) {
  Harness h;
  h.partial("them-1-1", 1000, 1500, "so what do you", 1500);
  h.press(1, 1600);
  h.tick(2299);
  EXPECT_TRUE(h.starts().empty());
  h.tick(2300);
  EXPECT_EQ(h.starts().size(), 1U);
  EXPECT_EQ(replies(h), (std::vector<Reply>{Reply{"vyr-1-1", 1}}));
}

// The choice runs back from the newest turn. A gap of 1000 ms still joins two turns, while 2500 ms
// (2000 to 4500) splits them. A real remark by the user also ends the run, but a filler turn is
// left out and the search goes on past it.
TEST(ManualTest, ChoosesTheQuestionTurns) {
  struct Case {
    std::string name;
    std::vector<transcript::TranscriptTurn> turns;
    std::vector<std::string> question;  // empty: refused
  };
  using test::make_turn;
  const std::vector<Case> cases = {
      {"only the user spoke", {make_turn("you-1-1", 1000, 2000, "What do you think?")}, {}},
      {"only fillers", {make_turn("them-1-1", 1000, 2000, "okay yeah")}, {}},
      {"two questions 1 s apart",
       {make_turn("them-1-1", 1000, 2000, "We moved the launch."), make_turn("them-1-2", 3000, 4000, "What do you think?")},
       {"them-1-1", "them-1-2"}},
      {"a user remark between",
       {make_turn("them-1-1", 1000, 2000, "We moved the launch."), make_turn("you-1-1", 2200, 2800, "oh really now"),
        make_turn("them-1-2", 3000, 4000, "What do you think?")},
       {"them-1-2"}},
      {"a long gap", {make_turn("them-1-1", 1000, 2000, "We moved it."), make_turn("them-1-2", 4500, 5000, "Thoughts?")},
       {"them-1-2"}},
      {"fillers skipped, not stopping",
       {make_turn("them-1-1", 1000, 2000, "We moved the launch."), make_turn("them-1-2", 2500, 2800, "um okay"),
        make_turn("them-1-3", 3000, 4000, "What do you think?")},
       {"them-1-1", "them-1-3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With detection off, a request that starts can only come from the press.
    Harness h(DetectionMode::Off);
    h.step(TranscriptReplacedInput{c.turns}, 5000);
    h.press(9, 5000);
    if (c.question.empty()) {
      EXPECT_TRUE(h.starts().empty());
      EXPECT_EQ(replies(h), (std::vector<Reply>{Reply{kNothing, 9}}));
    } else {
      ASSERT_EQ(h.starts().size(), 1U);
      // The turns kept for the running request and the turns named on the emitted card must agree,
      // so both are compared with the same list.
      EXPECT_EQ(h.state.in_flight->fire.turn_ids, c.question);
      EXPECT_EQ(h.emitted().at(0).trigger_turn_ids, c.question);
    }
  }
}

// The card for this question is already shown and answering, so the press gets that card's id at
// once. Starting again would abort a good answer and show the same question twice.
TEST(ManualTest, ReturnsTheCardAlreadyAnsweringTheQuestion) {
  Harness h;
  const StartRequest started = ask_one(h, "them-1-1", 2000, "What time is the demo?");
  h.update(test::detected("What time is the demo?"), 2600);
  h.press(4, 2700);
  EXPECT_TRUE(h.starts().empty());
  EXPECT_EQ(replies(h), (std::vector<Reply>{Reply{started.vyr_id, 4}}));
  EXPECT_TRUE(effects_of<AbortRequest>(h.last).empty());
}

// The second turn ends at 6000 and is still a pending candidate when the press comes at 6100. The
// press asks about that new question, so the running request is aborted, its card is cancelled as
// replaced and the candidate is dropped.
TEST(ManualTest, ReplacesAShownAutomaticRequest) {
  Harness h;
  ask_one(h, "them-1-1", 2000, "What time is the demo?");
  h.update(test::detected("What time is the demo?"), 2600);
  h.finished("them-1-2", 5000, 6000, "Also who is presenting?");
  h.press(4, 6100);
  EXPECT_EQ(effects_of<AbortRequest>(h.last), (std::vector<AbortRequest>{AbortRequest{1}}));
  EXPECT_EQ(records_of<SupersededRecord>(h.last), (std::vector<SupersededRecord>{{"vyr-1-1", "running", "manual"}}));
  // The order matters: the old card's cancellation is emitted before the new card appears.
  const auto cards = h.emitted();
  ASSERT_EQ(cards.size(), 2U);
  EXPECT_EQ(cards[0].vyr_id, "vyr-1-1");
  EXPECT_EQ(cards[0].cancel_reason, CancelReason::Replaced);
  EXPECT_EQ(cards[1].vyr_id, "vyr-1-2");
  EXPECT_FALSE(h.state.pending.has_value());
}

// A retry names the card it repeats. While that card's turn is in the transcript the retry reuses
// it; once the transcript is replaced without it, the newest question is taken instead, even
// though the press still names vyr-1-1.
TEST(ManualTest, RetryFallsBackToTheNewestTurnWhenTheCardsTurnsAreGone) {
  Harness h(DetectionMode::Off);
  h.step(TranscriptReplacedInput{{test::make_turn("them-1-1", 1000, 2000, "What time is the demo?")}}, 2000);
  h.press(1, 2100);
  h.update(test::failed(FailureClass::Stream), 2500);
  ASSERT_EQ(h.emitted().at(0).status, VyrCardStatus::Error);
  // Retrying while the card's turn is still there asks about it again.
  h.press(2, 2600, "vyr-1-1");
  EXPECT_EQ(h.state.in_flight->fire.turn_ids, std::vector<std::string>{"them-1-1"});
  h.update(test::failed(FailureClass::Stream), 2700);
  h.step(TranscriptReplacedInput{{test::make_turn("them-1-5", 3000, 4000, "Who is presenting?")}}, 4000);
  h.press(3, 4100, "vyr-1-1");
  ASSERT_EQ(h.starts().size(), 1U);
  EXPECT_EQ(h.state.in_flight->fire.turn_ids, std::vector<std::string>{"them-1-5"});
}

// Follows one request from detection to its end. The turn ends at 2000 and the request starts at
// 2450, and the durations in the records count from those two times.
TEST(CardsTest, DetectionShowsTheCardAndStreamsTheAnswerThrottled) {
  Harness h;
  const StartRequest started = ask_one(h, "them-1-1", 2000, "What time is the demo?");
  h.update(test::detected("What time is the demo?", {"them-1-1"}), 2600);
  ASSERT_EQ(h.emitted().size(), 1U);
  EXPECT_EQ(h.emitted()[0].status, VyrCardStatus::Answering);
  EXPECT_EQ(h.emitted()[0].question, "What time is the demo?");
  // The state runs on the harness clock while cards carry wall time, so kEpoch is added. The card
  // dates from the start of its request at 2450, not from when it was first shown at 2600.
  EXPECT_EQ(h.emitted()[0].created_at_ms, Harness::kEpoch + 2450);
  EXPECT_EQ(h.emitted()[0].emitted_at_ms, Harness::kEpoch + 2600);
  const auto detected = records_of<DetectedRecord>(h.last);
  // 150 is 2600 - 2450, the time since the request started, and 600 is 2600 - 2000, the time since
  // the turn ended.
  EXPECT_EQ(detected, (std::vector<DetectedRecord>{{started.vyr_id, "auto", "ok", 150, 600, std::nullopt}}));
  EXPECT_EQ(h.state.auto_cards_shown, 1U);

  h.update(RequestDelta{"It is "}, 3000);  // the first delta shows at once
  const std::uint64_t first = h.emitted().at(0).revision;
  // Counted in the same way: 3000 - 2450 = 550 and 3000 - 2000 = 1000.
  EXPECT_EQ(records_of<FirstDeltaRecord>(h.last), (std::vector<FirstDeltaRecord>{{started.vyr_id, "auto", 550, 1000}}));
  // These two deltas fall within 100 ms of the emission at 3000, so they are added to the answer
  // but not shown. The deadline becomes 3000 + 100 = 3100, and the caller must tick then or the
  // text would wait for some later input.
  h.update(RequestDelta{"at "}, 3040);
  h.update(RequestDelta{"noon."}, 3060);
  EXPECT_TRUE(h.emitted().empty());
  EXPECT_EQ(next_vyr_deadline(h.state), 3100U);
  h.tick(3099);
  EXPECT_TRUE(h.emitted().empty());
  h.tick(3100);
  ASSERT_EQ(h.emitted().size(), 1U);
  // Both held deltas go out as a single revision.
  EXPECT_EQ(h.emitted()[0].revision, first + 1);
  EXPECT_EQ(h.emitted()[0].answer, "It is at noon.");

  h.update(RequestDone{RequestUsage{1, 2, 3, 4}, RequestTiming{300, 500, 900}}, 3500);
  ASSERT_EQ(h.emitted().size(), 1U);
  EXPECT_EQ(h.emitted()[0].status, VyrCardStatus::Done);
  // The answer "It is at noon." has 14 characters, and 3500 - 2450 = 1050 ms passed since the
  // start.
  EXPECT_EQ(records_of<DoneRecord>(h.last),
            (std::vector<DoneRecord>{{started.vyr_id, "auto", 14, 1050, RequestTiming{300, 500, 900}, RequestUsage{1, 2, 3, 4}}}));
  EXPECT_FALSE(h.state.in_flight.has_value());
}

// The first delta uses 4 of the 10 characters, so 6 of the second fit, "is the", and the third
// adds nothing. The accented letters take two bytes each in UTF-8 but count as one, so a limit
// counted in bytes would cut too early.
TEST(CardsTest, AnswerIsCutAtItsCharacterLimit) {
  VyrConfig config;
  config.answer_max_chars = 10;
  Harness h(DetectionMode::Auto, config);
  ask_one(h, "them-1-1", 2000, "What time is the demo?");
  h.update(test::detected("What time is the demo?"), 2600);
  h.update(RequestDelta{"\u00E9t\u00E9 "}, 2700);
  h.update(RequestDelta{"is the season"}, 2900);
  h.update(RequestDelta{"!"}, 3100);
  // Read from the state, not from an emission, so the throttle has no say in the result.
  EXPECT_EQ(h.state.card_ring.back().answer, "\u00E9t\u00E9 is the");
  EXPECT_EQ(h.state.card_ring.back().answer_units, 10U);
}

// In Assist mode the request asks for detection without an answer. Being detected does not show
// the card yet; it appears as a suggestion when the request is done, and that is when it is
// stamped as shown and counted among the automatic cards.
TEST(CardsTest, DetectOnlyRequestShowsASuggestionWhenDone) {
  Harness h(DetectionMode::Assist);
  const StartRequest started = ask_one(h, "them-1-1", 2000, "What time is the demo?");
  EXPECT_FALSE(started.request.answer);
  h.update(RequestKnowledge{Knowledge{KnowledgeStatus::NoMatch, {}}}, 2500);
  h.update(test::detected("What time is the demo?"), 2600);
  EXPECT_TRUE(h.emitted().empty());
  h.update(RequestDone{}, 2700);
  ASSERT_EQ(h.emitted().size(), 1U);
  EXPECT_EQ(h.emitted()[0].status, VyrCardStatus::Suggested);
  EXPECT_EQ(h.emitted()[0].knowledge, (Knowledge{KnowledgeStatus::NoMatch, {}}));
  EXPECT_EQ(h.state.card_ring.back().shown_at_ms, 2700U);
  EXPECT_EQ(h.state.auto_cards_shown, 1U);
}

// The second question takes the place of the first request. An update that still arrives under id
// 1 must not touch the card or the request now in flight.
TEST(CardsTest, UpdatesOfAnOlderRequestAreIgnored) {
  Harness h;
  ask_one(h, "them-1-1", 2000, "What time is the demo?");
  ask_one(h, "them-1-2", 6000, "Who is presenting tomorrow?");
  // Sent as a raw TransportInput in order to name the old request id.
  h.step(TransportInput{1, test::detected("What time is the demo?")}, 6600);
  EXPECT_TRUE(h.emitted().empty());
  EXPECT_TRUE(h.state.in_flight.has_value());
}

// The outcome depends on the reason for the skip and on whether the card is shown. A hidden card
// is removed, and an incomplete question goes back to pending to wait for its rest. A manual card
// is already on screen, so it turns into an error instead of vanishing.
TEST(CardsTest, ServerSkipsCancelOrHoldTheQuestion) {
  {
    Harness h;
    const StartRequest started = ask_one(h, "them-1-1", 2000, "So what about the budget");
    h.update(RequestSkipped{SkipReason::Incomplete}, 3000);
    EXPECT_EQ(records_of<SkippedRecord>(h.last), (std::vector<SkippedRecord>{{started.vyr_id, "server", "incomplete"}}));
    EXPECT_FALSE(find_vyr(h.state, started.vyr_id).has_value());
    ASSERT_TRUE(h.state.pending.has_value());
    EXPECT_TRUE(h.state.pending->restored);
    // The held question has until 5000, 2000 ms after the skip.
    EXPECT_EQ(h.state.pending->deadline_ms, 5000U);
    // The rest of the question arrives in time and it is asked again.
    h.finished("them-1-2", 3500, 3800, "for next year?");
    // 450 ms after the new turn's end at 3800 and well before the deadline, so both turns are
    // asked as one question.
    h.tick(4250);
    ASSERT_EQ(h.starts().size(), 1U);
    EXPECT_EQ(h.state.in_flight->fire.turn_ids, (std::vector<std::string>{"them-1-1", "them-1-2"}));
  }
  {
    Harness h;
    ask_one(h, "them-1-1", 2000, "So what about the budget");
    h.update(RequestSkipped{SkipReason::Incomplete}, 3000);
    h.tick(5000);  // nothing more came: the held question is dropped
    EXPECT_TRUE(h.starts().empty());
    EXPECT_FALSE(h.state.pending.has_value());
  }
  {
    Harness h(DetectionMode::Off);
    h.step(TranscriptReplacedInput{{test::make_turn("them-1-1", 1000, 2000, "We moved it.")}}, 2000);
    h.press(1, 2100);
    h.update(RequestSkipped{SkipReason::NotAQuestion}, 2500);
    ASSERT_EQ(h.emitted().size(), 1U);
    EXPECT_EQ(h.emitted()[0].status, VyrCardStatus::Error);
    EXPECT_EQ(h.emitted()[0].error, std::string(kNoQuestionText));
  }
}

// Nobody has seen a hidden card, so its failure removes it silently and leaves just a record. A
// shown card stays and carries the error text.
TEST(CardsTest, FailuresShowOnShownCardsAndRemoveHiddenOnes) {
  Harness h;
  const StartRequest hidden = ask_one(h, "them-1-1", 2000, "What time is the demo?");
  h.update(test::failed(FailureClass::Stream), 2500);
  EXPECT_FALSE(find_vyr(h.state, hidden.vyr_id).has_value());
  EXPECT_TRUE(h.emitted().empty());
  EXPECT_EQ(records_of<ErrorRecord>(h.last), (std::vector<ErrorRecord>{{hidden.vyr_id, "auto", "test-failure", "stream", false}}));

  const StartRequest shown = ask_one(h, "them-1-2", 6000, "Who is presenting tomorrow?");
  h.update(test::detected("Who is presenting tomorrow?"), 6500);
  h.update(test::failed(FailureClass::ServiceDown), 6600);
  ASSERT_EQ(h.emitted().size(), 1U);
  EXPECT_EQ(h.emitted()[0].vyr_id, shown.vyr_id);
  EXPECT_EQ(h.emitted()[0].status, VyrCardStatus::Error);
  EXPECT_EQ(h.emitted()[0].error, "The vyr stopped before finishing.");
}

// Knowledge may arrive before detection. It has to be kept on the hidden card without emitting it,
// then go out with the first emission, or the shown card would lack its sources.
TEST(CardsTest, KnowledgeOfAHiddenCardWaitsUntilItShows) {
  Harness h;
  ask_one(h, "them-1-1", 2000, "What time is the demo?");
  const Knowledge k{KnowledgeStatus::Ready, {Source{"s1", "kb", "doc", "Handbook", 3, std::nullopt}}};
  h.update(RequestKnowledge{k}, 2500);
  EXPECT_TRUE(h.emitted().empty());
  h.update(test::detected("What time is the demo?"), 2600);
  ASSERT_EQ(h.emitted().size(), 1U);
  EXPECT_EQ(h.emitted()[0].knowledge, k);
}

// The ids come back out of order, with a duplicate and with one that no turn here has. The card
// must name the known turns once each, in transcript order.
TEST(CardsTest, DetectedNamesTheQuestionsTurns) {
  Harness h;
  h.step(BusInput{transcript::TurnUpdated{test::make_turn("them-1-1", 100, 900, "We moved the launch")}}, 900);
  h.finished("them-1-2", 5000, 6000, "What do you think?");
  h.tick(6450);
  h.update(test::detected("What do you think of the move?", {"them-1-2", "them-1-1", "you-9-9", "them-1-1"}), 7000);
  EXPECT_EQ(h.emitted().at(0).trigger_turn_ids, (std::vector<std::string>{"them-1-1", "them-1-2"}));
}

TEST(StepTest, StatusIsEmittedOnceAndThenOnlyOnChange) {
  Harness h;
  // Looks at h.all, which holds what was emitted since the harness was built, because the first
  // status comes before the test feeds any input.
  const auto first = effects_of<EmitStatus>(h.all);
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(first[0].status.state, VyrStatusState::Ready);
  EXPECT_TRUE(first[0].status.auto_);
  EXPECT_EQ(records_of<StatusRecord>(h.all), (std::vector<StatusRecord>{{"ready", true, "auto", std::nullopt, std::nullopt}}));
  h.tick(100);
  EXPECT_TRUE(effects_of<EmitStatus>(h.last).empty());
  // Leaving Auto changes the auto_ flag, and that is enough for a new status.
  h.step(SetModeInput{DetectionMode::Assist}, 200);
  ASSERT_EQ(effects_of<EmitStatus>(h.last).size(), 1U);
  EXPECT_FALSE(effects_of<EmitStatus>(h.last)[0].status.auto_);
}

// The same input is sent three times. Before the card is shown, and again after it was dismissed,
// it must have no effect at all; in between it aborts the request and emits the dismissed card.
TEST(StepTest, DismissActsOnlyOnShownCards) {
  Harness h;
  const StartRequest started = ask_one(h, "them-1-1", 2000, "What time is the demo?");
  h.step(DismissInput{started.vyr_id}, 2500);
  EXPECT_TRUE(h.last.empty());
  h.update(test::detected("What time is the demo?"), 2600);
  h.step(DismissInput{started.vyr_id}, 2700);
  EXPECT_EQ(effects_of<AbortRequest>(h.last), (std::vector<AbortRequest>{AbortRequest{started.request_id}}));
  EXPECT_EQ(records_of<DismissedRecord>(h.last), (std::vector<DismissedRecord>{{started.vyr_id, "auto", "answering", 0}}));
  ASSERT_EQ(h.emitted().size(), 1U);
  EXPECT_EQ(h.emitted()[0].status, VyrCardStatus::Dismissed);
  h.step(DismissInput{started.vyr_id}, 2800);
  EXPECT_TRUE(h.last.empty());
}

// Stop meets two kinds of open work: a shown card whose request is running, and a press held for
// an unfinished turn. The card is cancelled and the press is answered with the stopped text,
// because a caller left without a reply would wait forever.
TEST(StepTest, StopCancelsRunningCardsAndRefusesAnswer) {
  Harness h;
  h.partial("them-1-9", 100, 200, "and", 200);
  const StartRequest started = ask_one(h, "them-1-1", 2000, "What time is the demo?");
  h.update(test::detected("What time is the demo?"), 2600);
  h.partial("them-1-2", 2700, 2800, "so", 2800);
  h.press(5, 2900);  // waits for the open turn
  h.step(StopInput{}, 3000);
  EXPECT_EQ(effects_of<AbortRequest>(h.last), (std::vector<AbortRequest>{AbortRequest{started.request_id}}));
  EXPECT_EQ(replies(h), (std::vector<Reply>{Reply{kStopped, 5}}));
  ASSERT_EQ(h.emitted().size(), 1U);
  EXPECT_EQ(h.emitted()[0].status, VyrCardStatus::Cancelled);
  EXPECT_EQ(h.emitted()[0].cancel_reason, CancelReason::Stopped);
  EXPECT_EQ(effects_of<EmitStatus>(h.last).at(0).status.state, VyrStatusState::Idle);
  // A deadline left behind would keep waking the owner of a stopped orchestrator.
  EXPECT_FALSE(next_vyr_deadline(h.state).has_value());

  // After the stop a press is refused at once, and a new question leaves no trace, not even a
  // record.
  h.press(6, 3100);
  EXPECT_EQ(replies(h), (std::vector<Reply>{Reply{kStopped, 6}}));
  h.finished("them-1-3", 3200, 4000, "Are you there?");
  EXPECT_TRUE(h.last.empty());
}

// Each round replaces the transcript, so each press asks about its own question and makes one
// finished card. With a limit of 2, the third card pushes out vyr-1-1, and the ring stays ordered
// from old to new.
TEST(StepTest, PruneKeepsTheNewestVisibleCards) {
  VyrConfig config;
  config.max_visible_cards = 2;
  Harness h(DetectionMode::Off, config);
  for (std::uint64_t i = 1; i <= 3; ++i) {
    h.step(TranscriptReplacedInput{{test::make_turn("them-1-" + std::to_string(i), i * 1000, i * 1000 + 500,
                                                    "Question number " + std::to_string(i) + "?")}},
           i * 1000 + 500);
    h.press(i, i * 1000 + 600);
    h.update(RequestDone{}, i * 1000 + 700);
  }
  ASSERT_EQ(h.state.card_ring.size(), 2U);
  EXPECT_EQ(h.state.card_ring[0].vyr_id, "vyr-1-2");
  EXPECT_EQ(h.state.card_ring[1].vyr_id, "vyr-1-3");
}

// Failed updates drive the pause rules and the status, and paused detection fires nothing.
TEST(StepTest, FailuresPauseDetectionThroughTheStep) {
  Harness h;
  ask_one(h, "them-1-1", 2000, "What time is the demo?");
  h.update(test::failed(FailureClass::Stream), 2500);
  ask_one(h, "them-1-2", 6000, "Who is presenting tomorrow?");
  h.update(test::failed(FailureClass::Unreachable), 6500);
  EXPECT_TRUE(effects_of<EmitStatus>(h.last).empty());
  ask_one(h, "them-1-3", 10000, "Where do we meet after?");
  h.update(test::failed(FailureClass::ServiceDown), 10500);
  const auto status = effects_of<EmitStatus>(h.last);
  ASSERT_EQ(status.size(), 1U);
  EXPECT_EQ(status[0].status.state, VyrStatusState::Paused);
  EXPECT_EQ(status[0].status.reason, "errors");
  // The pause lasts 60 s from the third failure: 10500 + 60000 = 70500. The status gives it as
  // wall time, while the deadline below uses the harness clock.
  EXPECT_EQ(status[0].status.resumes_at_ms, Harness::kEpoch + 70500);
  EXPECT_EQ(next_vyr_deadline(h.state), 70500U);

  h.finished("them-1-4", 14000, 15000, "When does the bus leave?");
  h.tick(15450);
  EXPECT_TRUE(h.starts().empty());
  // The question still comes due at 15450, but it ends as a capped record that names the pause
  // instead of a request.
  EXPECT_EQ(records_of<CappedRecord>(h.last), (std::vector<CappedRecord>{{"errors"}}));

  h.tick(70500);  // the pause ends on time
  EXPECT_EQ(effects_of<EmitStatus>(h.last).at(0).status.state, VyrStatusState::Ready);
}

// A missing agent blocks detection after a single failure. Presses still go through while it is
// blocked, and one that succeeds shows that the agent works again, so the status returns to ready
// without waiting for a pause to end.
TEST(StepTest, ManualSuccessClearsWhatBlocksDetection) {
  Harness h;
  ask_one(h, "them-1-1", 2000, "What time is the demo?");
  h.update(test::failed(FailureClass::AgentMissing), 2500);
  EXPECT_EQ(effects_of<EmitStatus>(h.last).at(0).status.reason, "agent-missing");
  h.finished("them-1-2", 5000, 6000, "Who is presenting tomorrow?");
  h.tick(6450);
  EXPECT_EQ(records_of<CappedRecord>(h.last), (std::vector<CappedRecord>{{"agent-missing"}}));
  h.press(1, 6500);
  h.update(RequestDone{}, 7000);
  EXPECT_EQ(effects_of<EmitStatus>(h.last).at(0).status.state, VyrStatusState::Ready);
}

}  // namespace
}  // namespace olvarn::vyrs
