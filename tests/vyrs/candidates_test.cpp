// The card orchestrator's step fed with turns: settle times, merging, moved-on and reply fires,
// continuation and reply restarts, caps, replacement and queueing, duplicates, limits and modes.
#include "vyrs/orchestrator_support.hpp"

#include <gtest/gtest.h>

namespace olvarn::vyrs {
namespace {

using test::effects_of;
using test::ids_of;
using test::Harness;
using test::records_of;

// Asks a question of the other side that ends at `end` and lets it settle; the started request.
StartRequest ask(Harness& h, const std::string& id, std::uint64_t end, const std::string& text) {
  // The turn is given a length of one second, so end must be at least 1000 or the unsigned start
  // would wrap round.
  h.finished(id, end - 1000, end, text);
  // Ticks of 50 ms land exactly on both settle times, 450 and 900. Returning at the first start
  // leaves h.last on the step that made the request, which callers then read for aborts and
  // superseded records.
  for (std::uint64_t now = end; now <= end + 900; now += 50) {
    h.tick(now);
    if (!h.starts().empty()) return h.starts().front();
  }
  // ADD_FAILURE doesn't stop the test, so the caller goes on with an empty request and may report
  // further failures.
  ADD_FAILURE() << "no request for " << text;
  return {};
}

TEST(CandidatesTest, SettlesAfterTheQuestionMarkOrPlainTime) {
  struct Case {
    std::string text;
    std::uint64_t settle;
  };
  // The wait runs from the end of the turn: 2000 + 450 with a question mark and 2000 + 900 without
  // one. One millisecond earlier nothing may start.
  for (const Case& c : {Case{"What time is the demo?", 450}, Case{"Is it ready", 900}}) {
    SCOPED_TRACE(c.text);
    Harness h;
    h.finished("them-1-1", 1000, 2000, c.text);
    h.tick(2000 + c.settle - 1);
    EXPECT_TRUE(h.starts().empty());
    h.tick(2000 + c.settle);
    ASSERT_EQ(h.starts().size(), 1U);
    EXPECT_EQ(h.starts()[0].vyr_id, "vyr-1-1");
    EXPECT_EQ(h.starts()[0].request_id, 1U);
    EXPECT_EQ(ids_of(h.starts()[0].request), std::vector<std::string>{"them-1-1"});
    const auto request = records_of<RequestRecord>(h.last);
    ASSERT_EQ(request.size(), 1U);
    EXPECT_EQ(request[0].fire_reason, "settled");
    // Both figures equal the settle time because the tick lands exactly on the limit; a late tick
    // would let them drift apart.
    EXPECT_EQ(request[0].settle_ms, c.settle);
    EXPECT_EQ(request[0].question_end_to_request_ms, c.settle);
    EXPECT_EQ(request[0].detection_mode, "auto");
  }
}

TEST(CandidatesTest, MergesFollowingTurnsAndTheirQuestionMarks) {
  Harness h;
  h.finished("them-1-1", 1000, 2000, "Is it ready");
  h.finished("them-1-2", 2300, 3000, "Can you send the deck?");
  // The wait restarts from the end of the last merged turn and is short because that turn has the
  // question mark: 3000 + 450 = 3450. Counted from the first turn it would have been over at 2900.
  h.tick(3449);
  EXPECT_TRUE(h.starts().empty());
  h.tick(3450);
  ASSERT_EQ(h.starts().size(), 1U);
  EXPECT_EQ(h.state.in_flight->fire.turn_ids, (std::vector<std::string>{"them-1-1", "them-1-2"}));
  // The trigger is the last turn of the merged candidate, not the one that opened it.
  EXPECT_EQ(h.starts()[0].request.trigger_turn_id, "them-1-2");

  // A merged statement closing with a tag question gets the short settle even when the classifier
  // gave it no question mark.
  Harness tag;
  tag.finished("them-1-1", 1000, 2000, "Is it ready");
  tag.finished("them-1-2", 2300, 3000, "We moved the launch to Friday, di ba");
  // The closing "di ba" earns the 450 ms wait; on the plain one nothing would start before 3900.
  tag.tick(3450);
  EXPECT_EQ(tag.starts().size(), 1U);
}

TEST(CandidatesTest, TagQuestionTakesInTheStatementJustBefore) {
  // The statement ends at 10000, so the tag starts 1200 or 1600 ms after it. The limit lies
  // between the two, and this test doesn't pin it down further.
  for (const std::uint64_t gap : {1200U, 1600U}) {
    SCOPED_TRACE(gap);
    Harness h;
    // The statement reaches the window as a final update, without a candidate of its own.
    h.step(BusInput{transcript::TurnUpdated{test::make_turn("them-1-1", 7000, 10000, "We moved the launch to Friday")}},
           10000);
    h.finished("them-1-2", 10000 + gap, 10500 + gap, "Right?");
    ASSERT_TRUE(h.state.pending.has_value());
    if (gap == 1200) {
      EXPECT_EQ(h.state.pending->turn_ids, (std::vector<std::string>{"them-1-1", "them-1-2"}));
      // Taking in the statement also moves the candidate's start back, from 11200 to 7000.
      EXPECT_EQ(h.state.pending->first_start_ms, 7000U);
      EXPECT_EQ(h.state.pending->signal, Signal::TagAfterStatement);
    } else {
      // Standing alone, "Right?" is still a candidate, carried by its question mark.
      EXPECT_EQ(h.state.pending->turn_ids, std::vector<std::string>{"them-1-2"});
      EXPECT_EQ(h.state.pending->signal, Signal::QuestionMark);
    }
  }
}

TEST(CandidatesTest, FiresWhenTheOtherSideMovesOn) {
  Harness h;
  // The engine closed the question late, so its settle time is still ahead.
  h.finished("them-1-1", 1000, 2000, "Is the budget approved", 4000);
  h.partial("them-1-2", 3900, 4500, "anyway", 4400);  // within 2 s of the question's end
  EXPECT_TRUE(h.starts().empty());
  // This turn starts 2500 ms after the question's end at 2000, whereas the previous one started at
  // 1900 ms. Crossing two seconds is what counts as moving on.
  h.partial("them-1-3", 4500, 4600, "so next", 4600);
  ASSERT_EQ(h.starts().size(), 1U);
  EXPECT_EQ(records_of<RequestRecord>(h.last)[0].fire_reason, "moved-on");
}

TEST(CandidatesTest, FiresOnTheUsersReply) {
  struct Case {
    std::string text;
    std::uint64_t start;
    bool fires;
  };
  const std::vector<Case> cases = {
      {"sure thing", 2300, false},       // one content word
      {"the budget plan", 2250, true},   // two, 250 ms after the question
      {"the budget plan", 2200, false},  // too soon after the question
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.start));
    Harness h;
    // The question would settle at 2450 and the reply ends at 2400, so a start seen here comes
    // from the reply and not from the clock.
    h.finished("them-1-1", 1000, 2000, "What time is the demo?");
    h.finished("you-1-1", c.start, 2400, c.text);
    EXPECT_EQ(h.starts().size(), c.fires ? 1U : 0U);
    if (c.fires) {
      EXPECT_EQ(records_of<RequestRecord>(h.last)[0].fire_reason, "reply");
    }
  }
}

