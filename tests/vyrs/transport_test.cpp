// Card requests against the stand-in server: the request, error replies, deadlines and the answer
// stream cut at any byte boundary.
#include "vyrs/transport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/run_task.hpp"
#include "support/stand_in_client.hpp"
#include "support/stand_in_server.hpp"
#include "support/vyr_routes.hpp"

namespace olvarn::vyrs {
namespace {

using namespace std::chrono_literals;
using test_support::serve_vyrs;
using test_support::sse_event;
using test_support::split_at;
using test_support::StandInServer;
using test_support::vyr_error;
using test_support::VyrReply;
using Names = std::vector<std::string>;

// Token counts used inside the done event. The 40 at the end is read back in the byte-boundary
// test.
constexpr const char* kTransportUsage =
    R"({"detect_input_tokens":10,"detect_output_tokens":2,"answer_input_tokens":300,"answer_output_tokens":40})";
const std::string kDoneData = std::string(R"({"timing":{"total_ms":1200},"usage":)") + kTransportUsage + "}";
// Names one turn that sample_request sends and one, them-9-9, that it does not, so the filtering
// of unknown turn ids can be seen.
const std::string kDetectedData =
    R"({"question":"What does it cost?","kind":"pricing","turn_ids":["them-1-2","them-9-9"],"detection":"ok"})";

// Turns an event into a short word so that a whole stream can be compared as a list. A failure
// carries its kind in the word, as in "failed:bad-stream", and a type not listed here shows as
// "?".
std::string name_of(const VyrTransportEvent& event) {
  return std::visit(
      [](const auto& v) -> std::string {
        using E = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<E, AcceptedEvent>) return "accepted";
        if constexpr (std::is_same_v<E, DetectedData>) return "detected";
        if constexpr (std::is_same_v<E, DeltaData>) return "delta";
        if constexpr (std::is_same_v<E, DoneData>) return "done";
        if constexpr (std::is_same_v<E, SkippedData>) return "skipped";
        if constexpr (std::is_same_v<E, Knowledge>) return "knowledge";
        if constexpr (std::is_same_v<E, CitationsEvent>) return "citations";
        if constexpr (std::is_same_v<E, VyrFailure>) return "failed:" + std::string(word(v.kind));
        return "?";
      },
      event);
}

// Takes events until the channel ends (a terminal event ends the request, and so its channel).
asio::awaitable<std::vector<VyrTransportEvent>> collect(VyrEventReceiver events) {
  std::vector<VyrTransportEvent> out;
  while (auto event = co_await events.next()) out.push_back(std::move(*event));
  // Reached only once the channel has ended, so a request that never closed its channel would keep
  // the test waiting here.
  co_return out;
}

Names names(const std::vector<VyrTransportEvent>& events) {
  Names out;
  for (const auto& e : events) out.push_back(name_of(e));
  return out;
}

// The quotation marks in the second turn make the body test cover JSON escaping, and the trigger
// is the last of the three turns. The flag chooses between detect-only and detect-and-answer.
VyrRequest sample_request(bool answer = true) {
  VyrRequest r;
  r.trigger_turn_id = "them-1-2";
  r.turns = {ContextTurn{"them-1-1", "Hello there.", 100, 900, Speaker::Them},
             ContextTurn{"you-2-1", "Hi \"you\"", 1000, 1500, Speaker::You},
             ContextTurn{"them-1-2", "What does it cost?", 1600, 2600, Speaker::Them}};
  r.recent_questions = {"When can you start?"};
  r.manual = false;
  r.answer = answer;
  return r;
}

// Runs real requests against a local server. Members are destroyed in reverse order, so the
// transport, which holds a pointer to the runtime, goes before the runtime does; keep rt declared
// first.
class VyrTransportTest : public ::testing::Test {
 protected:
  // The server has to be started before the client is made for it and before its base URL is
  // copied into the sign-in function. A failed ASSERT here leaves transport_ empty, and GoogleTest
  // then skips the test body.
  void SetUp() override {
    auto started = server.start();
    ASSERT_TRUE(started) << started.error();
    http::ClientOptions options;
    // Longer than the 800 ms accept deadline below, so it is that deadline which ends a request to
    // a silent server.
    options.connect_limit = 5s;
    auto client = test_support::client_for(server, options);
    ASSERT_TRUE(client) << client.error();
    // Short deadlines keep the tests quick; their order and meaning are the program's.
    transport_.emplace(VyrTransport{
        std::make_shared<AgentCell>(), *client,
        [origin = server.base_url()]() -> tl::expected<server_stream::ServerAuth, std::string> {
          // The token and device id come back as headers in the request test, so change them in
          // both places.
          return server_stream::ServerAuth{origin, "token-1", "device-7"};
        },
        VyrTransportConfig{800ms, 600ms, 600ms, 600ms, 3s}, &rt});
  }

