#include "meetings/meeting_sync.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <thread>

#include "meetings/meeting_records.hpp"
#include "support/meeting_routes.hpp"
#include "support/metrics_capture.hpp"
#include "support/net_loop.hpp"
#include "support/run_task.hpp"
#include "support/stand_in_client.hpp"
#include "support/stand_in_server.hpp"

namespace olvarn::meetings {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_support::MeetingCall;
using test_support::answer;
using test_support::answer_retry_after;

constexpr const char* kAgent = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
constexpr const char* kSyncExchange = "6fa459ea-ee8a-4ca4-894e-db77e160355e";

transcript::TranscriptTurn timed_final_turn(const std::string& id, const std::string& text) {
  transcript::TranscriptTurn turn;
  turn.turnId = id;
  turn.text = text;
  turn.isFinal = true;
  turn.startMs = 10;
  turn.endMs = 20;
  return turn;
}

// Waits, bounded, until the record holds no pending turn, card or message.
bool wait_drained(MeetingRecord& meeting) {
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(meeting.mutex);
      if (meeting.turn_changes.empty() && meeting.vyr_changes.empty() && meeting.message_changes.empty()) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class MeetingSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = server.start();
    ASSERT_TRUE(started) << started.error();
    http::ClientOptions options;
    options.connect_limit = 5s;
    auto made = test_support::client_for(server, options);
    ASSERT_TRUE(made) << made.error();
    client.emplace(*made);
    state = std::make_shared<MeetingsState>(*made);
  }

  // A record of the current sign-in that tells `statuses` its save status.
  MeetingHandle make_meeting() {
    auto meeting = open_meeting(*state);
    meeting->session_id = "6fa459ea-ee8a-4ca4-894e-db77e160355f";
    meeting->agent_id = kAgent;
    meeting->started_at_ms = 1'700'000'000'000;
    meeting->status_sink = [this](bool saving, std::optional<SaveTrouble> trouble) {
      std::lock_guard lock(mutex);
      statuses.push_back(serialize_meeting_status({saving, trouble}));
    };
    meeting->loss_sink = [this](std::size_t dropped) {
      std::lock_guard lock(mutex);
      losses.push_back(dropped);
    };
    return meeting;
  }

  std::vector<std::size_t> seen_losses() {
    std::lock_guard lock(mutex);
    return losses;
  }

  SyncContext context() {
    SyncContext sync{*client, [this]() -> std::optional<server_stream::ServerAuth> {
                       std::lock_guard lock(mutex);
                       if (!token) return std::nullopt;
                       return server_stream::ServerAuth{server.base_url(), *token, std::nullopt};
                     },
                     state, &runtime::system_clock(), SyncPauses{40ms, 160ms, 10ms}};
    return sync;
  }

  // The sync task, ending with true.
  static boost::asio::awaitable<bool> sync_to_end(MeetingHandle meeting, SyncContext sync) {
    co_await meeting_sync_task(std::move(meeting), std::move(sync));
    co_return true;
  }

  test_support::StartedTask<bool> start(MeetingHandle meeting) {
    return test_support::start_task(rt, sync_to_end(std::move(meeting), context()));
  }

  std::vector<std::string> seen_statuses() {
    std::lock_guard lock(mutex);
    return statuses;
  }

  test_support::StandInServer server;
  test_support::MeetingRoutes routes{server};
  runtime::Runtime rt;
  std::optional<http::Client> client;
  std::shared_ptr<MeetingsState> state;
  std::mutex mutex;
  std::optional<std::string> token = "token-a";
  std::vector<std::string> statuses;
  std::vector<std::size_t> losses;
};