TEST(CandidatesTest, ContinuationAsksAgainOnTheSameHiddenCard) {
  Harness h;
  const StartRequest first = ask(h, "them-1-1", 2000, "What time is the demo?");
  h.finished("them-1-2", 3000, 3800, "And which room is it in?");
  // The running request is aborted as soon as the addition is finished, before the new wait is
  // over, so for a while the card has no request.
  EXPECT_EQ(effects_of<AbortRequest>(h.last), std::vector<AbortRequest>{AbortRequest{first.request_id}});
  EXPECT_EQ(records_of<SupersededRecord>(h.last), (std::vector<SupersededRecord>{SupersededRecord{"vyr-1-1", "running", "continuation"}}));
  h.tick(4249);
  EXPECT_TRUE(h.starts().empty());
  // The new wait counts from the end of the addition: 3800 + 450 = 4250.
  h.tick(4250);
  ASSERT_EQ(h.starts().size(), 1U);
  EXPECT_EQ(h.starts()[0].vyr_id, "vyr-1-1");
  EXPECT_EQ(ids_of(h.starts()[0].request), (std::vector<std::string>{"them-1-1", "them-1-2"}));
  // The second request is a new attempt on the same card and carries both turns, which is why the
  // card id stays vyr-1-1.
  EXPECT_EQ(records_of<RequestRecord>(h.last)[0].attempt, 2U);
  EXPECT_EQ(h.state.auto_requests, 1U);  // the reused card is counted once

  // Once the card shows, a further addition leaves the request alone.
  h.update(test::detected("What time is the demo and where?"), 5000);
  h.finished("them-1-3", 5000, 5400, "Is it the big room?");
  EXPECT_TRUE(effects_of<AbortRequest>(h.last).empty());
}