  // Starts a request and blocks until its channel ends. If the task itself fails the list is
  // empty, so a test has to check the size or the names before it indexes into the events.
  std::vector<VyrTransportEvent> run(VyrRequest request = sample_request()) {
    auto started = start_vyr_request(*transport_, std::move(request));
    auto events = test_support::run_task(rt, collect(std::move(started.events)));
    return events ? std::move(*events) : std::vector<VyrTransportEvent>{};
  }
  Names run_names(VyrRequest request = sample_request()) { return names(run(std::move(request))); }

  runtime::Runtime rt;
  StandInServer server;
  std::optional<VyrTransport> transport_;
};

// The failure has to come before any connection is opened, which the count of accepted connections
// proves. A reply is still set up, so a request sent by mistake would be answered and recorded.
TEST_F(VyrTransportTest, SignedOutSendsNothing) {
  transport_->sign_in = []() -> tl::expected<server_stream::ServerAuth, std::string> {
    return tl::unexpected(std::string("Sign in to use Olvarn's AI."));
  };
  serve_vyrs(server, VyrReply{});
  EXPECT_EQ(run_names(), Names{"failed:signed-out"});
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST_F(VyrTransportTest, RequestCarriesHeadersAndBody) {
  VyrReply reply;
  reply.pieces = {sse_event("detected", kDetectedData), sse_event("done", kDoneData)};
  serve_vyrs(server, reply);
  // The first request goes out while no agent id is stored, which is why the expected body below
  // has no agentId member.
  EXPECT_EQ(run_names(sample_request(false)), (Names{"accepted", "detected", "done"}));
  {
    // The agent cell is shared with the transport, so its id is changed under the cell's mutex,
    // and the block releases that mutex before the next request starts.
    std::lock_guard lock(transport_->session_agent->mutex);
    transport_->session_agent->agent_id = "agent-42";
  }
  (void)run_names();
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/agents/vyrs");
  EXPECT_EQ(seen[0].header("Accept"), "text/event-stream");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(seen[0].header("X-Vyr-Device"), "device-7");
  // The whole text is compared, which fixes the member order as well as the values.
  EXPECT_EQ(seen[0].body,
            R"({"mode":"auto","action":"detect-only","triggerTurnId":"them-1-2","turns":[)"
            R"({"id":"them-1-1","speaker":"them","text":"Hello there.","startMs":100,"endMs":900},)"
            R"({"id":"you-2-1","speaker":"you","text":"Hi \"you\"","startMs":1000,"endMs":1500},)"
            R"({"id":"them-1-2","speaker":"them","text":"What does it cost?","startMs":1600,"endMs":2600}],)"
            R"("recentVyrs":[{"question":"When can you start?"}]})");
  // Only the two members that differ from the first request matter here, so the body is parsed and
  // not compared as text.
  const auto second = nlohmann::json::parse(seen[1].body);
  EXPECT_EQ(second["agentId"], "agent-42");
  EXPECT_EQ(second["action"], "detect-and-answer");
}

// Empty lists are written as [] and not left out, and with no agent id the member is missing. The
// trigger id need not be among the turns for the body to be built.
TEST_F(VyrTransportTest, EmptyRequestListsAreWritten) {
  VyrRequest r;
  r.trigger_turn_id = "you-1-1";
  r.manual = true;
  EXPECT_EQ(vyr_request_body(r, std::nullopt),
            R"({"mode":"manual","action":"detect-and-answer","triggerTurnId":"you-1-1","turns":[],"recentVyrs":[]})");
}