TEST_F(MeetingSyncTest, SessionChangesReachTheServerInIncrementsAndTheMeetingIsEnded) {
  auto meeting = make_meeting();
  collect_turns(*meeting, timed_final_turn("them-1-1", "First words"));
  record_similarity(*meeting, SpeakerSimilarity{{1, 2}, {{1.0F, 0.25F}, {0.25F, 1.0F}}});
  {
    std::lock_guard lock(meeting->mutex);
    ++meeting->change_seq;
    meeting->vyr_changes["vyr-1"] = {MeetingVyr{"vyr-1", "done", "auto", "fact", "Q?", "A.", {"them-1-1"}, 20, 5},
                                     meeting->change_seq};
  }
  test_support::MetricsCapture metrics;
  meeting->metrics = std::make_shared<MeetingMetrics>();
  meeting->metrics->recorder = metrics.recorder;
  const auto begun = std::chrono::steady_clock::now();
  auto task = start(meeting);
  ASSERT_TRUE(routes.wait_for(MeetingCall::Records, 1, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 40ms) << "the first upload waits one pause";

  // A second increment carries only what changed since the first.
  collect_turns(*meeting, timed_final_turn("you-1-1", "Reply"));
  record_exchange(*meeting, kAgent, ChatExchange{kSyncExchange, "Why?", {{"First words", "them"}}, 1, "Because.", ExchangeStatus::Done, 9});
  ASSERT_TRUE(routes.wait_for(MeetingCall::Records, 2, 5s));
  // Handed over once nothing is in flight (a hand-over during a batch sends it again).
  ASSERT_TRUE(wait_drained(*meeting));
  meeting->finish_deadline.set(std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(task.wait(5s).value);
  {
    std::lock_guard lock(meeting->mutex);
    EXPECT_TRUE(meeting->turn_changes.empty() && meeting->message_changes.empty());
  }

  const auto creates = routes.requests(MeetingCall::Create);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(Json::parse(creates[0].body), (Json{{"startedAt", 1'700'000'000'000}, {"agentId", kAgent}}));
  EXPECT_EQ(creates[0].authorization, "Bearer token-a");
  // Later increments carry only what changed after the first, each entry once.
  const auto records = routes.requests(MeetingCall::Records);
  ASSERT_GE(records.size(), 2u);
  const Json first = Json::parse(records[0].body);
  EXPECT_EQ(first["turns"][0]["text"], "First words");
  EXPECT_EQ(first["vyrs"][0]["question"], "Q?");
  EXPECT_EQ(first["speakerSimilarity"]["persons"], Json::array({1, 2}));
  std::vector<std::string> later_turns;
  Json later_messages = Json::array();
  for (std::size_t i = 1; i < records.size(); ++i) {
    const Json body = Json::parse(records[i].body);
    for (const auto& turn : body["turns"]) later_turns.push_back(turn["turnId"]);
    for (const auto& message : body["messages"]) later_messages.push_back(message);
    EXPECT_TRUE(body["vyrs"].empty());
    EXPECT_FALSE(body.contains("speakerSimilarity"));
    EXPECT_EQ(records[i].meeting_id, records[0].meeting_id);
  }
  EXPECT_EQ(later_turns, std::vector<std::string>{"you-1-1"});
  ASSERT_EQ(later_messages.size(), 1u);
  EXPECT_EQ(later_messages[0]["quotes"][0], (Json{{"speaker", "them"}, {"text", "First words"}}));
  const auto ends = routes.requests(MeetingCall::End);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].meeting_id, records[0].meeting_id);
  EXPECT_TRUE(meeting->uploaded.get());
  // Every batch sent is one "meeting.sync" event of the session's metrics, with its counts.
  const auto synced = metrics.events("meeting.sync");
  ASSERT_EQ(synced.size(), records.size());
  EXPECT_EQ(synced[0]["status"], "ok");
  EXPECT_EQ(synced[0]["turns"], 1);
  EXPECT_EQ(synced[0]["vyrs"], 1);
  EXPECT_EQ(synced[0]["removed_turns"], 0);
  EXPECT_EQ(synced[0]["removed_vyrs"], 0);
  EXPECT_EQ(synced[0]["messages"], 0);
  EXPECT_GT(synced[0]["bytes"].get<std::int64_t>(), 0);
  EXPECT_TRUE(synced[0]["ms"].is_number_integer());
}