TEST(CandidatesTest, UserReplyRestartsAHiddenRequestOnce) {
  Harness h;
  ask(h, "them-1-1", 2000, "What time is the demo?");
  h.finished("you-1-1", 2600, 3200, "I think it is at noon");
  EXPECT_EQ(records_of<SupersededRecord>(h.last), (std::vector<SupersededRecord>{SupersededRecord{"vyr-1-1", "running", "reply-context"}}));
  // A reply restarts the request in the same step, without another settle time, because its
  // purpose is to add the user's turn to the context.
  ASSERT_EQ(h.starts().size(), 1U);
  EXPECT_EQ(h.starts()[0].vyr_id, "vyr-1-1");
  EXPECT_EQ(ids_of(h.starts()[0].request), (std::vector<std::string>{"them-1-1", "you-1-1"}));

  // The second reply changes nothing: one restart for reply context is the limit, so a talking
  // user can't keep putting the answer off.
  h.finished("you-1-2", 3400, 3900, "or maybe at one");
  EXPECT_TRUE(effects_of<AbortRequest>(h.last).empty());
  EXPECT_TRUE(h.starts().empty());
}

TEST(CandidatesTest, CapsACandidateAtTwelveTurns) {
  Harness h;
  // Turn i runs from i seconds to i seconds and a half, and no tick comes between, so the twelve
  // join one candidate instead of firing one by one.
  for (std::uint64_t i = 1; i <= 12; ++i) {
    h.finished("them-1-" + std::to_string(i), i * 1000, i * 1000 + 500, "Is item " + std::to_string(i) + " ready", 100);
  }
  ASSERT_EQ(h.state.pending->turn_ids.size(), 12U);
  // A full candidate doesn't drop or refuse the next turn: it fires as it is, and the thirteenth
  // opens a new candidate.
  h.finished("them-1-13", 13000, 13500, "Is item 13 ready", 100);
  ASSERT_EQ(h.starts().size(), 1U);
  EXPECT_EQ(records_of<RequestRecord>(h.last)[0].fire_reason, "capped");
  EXPECT_EQ(h.state.in_flight->fire.turn_ids.size(), 12U);
  EXPECT_EQ(h.state.pending->turn_ids, std::vector<std::string>{"them-1-13"});
}

TEST(GateTest, RollingCapAllowsTwelveAMinute) {
  Harness h;
  std::uint64_t first = 0;
  // The questions end 3 seconds apart, so the twelve requests start from 3450 to 36450, well
  // within one minute. Each has a different topic, which keeps the duplicate check out of the way.
  for (std::uint64_t i = 0; i < 12; ++i) {
    const StartRequest started = ask(h, "them-1-" + std::to_string(i + 1), (i + 1) * 3000, "What about topic " + std::to_string(i) + "?");
    if (i == 0) first = (i + 1) * 3000 + 450;
    // Finishing each request first keeps the next one from being queued or from replacing it, so
    // the cap is the one thing that can stop the thirteenth.
    h.update(RequestDone{}, (i + 1) * 3000 + 600);
    (void)started;
  }
  h.finished("them-1-13", 38000, 39000, "What about topic 12?");
  h.tick(39450);
  EXPECT_TRUE(h.starts().empty());
  EXPECT_EQ(records_of<CappedRecord>(h.last), std::vector<CappedRecord>{CappedRecord{"rolling-cap"}});

  // This question ends at 63000 and settles at 63450, exactly 60000 ms after the first start at
  // 3450, which by then no longer counts. The refused thirteenth isn't counted either: with it,
  // the eleven remaining starts would make twelve again.
  h.finished("them-1-14", first + 59000, first + 59550, "What about topic 13?");
  h.tick(first + 60000);
  EXPECT_EQ(h.starts().size(), 1U);
}