// The HTTP status, the reason in the body and Retry-After together pick the failure. A known
// reason turns a 429 into slow-down, yet a 401 stays a 401 whatever its body says. The third
// member keeps the status code for HttpOther, such as 418, and is 0 for the other kinds.
TEST_F(VyrTransportTest, ErrorReplies) {
  // A 503 counts as not configured only if the message member holds exactly this text. A trailing
  // space, another member name or plain text leaves it an ordinary 503.
  const std::string not_configured = R"({"message":"Vyrs are not configured on the server."})";
  const struct {
    const char* name;
    VyrReply reply;
    VyrFailure expected;
  } cases[] = {
      {"429 slow-down", vyr_error(429, R"({"reason":"slow-down","message":"x"})", "30"),
       {VyrFailureKind::SlowDown, 30, 0}},
      {"429 plain", vyr_error(429, R"({"message":"busy"})", "30"), {VyrFailureKind::Http429, 30, 0}},
      {"429 date form", vyr_error(429, "{}", "Wed, 21 Oct 2026 07:28:00 GMT"), {VyrFailureKind::Http429, {}, 0}},
      {"402 answers used up", vyr_error(402, R"({"reason":"answers-used-up"})"), {VyrFailureKind::AnswersUsedUp, {}, 0}},
      {"426 update", vyr_error(426, R"({"reason":"update-required"})", "+7"), {VyrFailureKind::UpdateRequired, 7, 0}},
      {"401 with a limit", vyr_error(401, R"({"reason":"slow-down"})"), {VyrFailureKind::Http401, {}, 0}},
      {"403", vyr_error(403, "{}"), {VyrFailureKind::Http401, {}, 0}},
      {"upper-case reason", vyr_error(429, R"({"reason":"Slow-down"})", "5"), {VyrFailureKind::Http429, 5, 0}},
      {"reason not a string", vyr_error(429, R"({"reason":["slow-down"]})"), {VyrFailureKind::Http429, {}, 0}},
      {"503 not configured", vyr_error(503, not_configured), {VyrFailureKind::NotConfigured, {}, 0}},
      {"503 trailing space", vyr_error(503, R"({"message":"Vyrs are not configured on the server. "})"),
       {VyrFailureKind::Http503, {}, 0}},
      {"503 other member", vyr_error(503, R"({"error":"Vyrs are not configured on the server."})"),
       {VyrFailureKind::Http503, {}, 0}},
      {"503 plain text", vyr_error(503, "Vyrs are not configured on the server."), {VyrFailureKind::Http503, {}, 0}},
      {"502", vyr_error(502, ""), {VyrFailureKind::Http502, {}, 0}},
      {"400", vyr_error(400, "{}"), {VyrFailureKind::Http400, {}, 0}},
      {"404", vyr_error(404, "{}"), {VyrFailureKind::AgentMissing, {}, 0}},
      {"418", vyr_error(418, "{}"), {VyrFailureKind::HttpOther, {}, 418}},
      {"500", vyr_error(500, "{}"), {VyrFailureKind::HttpOther, {}, 500}},
      {"302", vyr_error(302, "{}"), {VyrFailureKind::HttpOther, {}, 302}},
      // Over the error-body cap: unreadable, so the status decides alone.
      {"503 huge body", vyr_error(503, not_configured + std::string(kErrorBodyLimit, ' ')),
       {VyrFailureKind::Http503, {}, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_vyrs(server, c.reply);
    const auto events = run();
    // An error reply gives the failure alone, with no accepted event before it.
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<VyrFailure>(events[0])) << name_of(events[0]);
    EXPECT_EQ(std::get<VyrFailure>(events[0]), c.expected) << name_of(events[0]);
  }
}

// Spaces and tabs around the value are dropped and one leading plus is allowed; then only digits
// may follow. A number past 64 bits gives nothing instead of the maximum, and so does a date, so
// the caller falls back to its own wait.
TEST_F(VyrTransportTest, RetryAfterForms) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"30", 30},  {" 30\t", 30}, {"+30", 30},           {"+", std::nullopt},
      {"", std::nullopt}, {"3 0", std::nullopt},        {"-1", std::nullopt},
      {"18446744073709551615", UINT64_MAX},             {"18446744073709551616", std::nullopt},
      {"30\x01", std::nullopt},                         {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(retry_after_secs({{"retry-after", value}}), expected) << value;
  EXPECT_EQ(retry_after_secs({}), std::nullopt);
}

TEST_F(VyrTransportTest, AcceptDeadline) {
  // No head at all, and a head whose error body is still arriving when the deadline passes.
  VyrReply silent;
  silent.never_reply = true;
  VyrReply slow_body;
  slow_body.status = 503;
  slow_body.headers = {{"Content-Type", "application/json"}};
  slow_body.chunked = true;
  slow_body.pieces = {R"({"message":"Vyrs are )", R"(not configured on the server."})"};
  // The second half of the body comes 2 seconds after the first, well past the 800 ms deadline.
  // The 503 head alone must not settle the failure, since the body could still change its kind.
  slow_body.pause_between = 2s;
  for (const VyrReply& reply : {silent, slow_body}) {
    serve_vyrs(server, reply);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(run_names(), Names{"failed:accept-timeout"});
    const auto took = std::chrono::steady_clock::now() - began;
    // The lower bound allows 50 ms of slack below the 800 ms deadline. The upper one lies under 2
    // seconds, so the request cannot have waited for the second half of the slow body.
    EXPECT_GE(took, 750ms);
    EXPECT_LT(took, 1900ms);
  }
}

