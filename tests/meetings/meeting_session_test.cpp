/*
 * Checks how a listening session's words, chats and speaker scores get into the meeting record
 * that is open for it. Turns travel two ways: the recorder task takes them from the session bus as
 * they are published, and when saving is switched on again it reconciles the record with the
 * transcript store. The fixture's starter only collects the handles of opened and handed-over
 * records, so changes stay in the record where the tests can inspect them. The recorder runs on
 * the runtime beside the test, so a test either polls with a time limit or sends End and waits for
 * the recorder before it judges the result.
 */
#include "meetings/meeting_session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

#include "meetings/records_body.hpp"
#include "runtime/timeout.hpp"
#include "runtime/watch.hpp"
#include "support/metrics_capture.hpp"
#include "support/run_task.hpp"
#include "voices/registry.hpp"

namespace olvarn::meetings {
namespace {

using namespace std::chrono_literals;

// These ids have the form set_meeting accepts: lowercase, 36 characters, with a third group
// starting with 4 and a fourth starting with 8.
constexpr const char* kSession = "6fa459ea-ee8a-4ca4-894e-db77e160355f";
constexpr const char* kOther = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
// Differs from kSession only in the last digit, so the two are easy to mix up when reading a
// failure.
constexpr const char* kSessionExchange = "6fa459ea-ee8a-4ca4-894e-db77e160355e";

transcript::TranscriptTurn final_turn(const std::string& id, const std::string& text) {
  transcript::TranscriptTurn turn;
  turn.turnId = id;
  turn.text = text;
  turn.isFinal = true;
  return turn;
}

class MeetingSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::ClientOptions options;
    auto made = http::Client::create(options);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // state.
    ASSERT_TRUE(made) << made.error();
    state = std::make_shared<MeetingsState>(*made);
    // Keeps the handle instead of starting an upload; nothing drains the record's changes behind a
    // test's back.
    starter.start_sync = [this](MeetingHandle meeting) { started.push_back(std::move(meeting)); };
    starter.hand_over = [this](MeetingHandle meeting) { handed.push_back(std::move(meeting)); };
  }

  // Calls set_meeting as from inside the overlay. Note that save comes before agent here but after
  // it in set_meeting. With save left out, a session without a record gets one with saving on.
  tl::expected<MeetingSaveStatus, std::string> set(const std::string& session, std::optional<bool> save = std::nullopt,
                                                   std::optional<std::string> agent = std::nullopt) {
    return set_meeting(*state, true, session, agent, save, starter);
  }

  // An entry without a turn stands for a removal, so this is false both for a turn the record
  // never got and for one marked removed. It takes the record's mutex itself, so a caller must not
  // hold it.
  bool has_live_turn(const MeetingHandle& meeting, const std::string& id) {
    std::lock_guard lock(meeting->mutex);
    auto found = meeting->turn_changes.find(id);
    return found != meeting->turn_changes.end() && found->second.turn.has_value();
  }

  // The session's slot, marked as fed by a recorder.
  std::shared_ptr<MeetingSlot> attached_slot() {
    auto slot = session_slot(*state);
    slot->recorder_attached.store(true);
    return slot;
  }

  // The recorder of one listening session on `bus`, ending with true.
  test_support::StartedTask<bool> start_recorder(runtime::Runtime& rt, const std::shared_ptr<MeetingSlot>& slot,
                                                 transcript::SessionBus& bus,
                                                 std::shared_ptr<transcript::TranscriptStore> store,
                                                 std::shared_ptr<metrics::MetricsRecorder> metrics = nullptr) {
    // The lambda captures nothing and takes its arguments by value: they live in the coroutine's
    // frame, while captures would vanish with the temporary lambda. subscribe() is evaluated
    // before the task starts, so the subscription exists once this returns and a test can send at
    // once.
    return test_support::start_task(rt, [](auto s, auto sl, auto rx, auto st, auto m) -> boost::asio::awaitable<bool> {
      co_await meeting_recorder_task(std::move(s), std::move(sl), std::move(rx), std::move(st), std::move(m));
      co_return true;
    }(state, slot, bus.subscribe(), std::move(store), std::move(metrics)));
  }

