// The card task on a real session bus, with requests going to the stand-in server: a question of
// the other side becomes a card that streams its answer; Answer presses, the stop hand-over.
#include "vyrs/vyr_task.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "metrics/recorder.hpp"
#include "support/recording_app.hpp"
#include "support/run_task.hpp"
#include "support/stand_in_client.hpp"
#include "support/stand_in_server.hpp"
#include "support/vyr_routes.hpp"
#include "vyrs/orchestrator_support.hpp"

namespace olvarn::vyrs {
namespace {

using namespace std::chrono_literals;
using test_support::sse_event;
using test_support::VyrReply;

// The four counts all differ, so a total booked under the wrong heading shows up in the test.
constexpr const char* kTaskUsage =
    R"({"detect_input_tokens":11,"detect_output_tokens":3,"answer_input_tokens":200,"answer_output_tokens":20})";

// The first card of the running loop's listing, as JSON.
asio::awaitable<std::string> first_listed_card(std::shared_ptr<VyrsShared> cards) {
  // The caller must make sure that a loop is running, since running is used unchecked. The pointer
  // is taken by value so that the coroutine keeps the shared state alive while it is suspended.
  auto channel = runtime::make_oneshot<ListedVyrs>();
  {
    // The lock covers only the push and is released before the await, so the coroutine never
    // suspends while holding the mutex.
    std::lock_guard lock(cards->mutex);
    cards->running->commands.push(ListVyrsCommand{std::move(channel.sender)});
  }
  auto got = co_await channel.receiver.get();
  std::string out;
  // With no reply or no cards the result stays an empty string.
  if (got && !got->cards.empty()) serialize_vyr(got->cards.front(), out);
  co_return out;
}

// With no hold the stream closes with a "done" event that carries the usage. With a hold it stays
// open and sends no "done", so the card remains unfinished until the client hangs up or the time
// is over.
VyrReply answer_reply(std::chrono::milliseconds hold = 0ms) {
  VyrReply reply;
  reply.pieces = {sse_event("detected", R"({"question":"What does the team plan cost?","kind":"pricing",)"
                                        R"("turn_ids":["them-1-1"],"detection":"ok"})"),
                  sse_event("delta", R"({"text":"Forty dollars "})"), sse_event("delta", R"({"text":"a seat."})")};
  if (hold.count() > 0) {
    reply.hold_open = hold;
    reply.hold_until_hang_up = true;
  } else {
    reply.pieces.push_back(sse_event("done", std::string(R"({"timing":{"total_ms":900.5},"usage":)") + kTaskUsage + "}"));
  }
  // The pause spreads the events out, so the client reads them as a stream and not as one block.
  reply.pause_between = 20ms;
  return reply;
}

class VyrTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
    // without a server or client.
    ASSERT_TRUE(server.start());
    auto client = test_support::client_for(server);
    ASSERT_TRUE(client);
    client_.emplace(std::move(*client));
    recorder = metrics::new_metrics_recorder(std::nullopt, std::chrono::system_clock::now());
  }

  // Starts the task as the session's consumer spawner does, with the stand-in as the server;
  // `before_spawn` runs once the task's bus receiver exists and before the task first runs.
  LoopStart start(DetectionMode mode, const std::function<void()>& before_spawn = {}) {
    // The loop is installed first because the task is built from its command channel, stop signal
    // and generation. The transport and sink get plain pointers to rt and app, so the fixture must
    // outlive the task.
    auto loop = install_vyr_loop(*shared, recorder);
    VyrTaskStart begin{
        VyrTransport{std::make_shared<AgentCell>(), *client_,
                     [origin = server.base_url()]() -> tl::expected<server_stream::ServerAuth, std::string> {
                       return server_stream::ServerAuth{origin, "token", std::nullopt};
                     },
                     VyrTransportConfig{}, &rt},
        VyrSink{&app, nullptr, nullptr},
        recorder,
        store,
        bus.subscribe(),
        VyrConfig{},
        loop.commands,
        loop.stop,
        shared,
        loop.generation,
        mode};
    // The subscription above already exists, so whatever is sent here waits in the bus for a task
    // that is not reading yet.
    if (before_spawn) before_spawn();
    task = rt.spawn(vyr_task(std::move(begin)), "vyr-task");
    return loop;
  }