TEST_F(MeetingSyncTest, FailuresRetryWithGrowingPausesAndTheStatusFollows) {
  routes.script(MeetingCall::Records, {answer(500), answer(503), answer(500)});
  auto meeting = make_meeting();
  collect_turns(*meeting, timed_final_turn("them-1-1", "Kept until delivered"));
  auto task = start(meeting);
  ASSERT_TRUE(routes.wait_for(MeetingCall::Records, 4, 5s));
  std::this_thread::sleep_for(20ms);
  meeting->finish_deadline.set(std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(task.wait(5s).value);

  const auto bodies = routes.bodies(MeetingCall::Records);
  ASSERT_GE(bodies.size(), 4u);
  for (const auto& body : bodies) EXPECT_EQ(Json::parse(body)["turns"][0]["text"], "Kept until delivered");
  // Retrying once, then cleared by the first drained step.
  EXPECT_EQ(seen_statuses(), (std::vector<std::string>{R"({"saving":true,"trouble":"retrying"})",
                                                       R"({"saving":true,"trouble":null})"}));
}

TEST_F(MeetingSyncTest, RateLimitsOnCreateRecordsAndEndAreRetriedAndNothingIsLost) {
  routes.script(MeetingCall::Create, {answer(429, R"({"reason":"slow-down","message":"Too many requests"})")});
  routes.script(MeetingCall::Records, {answer(429), answer(429, R"({"reason":"slow-down"})")});
  routes.script(MeetingCall::End, {answer(429)});
  auto meeting = make_meeting();
  collect_turns(*meeting, timed_final_turn("them-1-1", "Kept until delivered"));
  auto task = start(meeting);
  ASSERT_TRUE(routes.wait_for(MeetingCall::Records, 3, 5s));
  ASSERT_TRUE(wait_drained(*meeting));
  meeting->finish_deadline.set(std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(task.wait(5s).value);

  // The meeting was made once its create went through, and every batch carried the turn.
  const auto creates = routes.requests(MeetingCall::Create);
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].status, 429);
  EXPECT_EQ(creates[1].body, creates[0].body);
  const auto records = routes.requests(MeetingCall::Records);
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[2].status, 200);
  for (const auto& body : routes.bodies(MeetingCall::Records)) {
    EXPECT_EQ(Json::parse(body)["turns"][0]["text"], "Kept until delivered");
  }
  const auto ends = routes.requests(MeetingCall::End);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[1].status, 200);
  EXPECT_TRUE(meeting->uploaded.get());
  // The page was told of the retries and, at the end, that none is left; never that it was given up.
  const auto seen = seen_statuses();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), R"({"saving":true,"trouble":"retrying"})");
  EXPECT_EQ(Json::parse(seen.back())["trouble"], nullptr);
  for (const auto& status : seen) {
    const Json trouble = Json::parse(status)["trouble"];
    EXPECT_TRUE(trouble.is_null() || trouble == "retrying") << status;
  }
}

TEST_F(MeetingSyncTest, RefusedBatchIsDroppedAndTheNextGoesOutAtOnce) {
  for (const int status : {400, 413}) {
    SCOPED_TRACE(status);
    routes.script(MeetingCall::Records, {answer(status)});
    const auto before = routes.requests(MeetingCall::Records).size();
    auto meeting = make_meeting();
    for (int i = 0; i < 520; ++i) collect_turns(*meeting, timed_final_turn("them-1-" + std::to_string(1000 + i), "t"));
    auto task = start(meeting);
    ASSERT_TRUE(routes.wait_for(MeetingCall::Records, before + 2, 5s));
    ASSERT_TRUE(wait_drained(*meeting));
    meeting->finish_deadline.set(std::chrono::steady_clock::now() + 2s);
    ASSERT_TRUE(task.wait(5s).value);
    const auto records = routes.requests(MeetingCall::Records);
    ASSERT_EQ(records.size(), before + 2);
    EXPECT_EQ(records[before].status, status);
    EXPECT_EQ(Json::parse(records[before].body)["turns"].size(), 500u);
    EXPECT_EQ(Json::parse(records[before + 1].body)["turns"].size(), 20u);
    std::lock_guard lock(meeting->mutex);
    EXPECT_TRUE(meeting->turn_changes.empty());
  }
}

TEST_F(MeetingSyncTest, FullAndGoneGiveTheMeetingUp) {
  struct Case {
    int status;
    std::string body;
    std::string shown;
    std::size_t ends;
  } cases[] = {
      {409, R"({"reason":"meeting-full"})", R"({"saving":false,"trouble":"full"})", 1},
      {404, "{}", R"({"saving":false,"trouble":"gone"})", 0},
      {409, R"({"reason":"other"})", R"({"saving":false,"trouble":"gone"})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    {
      std::lock_guard lock(mutex);
      statuses.clear();
    }
    routes.script(MeetingCall::Records, {answer(c.status, c.body)});
    const auto ends_before = routes.requests(MeetingCall::End).size();
    const auto records_before = routes.requests(MeetingCall::Records).size();
    auto meeting = make_meeting();
    collect_turns(*meeting, timed_final_turn("them-1-1", "x"));
    auto task = start(meeting);
    ASSERT_TRUE(routes.wait_for(MeetingCall::Records, records_before + 1, 5s));
    std::this_thread::sleep_for(30ms);
    collect_turns(*meeting, timed_final_turn("them-1-2", "not recorded any more"));
    meeting->finish_deadline.set(std::chrono::steady_clock::now() + 2s);
    ASSERT_TRUE(task.wait(5s).value);
    EXPECT_EQ(seen_statuses(), std::vector<std::string>{c.shown});
    EXPECT_EQ(routes.requests(MeetingCall::End).size() - ends_before, c.ends);
    EXPECT_EQ(routes.requests(MeetingCall::Records).size(), records_before + 1);
  }
}