  std::shared_ptr<MeetingsState> state;
  MeetingStarter starter;
  // In the order the records were opened: at(0) is a test's first meeting, at(1) the one that
  // followed it.
  std::vector<MeetingHandle> started;
  std::vector<MeetingHandle> handed;
};

TEST_F(MeetingSessionTest, SetMeetingRefusesOutsideTheOverlayAndMalformedIds) {
  EXPECT_EQ(set_meeting(*state, false, kSession, std::nullopt, true, starter).error(), kSaveOutsideSession);
  EXPECT_FALSE(state->slot) << "no slot outside a session";
  // Each row breaks one thing: capital letters, 35 characters instead of 36, a fourth group
  // starting with c, and an agent that is no id at all.
  for (const auto& [session, agent] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"6FA459EA-EE8A-4CA4-894E-DB77E160355F", std::nullopt},
           {std::string(kSession).substr(0, 35), std::nullopt},
           {"6fa459ea-ee8a-4ca4-c94e-db77e160355f", std::nullopt},
           {kSession, "default"}}) {
    EXPECT_EQ(set(session, true, agent).error(), kSessionNotSaveable) << session;
  }
  EXPECT_TRUE(started.empty());
}

TEST_F(MeetingSessionTest, OneMeetingPerSessionAndAnotherSessionHandsTheOldOneOver) {
  EXPECT_EQ(*set(kSession, false), (MeetingSaveStatus{false, std::nullopt})) << "save off with no meeting";
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(*set(kSession), (MeetingSaveStatus{true, std::nullopt}));
  EXPECT_EQ(*set(kSession, true), (MeetingSaveStatus{true, std::nullopt}));
  // Two calls asked for saving, yet only one record was opened: a repeated request for the same
  // session finds the existing one.
  ASSERT_EQ(started.size(), 1u);
  const auto first = started[0];
  EXPECT_EQ(*set(kSession, false), (MeetingSaveStatus{false, std::nullopt}));
  EXPECT_EQ(current_meeting(*state), first) << "switching off keeps the record";
  // The other session has no record and asks for none, so there is no reason to replace the
  // current one. Only a request with saving on, as below, hands it over.
  EXPECT_EQ(*set(kOther, false), (MeetingSaveStatus{false, std::nullopt}));
  EXPECT_EQ(current_meeting(*state), first) << "save off for another session changes nothing";
  EXPECT_TRUE(handed.empty());

  // kSession serves here merely as a well-formed agent id; the check on agent_id below shows that
  // it is passed through.
  EXPECT_EQ(*set(kOther, true, kSession), (MeetingSaveStatus{true, std::nullopt}));
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1]->session_id, kOther);
  EXPECT_EQ(started[1]->agent_id, kSession);
  EXPECT_EQ(handed, std::vector<MeetingHandle>{first});
}

TEST_F(MeetingSessionTest, ChatExchangesGoToTheirSessionsRecordOpenOrQueued) {
  ASSERT_TRUE(set(kSession));
  const auto ended = started.at(0);
  end_current_meeting(*state);  // queued for its final upload
  // Now one record is queued and another is open, so an exchange can land in the wrong one.
  ASSERT_TRUE(set(kOther));
  const ChatExchange exchange{kSessionExchange, "Question?", {}, 0, "Answer.", ExchangeStatus::Stopped, 5};
  record_chat_exchange(*state, kSession, kOther, exchange);
  // No record has this session id, so the exchange must go nowhere; falling back to the open
  // record would show in the checks below.
  record_chat_exchange(*state, "00000000-0000-4000-8000-000000000000", kOther, exchange);
  {
    std::lock_guard lock(ended->mutex);
    ASSERT_EQ(ended->message_changes.size(), 1u);
    EXPECT_EQ(ended->message_changes.begin()->second.message.status, "stopped");
  }
  {
    std::lock_guard lock(started.at(1)->mutex);
    EXPECT_TRUE(started.at(1)->message_changes.empty());
  }
  // Once closed, the queued record takes nothing more.
  {
    // Closes the record by hand and empties it, so that anything found later must have come from
    // the call that follows.
    std::lock_guard lock(ended->mutex);
    ended->meeting_closed = true;
    ended->message_changes.clear();
  }
  record_chat_exchange(*state, kSession, kOther, exchange);
  // Locked only after the call: holding a record's mutex across a function that takes it too would
  // deadlock.
  std::lock_guard lock(ended->mutex);
  EXPECT_TRUE(ended->message_changes.empty());
}