  // The "vyr:vyr" payloads so far, parsed.
  std::vector<nlohmann::json> cards() {
    // The task emits from the runtime's threads while the test reads, so the recorded texts are
    // only touched under the app's lock.
    std::lock_guard lock(app.mutex);
    std::vector<nlohmann::json> out;
    for (const auto& [event, text] : app.texts)
      if (event == "vyr:vyr") out.push_back(nlohmann::json::parse(text));
    return out;
  }
  // Waits up to 10 s until a card payload satisfies `done`.
  template <class F>
  bool wait_for_card(F done) {
    // 400 rounds of 25 ms make the 10 s. Each round looks through every payload so far, so a state
    // the card has already left still counts.
    for (int i = 0; i < 400; ++i) {
      for (const auto& card : cards())
        if (done(card)) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  bool wait_for_end() {
    for (int i = 0; i < 400 && !task.is_finished(); ++i) std::this_thread::sleep_for(25ms);
    // Asking again after the loop also catches a task that finished during the last sleep.
    return task.is_finished();
  }

  // Declaration order matters: app is built from rt, so rt must come first. Destruction runs in
  // reverse, which lets go of the task handle first and of the runtime last.
  runtime::Runtime rt;
  test_support::RecordingApp app{rt};
  test_support::StandInServer server;
  std::optional<http::Client> client_;
  std::shared_ptr<metrics::MetricsRecorder> recorder;
  std::shared_ptr<transcript::TranscriptStore> store = std::make_shared<transcript::TranscriptStore>();
  // The lag test relies on this capacity for its count of skipped events.
  transcript::SessionBus bus{1024};
  std::shared_ptr<VyrsShared> shared = std::make_shared<VyrsShared>();
  runtime::TaskHandle task;
};

TEST_F(VyrTaskTest, QuestionBecomesAnAnsweredCard) {
  test_support::serve_vyrs(server, answer_reply());
  auto loop = start(DetectionMode::Auto);
  transcript::TurnClosed closed;
  closed.turn = test::make_turn("them-1-1", 0, 50, "What does the team plan cost?");
  bus.send(closed);
  ASSERT_TRUE(wait_for_card([](const nlohmann::json& c) { return c["status"] == "done"; }));

  const auto emitted = cards();
  // Starting at 0 means the first payload must already have a revision of at least 1. After that
  // each must be strictly higher, so a repeated revision fails too.
  std::uint64_t last_revision = 0;
  for (const auto& card : emitted) {
    EXPECT_GT(card["revision"].get<std::uint64_t>(), last_revision);
    last_revision = card["revision"].get<std::uint64_t>();
    EXPECT_EQ(card["vyrId"], "vyr-1-1");
  }
  EXPECT_EQ(emitted.front()["status"], "answering");
  // The two deltas are joined as they came: "Forty dollars " brings its own trailing space.
  EXPECT_EQ(emitted.back()["answer"], "Forty dollars a seat.");
  EXPECT_EQ(emitted.back()["question"], "What does the team plan cost?");
  const auto seen = server.requests();
  // One request does both the detection and the answer, as its action says.
  ASSERT_EQ(seen.size(), 1u);
  const auto body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(body["triggerTurnId"], "them-1-1");
  EXPECT_EQ(body["action"], "detect-and-answer");
  // The numbers are copied out inside the callback, so nothing refers to the recorder's stats
  // afterwards. 11 and 20 come from the usage in the "done" event, and 1 is the finished card.
  const auto totals = recorder->with_stats([](metrics::RecorderStats& s) {
    return std::array<std::uint64_t, 3>{s.vyr_detect_input_tokens, s.vyr_answer_output_tokens, s.vyr_done};
  });
  EXPECT_EQ(totals, (std::array<std::uint64_t, 3>{11, 20, 1}));

  // The listing while the task runs, then the hand-over at the stop.
  const auto listed = nlohmann::json::parse(test_support::run_task(rt, first_listed_card(shared)).value_or("{}"));
  EXPECT_EQ(listed["status"], "done");
  // A command pushed right before the stop must not keep the task from ending.
  loop.commands.push(RefreshUsageLimitsCommand{});
  {
    std::lock_guard lock(shared->mutex);
    shared->running->stop.set(true);
  }
  ASSERT_TRUE(wait_for_end());
  std::lock_guard lock(shared->mutex);
  // The shared state is read only after the task has ended, because the end clears running and
  // leaves the finished cards in shared->cards.
  EXPECT_FALSE(shared->running);
  ASSERT_EQ(shared->cards.size(), 1u);
  EXPECT_EQ(shared->cards[0].status, VyrCardStatus::Done);
}

TEST_F(VyrTaskTest, StopWhileAnsweringAndAnswerPresses) {
  // The reply sends its whole text but no "done", so the stop meets a card that is still
  // answering.
  test_support::serve_vyrs(server, answer_reply(10s));
  auto loop = start(DetectionMode::Auto);
  // Without a turn of the other side an Answer press is refused; reply ids start at 1.
  auto early = runtime::make_oneshot<AnswerResult>();
  // This press has to come before the question below, since that turn would give it something to
  // answer.
  loop.commands.push(RequestAnswerCommand{std::nullopt, std::move(early.sender)});
  auto refused = test_support::run_task(rt, early.receiver.get());
  // Two layers are checked before the value: that the wait produced a result, and that the channel
  // delivered one. Only then does a false value mean a refusal.
  ASSERT_TRUE(refused && *refused);
  EXPECT_FALSE(refused->value());

  transcript::TurnClosed closed;
  closed.turn = test::make_turn("them-1-1", 0, 50, "What does the team plan cost?");
  bus.send(closed);
  // The wait is for the full text, not for a status, because this reply never reaches "done".
  ASSERT_TRUE(wait_for_card([](const nlohmann::json& c) { return c["answer"] == "Forty dollars a seat."; }));
  {
    std::lock_guard lock(shared->mutex);
    shared->running->stop.set(true);
  }
  ASSERT_TRUE(wait_for_end());
  EXPECT_TRUE(wait_for_card([](const nlohmann::json& c) {
    return c["status"] == "cancelled" && c["cancelReason"] == "stopped";
  }));
  // The 5 s limit is half of the server's 10 s hold, so the close should come from the client
  // hanging up and not from the hold running out.
  EXPECT_TRUE(server.wait_for_connections_closed(1, 5s));  // the request was aborted
  // After the stop the channel is closed: the commands fall back to the kept cards.
  EXPECT_FALSE(loop.commands.push(DismissVyrCommand{"vyr-1-1"}));
  std::lock_guard lock(shared->mutex);
  ASSERT_EQ(shared->cards.size(), 1u);
  EXPECT_EQ(shared->cards[0].status, VyrCardStatus::Cancelled);
}

TEST_F(VyrTaskTest, BusEndStopsTheTask) {
  auto loop = start(DetectionMode::Assist);
  // The stop signal is never set here: the end event on the bus has to finish the task by itself.
  bus.send(transcript::End{});
  ASSERT_TRUE(wait_for_end());
  std::lock_guard lock(app.mutex);
  // front() and back() on an empty list are undefined, so the test must stop here if nothing was
  // emitted.
  ASSERT_FALSE(app.texts.empty());
  // The first status, then the idle status of the stop.
  EXPECT_EQ(app.texts.front().second, R"({"state":"ready","auto":false,"detectionMode":"assist"})");
  EXPECT_EQ(app.texts.back().second, R"({"state":"idle","auto":false,"detectionMode":"assist"})");
}

TEST_F(VyrTaskTest, FallingBehindTheBusResyncsFromTheStore) {
  // The process id in the name keeps test processes running side by side out of each other's file.
  const auto metrics_path =
      std::filesystem::temp_directory_path() / ("olvarn-vyr-lag-" + std::to_string(::getpid()) + ".jsonl");
  const int fd = ::open(metrics_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // This replaces the recorder from SetUp, which has no file. It must happen before start(), which
  // hands the recorder to the task.
  recorder = metrics::new_metrics_recorder(metrics::MetricsFile{fd, metrics_path}, std::chrono::system_clock::now());
  test_support::serve_vyrs(server, answer_reply());

  // The turns the task never saw on the bus are in the store; the bus overflows before the task
  // reads it, by 76 events past its 1024.
  const std::vector<transcript::TranscriptTurn> earlier = {test::make_turn("them-1-1", 0, 400, "Hello there."),
                                                           test::make_turn("you-2-1", 500, 900, "Hi, good to meet you.")};
  // These turns go to the store alone, so they can reach the later request only through the
  // resync.
  for (const auto& turn : earlier) (void)store->write()->upsert_turn(turn);
  // The hook runs when the receiver exists but nothing reads it, which makes the overflow exact:
  // 1100 sent less 1024 kept leaves 76 lost. Speech events carry no text, so they cannot start a
  // request.
  auto loop = start(DetectionMode::Auto, [&] {
    for (int i = 0; i < 1100; ++i) bus.send(transcript::Speech{Speaker::Them, i % 2 == 0});
  });

  const auto lag_lines = [&] {
    std::vector<nlohmann::json> out;
    std::ifstream in(metrics_path);
    for (std::string line; std::getline(in, line);) {
      // Parsing runs without exceptions, because the file may be read while a line is half
      // written. Such a line gives a value that is no object, and it is skipped until a later
      // read.
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      if (parsed.is_object() && parsed["event"] == "bus.lagged") out.push_back(std::move(parsed));
    }
    return out;
  };
  auto lagged = lag_lines();
  // Waiting for the report before sending the question makes sure that the task has met the gap
  // first.
  for (int i = 0; i < 400 && lagged.empty(); ++i) {
    std::this_thread::sleep_for(25ms);
    lagged = lag_lines();
  }
  ASSERT_EQ(lagged.size(), 1u) << "the task never reported the lag";

  // After the resync the task reads on from where the bus left it: the next question is asked
  // with the store's turns as its context.
  transcript::TurnClosed closed;
  closed.turn = test::make_turn("them-1-2", 1000, 1050, "What does the team plan cost?");
  (void)store->write()->upsert_turn(closed.turn);
  // The turn is stored before it is announced, so a task that looks in the store on this event
  // finds it there.
  bus.send(closed);
  ASSERT_TRUE(wait_for_card([](const nlohmann::json& c) { return c["status"] == "done"; }));
  const auto seen = server.requests();
  // A single request also shows that the turns taken from the store did not start questions of
  // their own.
  ASSERT_EQ(seen.size(), 1u);
  const auto body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(body["triggerTurnId"], "them-1-2");
  std::vector<std::string> ids;
  for (const auto& turn : body["turns"]) ids.push_back(turn["id"].get<std::string>());
  // The order is that of the start times 0, 500 and 1000, with the triggering turn last.
  EXPECT_EQ(ids, (std::vector<std::string>{"them-1-1", "you-2-1", "them-1-2"}));

  {
    std::lock_guard lock(shared->mutex);
    shared->running->stop.set(true);
  }
  ASSERT_TRUE(wait_for_end());
  // Closing the file first means the second reading sees everything that was written. There must
  // still be one line: the whole overflow is reported once, not per lost event.
  recorder->close_file();
  lagged = lag_lines();
  // The file is removed before the last checks, so their failure does not leave it behind.
  std::filesystem::remove(metrics_path);
  ASSERT_EQ(lagged.size(), 1u);
  EXPECT_EQ(lagged[0]["subscriber"], "vyrs");
  EXPECT_EQ(lagged[0]["skipped"], 76);
}

TEST(VyrTaskConversions, TimesAndUpdates) {
  const std::pair<std::optional<double>, std::optional<std::uint64_t>> times[] = {
      {12.5, 13}, {12.4, 12}, {-3.0, std::nullopt}, {-0.0, 0}, {std::nullopt, std::nullopt},
      {1e30, UINT64_MAX}, {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt}};
  // Halves round up, as 12.5 gives 13. Negative times, NaN and infinity give no value, while 1e30
  // is capped at the largest integer, since converting a double that is out of range is undefined.
  // Minus zero counts as 0.
  for (const auto& [in, out] : times) EXPECT_EQ(whole_ms(in), out);
  // An accepted event changes nothing on a card, so it gives no update.
  EXPECT_FALSE(request_update(AcceptedEvent{12}));
  // The 30 is a wait in seconds and comes out as 30000 ms below.
  const auto failed = request_update(VyrFailure{VyrFailureKind::Http429, 30, 0});
  ASSERT_TRUE(failed);
  // std::get throws if the update holds another kind, which fails the test here.
  const auto& f = std::get<RequestFailed>(*failed);
  EXPECT_EQ(f.kind, "http-429");
  EXPECT_EQ(f.user_text, "Olvarn is getting too many requests. Wait a moment and retry.");
  EXPECT_EQ(f.failure.kind, FailureClass::RateLimited);
  EXPECT_EQ(f.failure.retry_ms, 30000u);
}

}  // namespace
}  // namespace olvarn::vyrs