TEST(GateTest, SessionCapPausesDetectionButNotAnswer) {
  Harness h;
  // Sets the counter straight to its limit instead of running 720 questions.
  h.state.auto_requests = 720;
  h.finished("them-1-1", 1000, 2000, "What time is the demo?");
  h.tick(2450);
  EXPECT_TRUE(h.starts().empty());
  EXPECT_EQ(records_of<CappedRecord>(h.last), std::vector<CappedRecord>{CappedRecord{"session-cap"}});
  const auto status = effects_of<EmitStatus>(h.last);
  ASSERT_EQ(status.size(), 1U);
  EXPECT_EQ(status[0].status.state, VyrStatusState::Paused);
  EXPECT_EQ(status[0].status.reason, "session-cap");
  // This pause has no time at which it ends, so the status must not promise one.
  EXPECT_FALSE(status[0].status.resumes_at_ms.has_value());

  // A press starts a request that is marked manual and asks for an answer, even though the
  // automatic cap has been reached.
  h.press(7, 3000);
  ASSERT_EQ(h.starts().size(), 1U);
  EXPECT_TRUE(h.starts()[0].request.manual);
  EXPECT_TRUE(h.starts()[0].request.answer);
}

TEST(GateTest, ReplacesAnUndetectedRequestAndQueuesBehindADetectedOne) {
  Harness h;
  ask(h, "them-1-1", 2000, "What time is the demo?");
  const StartRequest second = ask(h, "them-1-2", 6000, "Who is presenting tomorrow?");
  // Request 1 had no detection yet, so the newer question takes its place. Its card was never
  // shown, and so it disappears without a visible cancellation.
  EXPECT_EQ(effects_of<AbortRequest>(h.last), std::vector<AbortRequest>{AbortRequest{1}});
  EXPECT_EQ(records_of<SupersededRecord>(h.last), (std::vector<SupersededRecord>{SupersededRecord{"vyr-1-1", "running", "question"}}));
  EXPECT_EQ(records_of<CancelledRecord>(h.last)[0].visible, false);
  EXPECT_FALSE(find_vyr(h.state, "vyr-1-1").has_value());  // never shown: gone
  EXPECT_EQ(second.vyr_id, "vyr-1-2");

  // Detection is the turning point: from here a newer question waits instead of replacing the
  // running one.
  h.update(test::detected("Who presents tomorrow?"), 6700);
  h.finished("them-1-3", 9000, 10000, "Where do we meet after?");
  h.tick(10450);
  EXPECT_TRUE(h.starts().empty());
  ASSERT_TRUE(h.state.queued_request.has_value());
  h.finished("them-1-4", 13000, 14000, "When does the bus leave?");
  h.tick(14450);
  // The queue holds one request and the newest question wins. The one pushed out has no card id,
  // since it never started.
  EXPECT_EQ(records_of<SupersededRecord>(h.last), (std::vector<SupersededRecord>{SupersededRecord{std::nullopt, "queued", "question"}}));
  EXPECT_EQ(h.state.queued_request->fire.trigger_turn_id, "them-1-4");

  h.update(RequestDone{}, 15000);  // the queued question starts once nothing runs
  ASSERT_EQ(h.starts().size(), 1U);
  EXPECT_EQ(h.starts()[0].request.trigger_turn_id, "them-1-4");
}