TEST_F(VyrTransportTest, UnreachableServer) {
  // The test counts on nothing listening on port 1 of the local machine, so the connection is
  // refused and the failure is unreachable instead of a timeout.
  transport_->sign_in = []() -> tl::expected<server_stream::ServerAuth, std::string> {
    return server_stream::ServerAuth{"https://127.0.0.1:1", "t", std::nullopt};
  };
  EXPECT_EQ(run_names(), Names{"failed:unreachable"});
}

TEST_F(VyrTransportTest, StreamCutAtAnyByteBoundary) {
  // The body mixes LF and CRLF line ends, a comment line and one delta spread over two data lines.
  // Server-sent events join such lines with a line break, so the parser has to put that JSON
  // together before reading it.
  const std::string body = sse_event("knowledge", R"({"status":"no-match","sources":[]})") +
                           sse_event("detected", kDetectedData) + sse_event("delta", R"({"text":"Forty "})") +
                           "event: delta\r\ndata: {\"text\":\r\ndata: \"dollars.\"}\r\n\r\n" +
                           sse_event("citations", R"({"citations":[]})") + ": comment\n\n" +
                           sse_event("done", kDoneData);
  // Every cut of the body into two pieces at a stride, and a body sent one byte at a time.
  std::vector<std::vector<std::size_t>> cuts;
  // The single cuts fall at 1, 14, 27 and so on, which keeps the number of requests small. The
  // list built next cuts before every byte after the first, so it also splits each CRLF pair.
  for (std::size_t at = 1; at < body.size(); at += 13) cuts.push_back({at});
  std::vector<std::size_t> every;
  for (std::size_t at = 1; at < body.size(); ++at) every.push_back(at);
  cuts.push_back(every);
  for (const auto& cut : cuts) {
    // Shows the first cut only, which is 1 both for the first pair of pieces and for the
    // byte-by-byte pass.
    SCOPED_TRACE(cut.front());
    VyrReply reply;
    reply.pieces = split_at(body, cut);
    // The pause helps the two pieces arrive as separate reads. The byte-by-byte pass goes without
    // it, as a pause for each byte would add up.
    reply.pause_between = cut.size() == 1 ? 5ms : 0ms;
    serve_vyrs(server, reply);
    const auto events = run();
    ASSERT_EQ(names(events), (Names{"accepted", "knowledge", "detected", "delta", "delta", "citations", "done"}));
    EXPECT_EQ(std::get<DeltaData>(events[4]).text, "dollars.");  // the line break is JSON white space
    // Of the detected turn ids only those of the request stay.
    EXPECT_EQ(std::get<DetectedData>(events[2]).turn_ids, std::vector<std::string>{"them-1-2"});
    EXPECT_EQ(std::get<DoneData>(events[6]).usage.answer_output_tokens, 40u);
  }
}