TEST_F(MeetingSyncTest, FinalPhaseEndsAtItsDeadline) {
  routes.script(MeetingCall::Records, {answer(200, "{}", 3000ms)});
  EXPECT_TRUE(seen_losses().empty());
  auto meeting = make_meeting();
  collect_turns(*meeting, timed_final_turn("them-1-1", "slow"));
  meeting->finish_deadline.set(std::chrono::steady_clock::now() + 300ms);
  test_support::MetricsCapture metrics;
  meeting->metrics = std::make_shared<MeetingMetrics>();
  meeting->metrics->recorder = metrics.recorder;
  const auto begun = std::chrono::steady_clock::now();
  auto task = start(meeting);
  ASSERT_TRUE(task.wait(5s).value);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1500ms);
  EXPECT_TRUE(routes.requests(MeetingCall::End).empty()) << "an incomplete upload is not ended";
  EXPECT_TRUE(meeting->uploaded.get());
  // The record is given up with its turn unsent, and the pages are told.
  EXPECT_EQ(seen_losses(), std::vector<std::size_t>{1});
}

TEST_F(MeetingSyncTest, NothingIsSentAfterTheSignInMovedOn) {
  auto meeting = make_meeting();
  collect_turns(*meeting, timed_final_turn("them-1-1", "first account"));
  routes.script(MeetingCall::Create, {answer(200, "", 100ms)});
  auto task = start(meeting);
  ASSERT_TRUE(routes.wait_for(MeetingCall::Create, 1, 5s));
  // Sign-out while the create is in flight, then a quick sign-in to another account.
  forget_account_meetings(*state);
  {
    std::lock_guard lock(mutex);
    token = "token-b";
  }
  collect_turns(*meeting, timed_final_turn("them-1-2", "still arriving"));
  std::this_thread::sleep_for(300ms);
  meeting->finish_deadline.set(std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(task.wait(5s).value);
  for (const auto call : {MeetingCall::Create, MeetingCall::Records, MeetingCall::End}) {
    for (const auto& r : routes.requests(call)) EXPECT_EQ(r.authorization, "Bearer token-a");
  }
  EXPECT_TRUE(routes.requests(MeetingCall::Records).empty());
}

}  // namespace
}  // namespace olvarn::meetings