TEST(GateTest, SemanticReviewNeverReplacesARunningRequest) {
  Harness h;
  ask(h, "them-1-1", 2000, "What time is the demo?");
  // Nothing in this sentence marks a question, so it becomes a semantic review and waits the full
  // 900 ms, until 6900. The running request is still undetected; a real question would have
  // replaced it, but this weaker signal has to queue.
  h.finished("them-1-2", 5000, 6000, "We went through the list and moved on");
  h.tick(6900);
  EXPECT_TRUE(effects_of<AbortRequest>(h.last).empty());
  ASSERT_TRUE(h.state.queued_request.has_value());
  EXPECT_EQ(h.state.queued_request->fire.signal, Signal::SemanticReview);
}

TEST(GateTest, QueuedRequestGoesStaleAfterTenSeconds) {
  for (const std::uint64_t wait : {10000U, 10001U}) {
    SCOPED_TRACE(wait);
    Harness h;
    h.finished("them-1-1", 1000, 2000, "We should plan the offsite");
    h.tick(2000);
    // The manual request holds the running place, so the question that settles at 4450 is queued
    // rather than started.
    h.press(1, 3000);  // a manual request runs
    ASSERT_EQ(h.starts().size(), 1U);
    h.finished("them-1-2", 3500, 4000, "What time is the demo?");
    h.tick(4450);
    ASSERT_TRUE(h.state.queued_request.has_value());
    // The age counts from 4450, when the request was queued. At exactly 10000 ms it still starts,
    // and one millisecond more makes it stale.
    h.update(RequestDone{}, 4450 + wait);
    if (wait == 10000) {
      EXPECT_EQ(h.starts().size(), 1U);
    } else {
      EXPECT_TRUE(h.starts().empty());
      EXPECT_EQ(records_of<SkippedRecord>(h.last), (std::vector<SkippedRecord>{SkippedRecord{std::nullopt, "local", "stale"}}));
    }
  }
}

TEST(GateTest, LocalDuplicateComparesTheTurnTextsOfBothQuestions) {
  Harness h;
  const std::string asked = "So um, what's the budget for Q3?";
  ask(h, "them-1-1", 2000, asked);
  // The server's wording differs from the turn's on purpose: the local check below must match
  // against what was said, as the detected text alone would not show the repeat.
  h.update(test::detected("What is the Q3 budget?"), 2600);  // the server words it its own way
  h.update(RequestDone{}, 3000);

  // The missing apostrophe in "whats" must not make this a new question. The skip happens before
  // any request, so the record has no card id and the stage is "local".
  h.finished("them-1-2", 9000, 10000, "So um, whats the budget for Q3?");
  h.tick(10450);
  EXPECT_TRUE(h.starts().empty());
  EXPECT_EQ(records_of<SkippedRecord>(h.last), (std::vector<SkippedRecord>{SkippedRecord{std::nullopt, "local", "duplicate"}}));

  // Five minutes later it is a new question.
  h.finished("them-1-3", 302000, 303000, asked);
  // By now more than 300000 ms have passed since the first question was started, detected and
  // finished, so the memory of it has run out.
  h.tick(303450);
  EXPECT_EQ(h.starts().size(), 1U);
}

TEST(GateTest, ServerDuplicateDropsTheHiddenCardOnDetection) {
  Harness h;
  ask(h, "them-1-1", 2000, "What's the budget for Q3?");
  h.update(test::detected("What is the Q3 budget?"), 2600);
  h.update(RequestDone{}, 3000);
  // The wording is different enough to pass the local check, so a request does start; the repeat
  // shows once the server words both questions alike.
  const StartRequest again = ask(h, "them-1-2", 9000, "How much money do we have for Q3?");
  h.update(test::detected("What is the Q3 budget?"), 9700);
  // The card was still hidden when the duplicate was found, so it is aborted and removed without
  // being emitted, and the user sees nothing of it.
  EXPECT_EQ(effects_of<AbortRequest>(h.last), std::vector<AbortRequest>{AbortRequest{again.request_id}});
  EXPECT_EQ(records_of<SkippedRecord>(h.last), (std::vector<SkippedRecord>{SkippedRecord{again.vyr_id, "detected", "duplicate"}}));
  EXPECT_FALSE(find_vyr(h.state, again.vyr_id).has_value());
  EXPECT_TRUE(h.emitted().empty());
}