// In each case the stream ends without a usable done event, and the list has to close with exactly
// one failure. Events that were complete before the trouble are still delivered.
TEST_F(VyrTransportTest, StreamEnds) {
  const std::string detected = sse_event("detected", kDetectedData);
  const std::string delta = sse_event("delta", R"({"text":"x"})");
  // An event counts only when a blank line closes it, so this done is never seen and the request
  // ends as ended-early although its data arrived in full.
  std::string done_unclosed = sse_event("done", kDoneData);
  done_unclosed.pop_back();  // no blank line after the last event
  VyrReply unclosed;
  unclosed.pieces = {detected, delta, done_unclosed};
  VyrReply empty;
  VyrReply too_large;
  // The block has no line break, so it would grow without end if the reader did not stop at a
  // size; 300,000 bytes is past that size.
  too_large.pieces = {detected, "data: " + std::string(300'000, 'a')};
  VyrReply duplicate;
  // Many JSON parsers silently keep one of two members with the same name. Here the event has to
  // be refused as a bad stream, and no delta with either text may come out.
  duplicate.pieces = {detected, sse_event("delta", R"({"text":"a","text":"b"})")};
  VyrReply trailing;
  trailing.pieces = {detected, sse_event("delta", R"({"text":"a"} {})")};
  VyrReply cut;
  cut.chunked = false;
  cut.pieces = {detected};
  cut.headers.push_back({"Content-Length", std::to_string(detected.size() + 100)});
  const struct {
    const char* name;
    VyrReply reply;
    Names expected;
  } cases[] = {
      {"done without final blank line", unclosed, {"accepted", "detected", "delta", "failed:ended-early"}},
      {"empty body", empty, {"accepted", "failed:ended-early"}},
      {"over-long pending block", too_large, {"accepted", "detected", "failed:bad-stream"}},
      {"duplicate member", duplicate, {"accepted", "detected", "failed:bad-stream"}},
      {"trailing text", trailing, {"accepted", "detected", "failed:bad-stream"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_vyrs(server, c.reply);
    EXPECT_EQ(run_names(), c.expected);
  }
}

TEST_F(VyrTransportTest, AnswerCapOverTheWire) {
  std::string body = sse_event("detected", kDetectedData);
  // 7990 characters, then 20 more: the first 10 arrive, then the failure.
  body += sse_event("delta", R"({"text":")" + std::string(7990, 'a') + R"("})");
  body += sse_event("delta", R"({"text":")" + std::string(20, 'b') + R"("})");
  body += sse_event("done", kDoneData);
  VyrReply reply;
  // The cuts fall inside the long delta's event, not between events, so the cap has to count the
  // text and not the pieces that arrive.
  reply.pieces = split_at(body, {4096, 8000});
  serve_vyrs(server, reply);
  const auto events = run();
  // The failure ends the request, so the done event that follows in the body never comes out.
  ASSERT_EQ(names(events), (Names{"accepted", "detected", "delta", "delta", "failed:answer-too-long"}));
  EXPECT_EQ(std::get<DeltaData>(events[3]).text, std::string(10, 'b'));
}

// Each reply stops at a different point, and that point decides which deadline fires. The 2 second
// hold outlasts the 600 ms phase deadlines, so the server's own close cannot come first.
TEST_F(VyrTransportTest, PhaseDeadlines) {
  const std::string detected = sse_event("detected", kDetectedData);
  const std::string delta = sse_event("delta", R"({"text":"x"})");
  VyrReply no_detection;
  no_detection.hold_open = 2s;
  VyrReply no_first_delta;
  no_first_delta.pieces = {detected};
  no_first_delta.hold_open = 2s;
  VyrReply idle;
  idle.pieces = {detected, delta};
  idle.hold_open = 2s;
  // Deltas every 400 ms never reach the 600 ms idle deadline, but the 3 s total ends the request.
  VyrReply slow;
  slow.pieces = {detected};
  // Twelve deltas with 400 ms before each take 4.8 seconds, so the 3 second total passes while the
  // stream is still running.
  for (int i = 0; i < 12; ++i) slow.pieces.push_back(delta);
  slow.pause_between = 400ms;
  const struct {
    const char* name;
    VyrReply reply;
    std::string last;
  } cases[] = {
      {"detect", no_detection, "failed:detect-timeout"},
      {"first delta", no_first_delta, "failed:first-delta-timeout"},
      {"idle", idle, "failed:idle-timeout"},
      {"total", slow, "failed:total-timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_vyrs(server, c.reply);
    const Names got = run_names();
    ASSERT_FALSE(got.empty());
    // Only the first and last names are compared, because how many deltas arrive before the total
    // deadline depends on timing.
    EXPECT_EQ(got.back(), c.last);
    EXPECT_EQ(got.front(), "accepted");
  }
}

TEST_F(VyrTransportTest, AbortEndsTheRequestSilently) {
  VyrReply reply;
  reply.pieces = {sse_event("detected", kDetectedData)};
  reply.hold_open = 10s;
  reply.hold_until_hang_up = true;
  serve_vyrs(server, reply);
  // Starts the request directly, since run() keeps the handle to itself and the abort needs it.
  auto started = start_vyr_request(*transport_, sample_request());
  // Waits until the server has the request, so the abort meets a running request and not one that
  // was never sent.
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  // Let the detected event arrive, then abort: what came before may still be taken, nothing after.
  std::this_thread::sleep_for(200ms);
  started.handle.abort();
  // An abort closes the channel without a failure event, so collecting still ends. The 5 second
  // limit is shorter than the server's 10 second hold, so the end has to come from the abort and
  // not from the server.
  auto events = test_support::run_task(rt, collect(std::move(started.events)), 5s);
  ASSERT_TRUE(events);
  for (const auto& e : *events) EXPECT_FALSE(std::holds_alternative<VyrFailure>(e)) << name_of(e);
  // The abort must also close the connection; otherwise the server would keep it open for the rest
  // of its hold.
  EXPECT_TRUE(server.wait_for_connections_closed(1, 5s));
}

}  // namespace
}  // namespace olvarn::vyrs