namespace olvarn::meetings {
namespace {

boost::asio::awaitable<bool> exit_flush(std::shared_ptr<MeetingsState> state) {
  co_await finish_meetings(std::move(state), runtime::system_clock());
  co_return true;
}

boost::asio::awaitable<bool> sign_out_flush(std::shared_ptr<MeetingsState> state, runtime::Clock::duration limit,
                                            runtime::Clock::duration end_grace = 0s) {
  co_await finish_for_sign_out(std::move(state), runtime::system_clock(), limit, end_grace);
  co_return true;
}

TEST_F(MeetingSyncTest, ExitWaitsForTheFinalPhaseWithinItsBound) {
  struct Case {
    std::chrono::milliseconds records_delay;
    std::size_t ends;
    std::chrono::milliseconds at_most;
  } cases[] = {{100ms, 1, 2500ms}, {20'000ms, 0, 7000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.records_delay.count());
    routes.script(MeetingCall::Records, {answer(200, "{}", c.records_delay)});
    const auto ends_before = routes.requests(MeetingCall::End).size();
    auto meeting = make_meeting();
    collect_turns(*meeting, timed_final_turn("them-1-1", "last words"));
    auto task = start(meeting);
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(test_support::run_task(rt, exit_flush(state), 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, c.at_most);
    EXPECT_EQ(routes.requests(MeetingCall::End).size() - ends_before, c.ends);
    ASSERT_TRUE(task.wait(5s).value);
    EXPECT_FALSE(has_unsaved_meetings(*state));
  }
}

TEST_F(MeetingSyncTest, ExitBringsTheFinalPhaseOfARecordHandedOverEarlierWithinItsBound) {
  // The window closed while the server hangs: the record was handed over with 15 s to go.
  routes.script(MeetingCall::Records, {answer(200, "{}", 20'000ms)});
  auto meeting = make_meeting();
  collect_turns(*meeting, timed_final_turn("them-1-1", "said before the close"));
  auto task = start(meeting);
  end_current_meeting(*state);
  ASSERT_TRUE(routes.wait_for(MeetingCall::Create, 1, 5s));
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(test_support::run_task(rt, exit_flush(state), 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 7000ms);
  // Its final phase ended within the exit's bound and reported, before the program would end.
  EXPECT_TRUE(meeting->uploaded.get());
  EXPECT_FALSE(has_unsaved_meetings(*state));
  ASSERT_TRUE(task.wait(5s).value);
}

TEST_F(MeetingSyncTest, SignOutFinishesRecordsHandedOverEarlierBeforeItReturns) {
  // A record of an ended session is still finishing while another one is open.
  routes.script(MeetingCall::Records, {answer(200, "{}", 300ms)});
  auto earlier = make_meeting();
  collect_turns(*earlier, timed_final_turn("them-1-1", "earlier session"));
  auto earlier_task = start(earlier);
  end_current_meeting(*state);
  auto open = make_meeting();
  collect_turns(*open, timed_final_turn("them-1-1", "open session"));
  auto open_task = start(open);

  ASSERT_TRUE(test_support::run_task(rt, sign_out_flush(state, 3s), 10s));
  // Both are done before the caller may delete the token; nothing is left to send afterwards.
  EXPECT_TRUE(earlier->uploaded.get());
  EXPECT_TRUE(open->uploaded.get());
  EXPECT_EQ(routes.requests(MeetingCall::End).size(), 2u);
  forget_account_meetings(*state);
  {
    std::lock_guard lock(mutex);
    token = "token-b";
  }
  ASSERT_TRUE(earlier_task.wait(5s).value);
  ASSERT_TRUE(open_task.wait(5s).value);
  for (const auto call : {MeetingCall::Create, MeetingCall::Records, MeetingCall::End}) {
    for (const auto& r : routes.requests(call)) EXPECT_EQ(r.authorization, "Bearer token-a");
  }
}

TEST_F(MeetingSyncTest, ARecordFinishedAtASignOutTheServerRefusedIsNotQueuedAgainAtExit) {
  auto meeting = make_meeting();
  collect_turns(*meeting, timed_final_turn("them-1-1", "before the sign-out"));
  auto task = start(meeting);
  ASSERT_TRUE(test_support::run_task(rt, sign_out_flush(state, 3s), 10s));
  ASSERT_TRUE(task.wait(5s).value);
  // The server refused the sign-out, so no local sign-out followed: the record is still the
  // session's, but there is nothing left of it to save.
  EXPECT_FALSE(has_unsaved_meetings(*state));
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(test_support::run_task(rt, exit_flush(state), 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s) << "the exit waited for a record that was done";
  EXPECT_FALSE(is_pending(*state, meeting));
  EXPECT_EQ(routes.requests(MeetingCall::End).size(), 1u);
}

TEST_F(MeetingSyncTest, ASignOutOnASlowServerEndsTheMeetingBeforeItReturns) {
  // Every change is out long before the bound, but the end's reply comes after it.
  routes.script(MeetingCall::End, {answer(200, "{}", 1000ms)});
  auto meeting = make_meeting();
  collect_turns(*meeting, timed_final_turn("them-1-1", "before the sign-out"));
  auto task = start(meeting);
  ASSERT_TRUE(routes.wait_for(MeetingCall::Records, 1, 5s));
  ASSERT_TRUE(test_support::run_task(rt, sign_out_flush(state, 1s, 2s), 10s));
  // The server's meeting is ended by the time the sign-out may revoke the token.
  const auto ends = routes.requests(MeetingCall::End);
  ASSERT_EQ(ends.size(), 1u);
  const Json kept = Json::parse(routes.stored(ends[0].meeting_id), nullptr, false);
  ASSERT_TRUE(kept.is_object());
  EXPECT_EQ(kept.value("status", ""), "ended");
  ASSERT_TRUE(task.wait(5s).value);
  EXPECT_TRUE(seen_losses().empty());
}

// A sign-out that finds the server failing, until the record's syncs have failed this often.
class SignOutWhileTheServerFails : public MeetingSyncTest {
 protected:
  void SetUp() override {
    MeetingSyncTest::SetUp();
    // Past the final phase's second, and a few more for the record that takes over.
    routes.script(MeetingCall::Records, std::vector<test_support::MeetingScript>(24, answer_retry_after(503, "1")));
    state->starter.start_sync = [this](MeetingHandle next) { resumed.push_back(start(std::move(next))); };
    record = make_meeting();
    collect_turns(*record, timed_final_turn("them-1-1", "said before the sign-out"));
    task.emplace(start(record));
    ASSERT_TRUE(routes.wait_for(MeetingCall::Records, 1, 5s));
    ASSERT_TRUE(test_support::run_task(rt, sign_out_flush(state, 1s, 1s), 10s));
    ASSERT_TRUE(task->wait(5s).value);
  }

  MeetingHandle record;
  std::optional<test_support::StartedTask<bool>> task;
  std::vector<test_support::StartedTask<bool>> resumed;
};

TEST_F(SignOutWhileTheServerFails, ARefusedSignOutLeavesTheRecordAsItWas) {
  // Nothing is given up while the server decides on the sign-out.
  EXPECT_TRUE(seen_losses().empty());
  // Refused: saving goes on with the turn the finishing could not deliver, in the same meeting on
  // the server, which gets it once it answers again.
  const auto status = resume_after_refused_sign_out(*state);
  EXPECT_TRUE(status.saving);
  ASSERT_EQ(resumed.size(), 1u);
  bool delivered = false;
  for (int i = 0; i < 1000 && !delivered; ++i) {
    for (const auto& r : routes.requests(MeetingCall::Records)) {
      if (r.status == 200 && r.body.find("said before the sign-out") != std::string::npos) delivered = true;
    }
    if (!delivered) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(delivered) << "the turn said before the refused sign-out never reached the server";
  EXPECT_EQ(routes.requests(MeetingCall::Create).size(), 1u);
  std::set<std::string> meetings_written;
  for (const auto& r : routes.requests(MeetingCall::Records)) meetings_written.insert(r.meeting_id);
  EXPECT_EQ(meetings_written.size(), 1u);
  forget_account_meetings(*state);
  for (auto& next : resumed) ASSERT_TRUE(next.wait(5s).value);
}

TEST_F(SignOutWhileTheServerFails, AConfirmedSignOutCountsWhatTheFinishedRecordCouldNotDeliver) {
  EXPECT_EQ(forget_account_meetings(*state), 1u) << "the turn is dropped without a word to the user";
  EXPECT_TRUE(seen_losses().empty()) << "the sign-out tells it once, not the sync too";
  EXPECT_FALSE(has_unsaved_meetings(*state));
}

TEST_F(MeetingSyncTest, RecordsDroppedAtALocalSignOutEndTheirSyncAndKeepNothing) {
  // The server is failing, so the turn is still unsent when it reports the session gone.
  routes.script(MeetingCall::Create, {answer(500), answer(500), answer(500), answer(500)});
  auto open = make_meeting();
  collect_turns(*open, timed_final_turn("them-1-1", "unsent"));
  auto open_task = start(open);
  ASSERT_TRUE(routes.wait_for(MeetingCall::Create, 1, 5s));
  EXPECT_EQ(forget_account_meetings(*state), 1u) << "the dropped turn is counted";
  ASSERT_TRUE(open_task.wait(5s).value) << "the dropped record's sync task lives on";
  EXPECT_TRUE(open->uploaded.get());
  {
    std::lock_guard lock(open->mutex);
    EXPECT_TRUE(open->turn_changes.empty());
  }
  {
    std::lock_guard lock(open->known_mutex);
    EXPECT_TRUE(open->known_turn_ids.empty());
  }
  EXPECT_TRUE(routes.requests(MeetingCall::Records).empty());
  EXPECT_TRUE(routes.requests(MeetingCall::End).empty());
  EXPECT_FALSE(has_unsaved_meetings(*state));
}

// The sync in virtual time on one loop, with the real pauses (10 s, doubling to 60 s; 1 s in the
// final phase), against the same stand-in server: each wait is read from the loop's clock.
class MeetingSyncRetryAfter : public MeetingSyncTest {
 protected:
  using Loop = asr::testing::NetLoop;

  SyncContext virtual_context(Loop& loop) {
    SyncContext sync = context();
    sync.clock = &loop.clock;
    sync.pauses = SyncPauses{};
    return sync;
  }
  // How long from now until the loop's next timer; none when nothing sleeps.
  static std::optional<runtime::Clock::duration> next_wait(Loop& loop) {
    const auto next = loop.clock.next_deadline();
    if (!next) return std::nullopt;
    return *next - loop.clock.now();
  }
  // Runs the loop until `count` requests of `call` reached the server and the task sleeps again.
  bool answered(Loop& loop, MeetingCall call, std::size_t count, std::size_t sleepers = 1) {
    return loop.until([&] { return routes.requests(call).size() == count && loop.clock.sleepers() == sleepers; });
  }
};

TEST_F(MeetingSyncRetryAfter, TheServersRetryAfterLengthensThePauseUpToTheLongest) {
  struct Case {
    const char* retry_after;  // of the first records reply, a 429
    runtime::Clock::duration wait;
  };
  const Case cases[] = {
      {"90", 60s},  // asked beyond the longest pause: the longest
      {"30", 30s},  // longer than the first pause after a failure (20 s)
      {"5", 20s},   // shorter: the pause stays
      {"Wed, 21 Oct 2026 07:28:00 GMT", 20s},  // the date form says nothing in seconds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry_after);
    Loop loop;
    // After the slow-down, a plain server error follows its own schedule again (40 s).
    routes.script(MeetingCall::Records, {answer_retry_after(429, c.retry_after), answer(500)});
    auto meeting = make_meeting();
    collect_turns(*meeting, timed_final_turn("them-1-1", "Kept until delivered"));
    bool done = false;
    loop.spawn(meeting_sync_task(meeting, virtual_context(loop)), &done);
    loop.settle();
    EXPECT_EQ(next_wait(loop), 10s) << "the first upload waits the base pause";
    const std::size_t before = routes.requests(MeetingCall::Records).size();
    loop.advance(10s);
    ASSERT_TRUE(answered(loop, MeetingCall::Records, before + 1));
    EXPECT_EQ(next_wait(loop), c.wait);
    loop.advance(c.wait);
    ASSERT_TRUE(answered(loop, MeetingCall::Records, before + 2));
    EXPECT_EQ(next_wait(loop), 40s);
    loop.advance(40s);
    ASSERT_TRUE(answered(loop, MeetingCall::Records, before + 3));
    EXPECT_EQ(next_wait(loop), 10s) << "delivered: the base pause again";
    meeting->finish_deadline.set(loop.clock.now() + 5s);
    ASSERT_TRUE(loop.until([&] { return done; }));
    EXPECT_TRUE(loop.failures.empty());
    const auto sent = routes.bodies(MeetingCall::Records);
    ASSERT_EQ(sent.size(), before + 3);
    EXPECT_EQ(Json::parse(sent.back())["turns"][0]["text"], "Kept until delivered");
  }
}

TEST_F(MeetingSyncRetryAfter, TheFinalPhaseWaitsWhatTheServerAskedWithinItsDeadline) {
  Loop loop;
  // The end request is asked to come back in 3 s, then in 90 s, which lies past the deadline.
  routes.script(MeetingCall::End, {answer_retry_after(429, "3"), answer_retry_after(503, "90")});
  auto meeting = make_meeting();
  collect_turns(*meeting, timed_final_turn("them-1-1", "Ends late"));
  bool done = false;
  loop.spawn(meeting_sync_task(meeting, virtual_context(loop)), &done);
  loop.settle();
  meeting->finish_deadline.set(loop.clock.now() + 30s);
  // The deadline's own timer and the pause before the end request's next attempt.
  ASSERT_TRUE(answered(loop, MeetingCall::End, 1, 2));
  EXPECT_EQ(next_wait(loop), 3s) << "not the final retry pause of 1 s";
  loop.advance(3s);
  ASSERT_TRUE(answered(loop, MeetingCall::End, 2, 2));
  // 60 s at most, which the deadline cuts short: no third attempt, and the end reads "timeout".
  EXPECT_EQ(next_wait(loop), 27s);
  loop.advance(27s);
  ASSERT_TRUE(loop.until([&] { return done; }));
  EXPECT_EQ(routes.requests(MeetingCall::End).size(), 2u);
  EXPECT_TRUE(meeting->uploaded.get());
}

}  // namespace
}  // namespace olvarn::meetings