TEST(GateTest, AQuestionWhoseAnswerFailedCanBeAskedAgain) {
  Harness h;
  const std::string asked = "What's the budget for Q3?";
  ask(h, "them-1-1", 2000, asked);
  h.update(test::detected("What is the Q3 budget?"), 2600);
  // The failure comes after detection, when both the turn's text and the server's wording are
  // known. Neither may be remembered, or the question could not be asked again.
  h.update(test::failed(FailureClass::Stream), 3000);

  // Asked again in the same words and worded the same way by the server: answered this time.
  const StartRequest again = ask(h, "them-1-2", 9000, asked);
  EXPECT_TRUE(records_of<SkippedRecord>(h.last).empty());
  // Passing the local check is not enough: the server's wording also matches the failed question,
  // and this detection must not drop the card.
  h.update(test::detected("What is the Q3 budget?"), 9600);
  EXPECT_TRUE(effects_of<AbortRequest>(h.last).empty());
  EXPECT_TRUE(records_of<SkippedRecord>(h.last).empty());
  ASSERT_TRUE(find_vyr(h.state, again.vyr_id).has_value());
  h.update(RequestDone{}, 10000);

  // Answered, it is remembered again.
  h.finished("them-1-3", 15000, 16000, asked);
  // The successful second attempt counts as asked, so the same words are now refused locally.
  h.tick(16450);
  EXPECT_TRUE(h.starts().empty());
  EXPECT_EQ(records_of<SkippedRecord>(h.last), (std::vector<SkippedRecord>{SkippedRecord{std::nullopt, "local", "duplicate"}}));
}

TEST(GateTest, AnswersUsedUpMakesAutomaticRequestsDetectOnly) {
  Harness h;
  ask(h, "them-1-1", 2000, "What time is the demo?");
  h.update(test::failed(FailureClass::Refused, std::nullopt, LimitReason::AnswersUsedUp), 2600);
  const StartRequest limited = ask(h, "them-1-2", 6000, "Who is presenting tomorrow?");
  // Questions are still detected after the refusal, but the automatic request no longer asks for
  // an answer.
  EXPECT_FALSE(limited.request.answer);
  h.update(RequestDone{}, 7000);
  h.press(1, 8000);
  ASSERT_EQ(h.starts().size(), 1U);
  // The limit holds back automatic requests alone, so the press still asks for an answer, and its
  // success then serves as proof that answers are available again.
  EXPECT_TRUE(h.starts()[0].request.answer);
  h.update(RequestDone{}, 8500);  // a manual success clears the limit
  const StartRequest after = ask(h, "them-1-3", 12000, "Where do we meet after?");
  EXPECT_TRUE(after.request.answer);
}

TEST(GateTest, RefreshLimitsLetsAnswersThroughAgain) {
  Harness h;
  ask(h, "them-1-1", 2000, "What time is the demo?");
  h.update(test::failed(FailureClass::Refused, std::nullopt, LimitReason::AnswersUsedUp), 2600);
  // Clears the limit without waiting for a manual success; the status sent in the same step must
  // show it gone.
  h.step(RefreshLimitsInput{}, 3000);
  EXPECT_FALSE(effects_of<EmitStatus>(h.last)[0].status.limit.has_value());
  EXPECT_TRUE(ask(h, "them-1-2", 6000, "Who is presenting tomorrow?").request.answer);
}