TEST_F(MeetingSessionTest, EachChatExchangeIsKeptUnderItsOwnId) {
  ASSERT_TRUE(set(kSession));
  const auto meeting = started.at(0);
  const ChatExchange first{kSessionExchange, "First?", {}, 0, "One.", ExchangeStatus::Done, 5};
  const ChatExchange second{"1b4e28ba-2fa1-41d2-883f-0016d3cca428", "Second?", {}, 0, "Two.", ExchangeStatus::Done, 6};
  record_chat_exchange(*state, kSession, kOther, first);
  record_chat_exchange(*state, kSession, kOther, second);
  // A second report of the first exchange replaces it.
  const ChatExchange again{kSessionExchange, "First?", {}, 0, "One, finished.", ExchangeStatus::Done, 5};
  record_chat_exchange(*state, kSession, kOther, again);
  std::lock_guard lock(meeting->mutex);
  ASSERT_EQ(meeting->message_changes.size(), 2u);
  // The map is keyed by exchange id, which is why the repeated report replaces the first instead
  // of adding a third entry.
  for (const auto& [key, change] : meeting->message_changes) EXPECT_EQ(key, change.message.exchange_id);
  EXPECT_EQ(meeting->message_changes.at(kSessionExchange).message.answer, "One, finished.");
  EXPECT_EQ(meeting->message_changes.at(second.id).message.answer, "Two.");
}

// A turn can be finalised just as saving is switched on. It is stored before it is published, so
// it has two chances: the recorder hears it with saving on, or the reconcile finds it in the
// store. The test runs both sides against each other and expects no turn to fall between.
TEST_F(MeetingSessionTest, TurnFinalisedWhileSavingIsSwitchedOnSurvives) {
  runtime::Runtime rt;
  auto bus = transcript::make_session_bus();
  auto store = std::make_shared<transcript::TranscriptStore>();
  const auto slot = attached_slot();
  auto recorder = start_recorder(rt, slot, *bus, store);

  ASSERT_TRUE(set(kSession));
  const auto meeting = started.at(0);
  // Turns spoken while saving was off are in the transcript only.
  ASSERT_TRUE(set(kSession, false));
  (void)store->write()->upsert_turn(final_turn("them-1-1", "said while off"));
  // The engine stores a turn and publishes it while saving is switched on again, many times over.
  for (int i = 0; i < 50; ++i) {
    const std::string id = "them-2-" + std::to_string(i);
    std::thread engine([&] {
      (void)store->write()->upsert_turn(final_turn(id, "turn " + std::to_string(i)));
      bus->send(transcript::TurnUpdated{final_turn(id, "turn " + std::to_string(i))});
    });
    // With i = 0 and every odd i this call really switches saving on, racing the thread. With the
    // other even i saving is still on from the round before, so those turns arrive in the plain
    // way.
    ASSERT_TRUE(set(kSession, true));
    // The thread uses id and i by reference, so it must end within this round. It also means the
    // turn is published before saving may be switched off below.
    engine.join();
    if (i % 2 == 0) {
      ASSERT_TRUE(set(kSession, false));
    }
  }
  // The last round, i = 49, left saving on, so this changes nothing; it states the condition the
  // checks need, whatever the loop count.
  ASSERT_TRUE(set(kSession, true));
  bus->send(transcript::End{});
  // End was sent last, so once the recorder has finished, the turns sent before it have been dealt
  // with and the record can be judged.
  ASSERT_TRUE(recorder.wait(5s).value);
  EXPECT_TRUE(has_live_turn(meeting, "them-1-1")) << "the reconcile brings in the turns of the gap";
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(has_live_turn(meeting, "them-2-" + std::to_string(i))) << i;
  }
}