TEST(ModeTest, ModeChangesAbortOnlyWhatTheNewModeDoesNotWant) {
  {
    Harness h(DetectionMode::Assist);
    ask(h, "them-1-1", 2000, "What time is the demo?");
    // Assist to Auto leaves the request running, so a change of mode does not by itself cancel
    // work.
    h.step(SetModeInput{DetectionMode::Auto}, 2600);
    EXPECT_TRUE(effects_of<AbortRequest>(h.last).empty());
    EXPECT_TRUE(h.state.in_flight.has_value());
  }
  {
    Harness h(DetectionMode::Auto);
    ask(h, "them-1-1", 2000, "What time is the demo?");
    // Detection makes the card visible, so aborting it must emit a cancelled card; a hidden one
    // would simply be gone.
    h.update(test::detected("What time is the demo?"), 2500);
    h.step(SetModeInput{DetectionMode::Assist}, 2600);
    EXPECT_EQ(effects_of<AbortRequest>(h.last).size(), 1U);
    ASSERT_EQ(h.emitted().size(), 1U);
    EXPECT_EQ(h.emitted()[0].status, VyrCardStatus::Cancelled);
    EXPECT_EQ(h.emitted()[0].cancel_reason, CancelReason::Superseded);
  }
  {
    Harness h(DetectionMode::Auto);
    h.finished("them-1-1", 1000, 2000, "We should plan the offsite", 2000);
    h.press(1, 2100);
    h.step(SetModeInput{DetectionMode::Off}, 2600);
    h.step(SetModeInput{DetectionMode::Assist}, 2700);
    // h.all spans the whole run, unlike h.last, so this covers both changes of mode. A manual
    // request outlives even Off.
    EXPECT_TRUE(effects_of<AbortRequest>(h.all).empty());
    EXPECT_TRUE(h.state.in_flight->manual);
  }
}

TEST(ModeTest, OffClassifiesNothingAndFiresNothing) {
  Harness h(DetectionMode::Off);
  h.finished("them-1-1", 1000, 2000, "What time is the demo?");
  // 3000 is past both settle times, the short one at 2450 and the plain one at 2900, so a
  // candidate would have fired by now.
  h.tick(3000);
  EXPECT_TRUE(records_of<GateRecord>(h.all).empty());
  EXPECT_TRUE(effects_of<StartRequest>(h.all).empty());
}

TEST(CandidatesTest, LogsTheVerdictOfEveryFinishedTurnOfTheOtherSide) {
  Harness h;
  h.finished("them-1-1", 1000, 2000, "What time is the demo?");
  h.finished("them-1-2", 2100, 2300, "um okay");
  h.finished("you-1-1", 2400, 2600, "What do you mean?");
  const auto gates = records_of<GateRecord>(h.all);
  // Three turns give two records: the user's own question is not judged, while the rejected filler
  // of the other side is logged with its reason.
  ASSERT_EQ(gates.size(), 2U);
  EXPECT_EQ(gates[0], (GateRecord{"them-1-1", "candidate", "wh-start", "strong", std::nullopt, 2}));
  EXPECT_EQ(gates[1], (GateRecord{"them-1-2", "rejected", std::nullopt, std::nullopt, "filler", 0}));
  EXPECT_EQ(records_of<CandidateRecord>(h.all), (std::vector<CandidateRecord>{CandidateRecord{"them-1-1", "wh-start", {"wh-start", "question-mark"}, true, "strong"}}));
}

TEST(CandidatesTest, EchoRemovalAndReplacedTranscriptReshapeTheWindow) {
  Harness h;
  h.finished("them-1-1", 1000, 2000, "What time is the demo?");
  h.finished("you-1-1", 2100, 2500, "it is at noon I think");
  h.step(BusInput{transcript::EchoSuppressed{"you-1-1", 5, true}}, 2600);
  // An echoed turn has to leave the window, or later requests would carry it as something the user
  // said.
  EXPECT_EQ(h.state.window.find("you-1-1"), nullptr);
  h.step(TranscriptReplacedInput{{test::make_turn("them-1-9", 100, 200, "hello there")}}, 2700);
  // The new transcript replaces the window instead of adding to it, and no candidate may remain
  // that points to turns which are no longer there.
  EXPECT_FALSE(h.state.pending.has_value());
  ASSERT_EQ(h.state.window.rows.size(), 1U);
  EXPECT_EQ(h.state.window.rows[0].id, "them-1-9");
}

}  // namespace
}  // namespace olvarn::vyrs