// Each listening session has a store of its own, but both feed the same record. The second
// reconcile therefore sees a store without the first session's turns, and must not take their
// absence for a removal.
TEST_F(MeetingSessionTest, ALaterListeningSessionKeepsTheTurnsOfAnEarlierOne) {
  runtime::Runtime rt;
  const auto slot = attached_slot();
  ASSERT_TRUE(set(kSession));
  const auto meeting = started.at(0);
  // One listening session: `turns` stored and published, `unheard` only stored (as during a lag),
  // so that the reconcile, which brings it in, can be waited for.
  auto run = [&](const std::vector<transcript::TranscriptTurn>& turns, const transcript::TranscriptTurn& unheard) {
    // A fresh bus and store for each run; only the slot and the meeting carry over. `turns` must
    // not be empty, since its last entry is waited for. A failed ASSERT in here leaves the lambda,
    // not the test.
    auto bus = transcript::make_session_bus();
    auto store = std::make_shared<transcript::TranscriptStore>();
    auto recorder = start_recorder(rt, slot, *bus, store);
    for (const auto& turn : turns) {
      (void)store->write()->upsert_turn(turn);
      bus->send(transcript::TurnUpdated{turn});
    }
    // The recorder runs once the published turns are in.
    for (int i = 0; i < 500 && !has_live_turn(meeting, turns.back().turnId); ++i) std::this_thread::sleep_for(10ms);
    // Waiting for the published turns first keeps the two ways apart: the unheard turn stored next
    // can then only come in through the reconcile.
    ASSERT_TRUE(has_live_turn(meeting, turns.back().turnId));
    (void)store->write()->upsert_turn(unheard);
    // Saving switched off and on again: the recorder reconciles with this session's transcript.
    ASSERT_TRUE(set(kSession, false));
    ASSERT_TRUE(set(kSession, true));
    for (int i = 0; i < 500 && !has_live_turn(meeting, unheard.turnId); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(has_live_turn(meeting, unheard.turnId)) << "no reconcile";
    bus->send(transcript::End{});
    ASSERT_TRUE(recorder.wait(5s).value);
  };
  run({final_turn("them-1-0", "first session"), final_turn("you-1-0", "my first reply")},
      final_turn("them-1-1", "heard in a lag"));
  run({final_turn("them-2-0", "second session"), final_turn("you-2-0", "my second reply")},
      final_turn("them-2-1", "heard in a lag too"));
  // Checked after both runs, since it is the second reconcile that could mark the first three
  // turns removed.
  for (const char* id : {"them-1-0", "you-1-0", "them-1-1", "them-2-0", "you-2-0", "them-2-1"}) {
    EXPECT_TRUE(has_live_turn(meeting, id)) << id << " was marked removed";
  }
}

// Waits up to 5 s, in 10 ms steps, for `ready`.
bool eventually(const std::function<bool()>& ready) {
  // `ready` is asked again after the loop, so it runs at least twice. It must have no side
  // effects, and the condition must hold once reached.
  for (int i = 0; i < 500 && !ready(); ++i) std::this_thread::sleep_for(10ms);
  return ready();
}

TEST_F(MeetingSessionTest, RestartingTheTranscriptKeepsTheLinesAlreadySaved) {
  runtime::Runtime rt;
  auto bus = transcript::make_session_bus();
  auto store = std::make_shared<transcript::TranscriptStore>();
  const auto slot = attached_slot();
  ASSERT_TRUE(set(kSession));
  const auto meeting = started.at(0);
  auto recorder = start_recorder(rt, slot, *bus, store);
  for (const auto& turn : {final_turn("them-1-0", "before the restart"), final_turn("you-1-0", "my answer")}) {
    (void)store->write()->upsert_turn(turn);
    bus->send(transcript::TurnUpdated{turn});
  }
  // Both lines must be in the record before the store is emptied; otherwise their later absence
  // would prove nothing about the restart.
  ASSERT_TRUE(eventually([&] { return has_live_turn(meeting, "you-1-0"); }));
  // "Restart transcript": the store is emptied, the saved lines stay saved.
  ASSERT_TRUE(transcript::clear_transcript(*store));
  const auto after = final_turn("them-1-1", "after the restart");
  (void)store->write()->upsert_turn(after);
  bus->send(transcript::TurnUpdated{after});
  ASSERT_TRUE(eventually([&] { return has_live_turn(meeting, "them-1-1"); }));
  // Saving switched off and on again reconciles with the store as it is now; a turn stored but
  // never published shows that the reconcile ran.
  (void)store->write()->upsert_turn(final_turn("them-1-2", "stored in a gap"));
  // The store now holds only them-1-1 and them-1-2. The reconcile must add the second without
  // marking them-1-0 and you-1-0, which are gone from the store, as removed.
  ASSERT_TRUE(set(kSession, false));
  ASSERT_TRUE(set(kSession, true));
  ASSERT_TRUE(eventually([&] { return has_live_turn(meeting, "them-1-2"); })) << "no reconcile";
  bus->send(transcript::End{});
  ASSERT_TRUE(recorder.wait(5s).value);
  for (const char* id : {"them-1-0", "you-1-0", "them-1-1", "them-1-2"}) {
    EXPECT_TRUE(has_live_turn(meeting, id)) << id << " was marked removed";
  }
}

TEST_F(MeetingSessionTest, NoWordOfAnEarlierSignInReachesARecordOpenedAfterIt) {
  runtime::Runtime rt;
  auto bus = transcript::make_session_bus();
  auto store = std::make_shared<transcript::TranscriptStore>();
  const auto slot = attached_slot();
  ASSERT_TRUE(set(kSession));
  auto recorder = start_recorder(rt, slot, *bus, store);
  (void)store->write()->upsert_turn(final_turn("them-1-1", "said under the first sign-in"));
  bus->send(transcript::TurnUpdated{final_turn("them-1-1", "said under the first sign-in")});
  // Shows that the recorder works, so that the empty record at the end cannot be explained by a
  // recorder that never ran.
  EXPECT_TRUE(eventually([&] { return has_live_turn(started.at(0), "them-1-1"); }));
  // Another account's token replaces this one's; the page then asks for the session's saving again.
  forget_account_meetings(*state);
  ASSERT_TRUE(set(kSession));
  // The session id is the same, but the record of the earlier sign-in is not reused: the new
  // sign-in gets one of its own.
  ASSERT_EQ(started.size(), 2u);
  const auto next = started.at(1);
  EXPECT_TRUE(belongs_to_current_account(*state, *next));
  // Neither the transcript the first sign-in heard nor what its listening session still hears
  // goes into the record of the next sign-in.
  (void)store->write()->upsert_turn(final_turn("them-1-2", "still under the first sign-in"));
  bus->send(transcript::TurnUpdated{final_turn("them-1-2", "still under the first sign-in")});
  bus->send(transcript::End{});
  // That something did not arrive can be judged only when the recorder has ended and nothing more
  // can come.
  ASSERT_TRUE(recorder.wait(5s).value);
  std::lock_guard lock(next->mutex);
  EXPECT_TRUE(next->turn_changes.empty()) << "words of the first sign-in went into the next one's record";
}

TEST_F(MeetingSessionTest, TheRecordHandedOverAtTheOverlaysEndTakesTheTurnsOfTheWindDown) {
  runtime::Runtime rt;
  auto bus = transcript::make_session_bus();
  auto store = std::make_shared<transcript::TranscriptStore>();
  const auto slot = attached_slot();
  ASSERT_TRUE(set(kSession));
  const auto meeting = started.at(0);
  auto recorder = start_recorder(rt, slot, *bus, store);
  // The turns of this test are sent but never stored, so the bus is their only way into the
  // record.
  bus->send(transcript::TurnUpdated{final_turn("them-1-1", "said in the overlay")});
  meetings::end_current_meeting(*state);
  // The recorder finds its record through the slot it was started with. That link outlasts
  // end_current_meeting, while a lookup without a slot finds only an open record.
  EXPECT_EQ(session_meeting(*state, slot), meeting) << "the ended session still feeds its record";
  EXPECT_EQ(session_meeting(*state, nullptr), nullptr) << "no record is open any more";
  // The turn the stop closes arrives after the hand-over.
  bus->send(transcript::TurnUpdated{final_turn("them-1-2", "the last words")});
  bus->send(transcript::End{});
  ASSERT_TRUE(recorder.wait(5s).value);
  EXPECT_TRUE(has_live_turn(meeting, "them-1-1"));
  EXPECT_TRUE(has_live_turn(meeting, "them-1-2"));

  // A new overlay session's slot feeds only the records made in it.
  const auto next = session_slot(*state);
  // session_slot makes a new slot after the end, so late words of the old session cannot reach a
  // record of the next one.
  EXPECT_NE(next, slot);
  EXPECT_EQ(session_meeting(*state, next), nullptr);
}

// The finishing task first waits for listening to wind down, then sets finish_deadline, which
// starts the final phase, and then waits for `uploaded`. The test holds each step back by hand:
// the watch stands in for the wind-down, and the test itself reports the upload.
TEST_F(MeetingSessionTest, TheFinishingTaskStartsTheFinalUploadOnlyOnceListeningHasWoundDown) {
  runtime::Runtime rt;
  auto wound_down = std::make_shared<runtime::Watch<bool>>(false);
  // Atomic because the runtime sets it while the test thread polls it.
  std::atomic<bool> asked{false};
  state->listening_wind_down = [wound_down, &asked](runtime::Clock& clock,
                                                    runtime::Clock::duration limit) -> boost::asio::awaitable<void> {
    asked.store(true);
    // Waits for the watch to turn true, but no longer than the limit the finishing task passes in.
    auto done = runtime::wait_for_value(wound_down->reader(), [](bool v) { return v; });
    (void)co_await runtime::with_timeout(clock, limit, std::move(done));
  };
  ASSERT_TRUE(set(kSession));
  const auto meeting = started.at(0);
  // Queued by hand, so that the last check can show that the finishing task takes the record out
  // again.
  push_pending_meeting(*state, meeting);
  auto finishing = test_support::start_task(rt, [](auto s, auto m) -> boost::asio::awaitable<bool> {
    co_await meeting_finish_task(std::move(s), std::move(m), runtime::system_clock(), 15s);
    co_return true;
  }(state, meeting));
  // Bounded waits for what the task does on its own time.
  auto until = [](const std::function<bool()>& condition) {
    for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(10ms);
    return condition();
  };
  ASSERT_TRUE(until([&] { return asked.load(); }));
  // Gives a deadline set too early time to show. On a slow machine this could hide a failure but
  // never cause one.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(meeting->finish_deadline.get()) << "the final upload started while listening was winding down";
  wound_down->set(true);
  ASSERT_TRUE(until([&] { return meeting->finish_deadline.get().has_value(); }));
  meeting->uploaded.set(true);  // as the sync task does when its final phase has run
  ASSERT_TRUE(finishing.wait(5s).value);
  EXPECT_FALSE(is_pending(*state, meeting));
}

TEST_F(MeetingSessionTest, PeopleSnapshotsOfTheBusReachTheOpenRecordOnlyWhenWellFormed) {
  runtime::Runtime rt;
  auto bus = transcript::make_session_bus();
  auto store = std::make_shared<transcript::TranscriptStore>();
  const auto slot = attached_slot();
  ASSERT_TRUE(set(kSession));
  const auto meeting = started.at(0);
  auto recorder = start_recorder(rt, slot, *bus, store);

  // Wraps a snapshot as the bus carries it: the person numbers, then one row of scores for each
  // person in the same order.
  auto people = [&](voices::PeopleSnapshot snapshot) {
    bus->send(transcript::People{std::make_shared<const voices::PeopleSnapshot>(std::move(snapshot))});
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Sent first, so a malformed one taken afterwards would replace it. Clamping turns 1.5 into 1.0
  // and -1.25 into -1.0, the scores expected in the body below.
  people({{1, 3}, {{1.0F, 1.5F}, {-1.25F, 1.0F}}});  // kept, its scores clamped to [-1, 1]
  people({{1, 1}, {{1.0F, 0.5F}, {0.5F, 1.0F}}});     // a person twice
  people({{0, 2}, {{1.0F, 0.5F}, {0.5F, 1.0F}}});     // person 0
  people({{1, 100}, {{1.0F, 0.5F}, {0.5F, 1.0F}}});   // person 100
  people({{1, 2}, {{1.0F, 0.5F}}});                   // a row missing
  people({{1, 2}, {{1.0F, 0.5F}, {0.5F}}});           // a short row
  people({{1, 2}, {{1.0F, nan}, {nan, 1.0F}}});       // not finite
  // An empty pointer must be passed over like the malformed snapshots, without ending the
  // recorder.
  bus->send(transcript::People{nullptr});
  bus->send(transcript::End{});
  ASSERT_TRUE(recorder.wait(5s).value);

  // The well-formed snapshot goes to the server with the meeting's records.
  const auto delta = build_meeting_delta(*meeting);
  ASSERT_TRUE(delta);
  EXPECT_NE(delta->body.find(R"("speakerSimilarity":{"persons":[1,3],"scores":[[1.0,1.0],[-1.0,1.0]]})"),
            std::string::npos)
      << delta->body;
}

TEST_F(MeetingSessionTest, SavingSwitchesAreSessionMetricsWhileTheRecorderRuns) {
  runtime::Runtime rt;
  auto bus = transcript::make_session_bus();
  test_support::MetricsCapture metrics;
  const auto slot = attached_slot();
  // No store is passed, as this test sends no turns; only the metrics recorder matters.
  auto recorder = start_recorder(rt, slot, *bus, nullptr, metrics.recorder);
  // The recorder takes the holder at its start; wait for that, bounded.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(slot->metrics->mutex);
      if (slot->metrics->recorder) break;
    }
    std::this_thread::sleep_for(2ms);
  }

  // Opens the record with saving on, which is not counted as a switch. Of the four calls only the
  // second and the last change the setting, hence two events: off, then on.
  ASSERT_TRUE(set(kSession));
  ASSERT_TRUE(set(kSession, false));
  ASSERT_TRUE(set(kSession, false));  // no change: no event
  ASSERT_TRUE(set(kSession, true));
  auto saving = metrics.events("meeting.saving");
  ASSERT_EQ(saving.size(), 2u);
  EXPECT_EQ(saving[0]["enabled"], false);
  EXPECT_EQ(saving[1]["enabled"], true);

  // Once the listening session has ended, its metrics take nothing more.
  bus->send(transcript::End{});
  ASSERT_TRUE(recorder.wait(5s).value);
  {
    std::lock_guard lock(slot->metrics->mutex);
    // The recorder task clears the holder on its way out, so that later switches find no metrics
    // to write to.
    EXPECT_FALSE(slot->metrics->recorder);
  }
  // A real change from on to off, unlike the repeated call above, so an unchanged count can only
  // come from the cleared holder.
  ASSERT_TRUE(set(kSession, false));
  EXPECT_EQ(metrics.events("meeting.saving").size(), 2u);
}

TEST_F(MeetingSessionTest, SignOutClosesEveryRecordOfTheSignIn) {
  ASSERT_TRUE(set(kSession));
  end_current_meeting(*state);
  // The first record is queued by now and the second is open, so sign-out has to close one of each
  // kind.
  ASSERT_TRUE(set(kOther));
  const auto queued = started.at(0);
  const auto open = started.at(1);
  forget_account_meetings(*state);
  EXPECT_FALSE(has_unsaved_meetings(*state));
  for (const auto& meeting : {queued, open}) {
    // Offers a turn to a closed record, as a late recorder might; it must be refused, leaving
    // turn_changes empty.
    collect_turns(*meeting, final_turn("them-1-1", "after sign-out"));
    std::lock_guard lock(meeting->mutex);
    EXPECT_TRUE(meeting->meeting_closed);
    EXPECT_TRUE(meeting->turn_changes.empty());
    EXPECT_FALSE(belongs_to_current_account(*state, *meeting));
  }
}

}  // namespace
}  // namespace olvarn::meetings
