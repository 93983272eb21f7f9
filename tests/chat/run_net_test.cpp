// Chat runs against the stand-in server: what reaches the page's channel, in which order, and how
// each way of ending closes it.
#include "chat_host.hpp"

#include "chat/chat_run.hpp"

namespace olvarn::chat_test {
namespace {

using test_support::ChatReply;
using test_support::serve_chat_runs;
using test_support::sse_event;
using test_support::vyr_error;
using Kinds = std::vector<std::string>;

// The knowledge and document ids must keep the version 4 form. Otherwise the source would be
// dropped from the knowledge event and the citation of S1 would find nothing to resolve against.
constexpr const char* kKb = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* kDoc = "0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d";
constexpr const char* kAgent = "1b2c3d4e-5f6a-4b7c-ad8e-9f0a1b2c3d4e";

// Holds the single source S1, named "Prices". Citation events carry only the reference, so a name
// in a citation on the channel must have come from here.
std::string knowledge_data() {
  return std::string(R"({"status":"ready","sources":[{"sourceRef":"S1","knowledgeBaseId":")") + kKb +
         R"(","documentId":")" + kDoc + R"(","name":"Prices","indexRevision":3}]})";
}

// Sets only the pieces and leaves the other members at their defaults; held_open changes one of
// them afterwards.
ChatReply stream_of(std::vector<std::string> pieces) {
  ChatReply reply;
  reply.pieces = std::move(pieces);
  return reply;
}

// Nine events go in and seven messages come out. The unknown "message" event, the delta that isn't
// JSON and the delta after done give nothing, which leaves six; done gives two, metadata and then
// done itself.
TEST(ChatRun, StreamReachesTheChannelInOrderAndTheChannelEnds) {
  ChatHost host;
  // The reply has to be in place before send_chat, since the request may reach the server at once.
  serve_chat_runs(host.server,
                  stream_of({sse_event("citations", R"({"citations":[{"sourceRef":"S1","quote":"early","heading":""}]})"),
                             sse_event("knowledge", knowledge_data()),
                             sse_event("message", R"({"text":"not read"})"),
                             sse_event("citations", R"({"citations":[{"sourceRef":"S1","quote":"$40","page":2,"heading":"Fees"}]})"),
                             sse_event("delta", R"({"text":"Net"})"), sse_event("delta", "not json"),
                             sse_event("delta", R"({"text":" 30"})"),
                             sse_event("done", R"({"usage":{"status":"complete","inputTokens":12},"completion":"stop"})"),
                             sse_event("delta", R"({"text":"after done"})")}));
  auto send = ChatHost::question("req-1", "What are the fees?");
  send.agent_id = kAgent;
  // A true result means only that the run was started. Its messages arrive later on the channel,
  // so the checks must wait for the end.
  ASSERT_TRUE(chat::send_chat(host.services(), host.state, std::move(send), host.channel()));
  ASSERT_TRUE(host.view->wait_for_end());
  EXPECT_EQ(host.view->kinds(), (Kinds{"citations", "knowledge", "citations", "delta", "delta", "metadata", "done"}));
  const auto texts = host.view->texts();
  ASSERT_EQ(texts.size(), 7u);
  // Citations are resolved against the knowledge known when they arrive. The first event comes too
  // early, so the page gets an empty list, not silence; the same reference resolves once the
  // knowledge event has passed.
  EXPECT_EQ(texts[0], R"({"citations":[],"kind":"citations"})");  // before any knowledge
  const auto messages = host.view->messages();
  EXPECT_EQ(messages[2]["citations"][0]["source"]["name"], "Prices");
  EXPECT_EQ(messages[2]["citations"][0]["page"], 2);
  EXPECT_EQ(messages[3]["text"], "Net");
  EXPECT_EQ(messages[4]["text"], " 30");
  EXPECT_EQ(messages[5]["usage"]["inputTokens"], 12);
  // Counts and context that the done event leaves out reach the page as null, so these keys can be
  // read without asking first whether they exist.
  EXPECT_TRUE(messages[5]["usage"]["outputTokens"].is_null());
  EXPECT_TRUE(messages[5]["context"].is_null());
  EXPECT_EQ(messages[5]["completion"], "stop");
  EXPECT_TRUE(host.wait_for_idle());

  const auto requests = host.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, test_support::kChatRunsRoute);
  EXPECT_EQ(request.header("Accept"), "text/event-stream");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(request.header("X-Vyr-Device"), kDevice);
  // The body is compared as text, which also fixes what is absent: an empty history is still sent
  // as a list, but there is no images key when the question has no screenshot.
  EXPECT_EQ(request.body, std::string(R"({"agentId":")") + kAgent + R"(","history":[],"input":"What are the fees?"})");
}

// A reply with a failing status ends the run with exactly one message. Its sentence is chosen from
// the status first, then from the reason or message in the body and from what was sent.
TEST(ChatRun, FailedRepliesAreOneErrorWithTheirSentence) {
  // agent and screenshot describe the question, not the reply: they decide whether an agent id or
  // a screenshot is sent along, which changes the sentence for 404 and 413. reason is what the
  // page should be given, empty when the key must be missing.
  struct Case {
    int status;
    std::string body;
    bool agent;
    bool screenshot;
    std::string message;
    std::optional<std::string> reason;
  };
  // A reason counts only with a status it fits: "answers-used-up" is passed on with 402, but with
  // 401 the expired session wins and the reason is left out. A misspelt "Slow-down" is treated
  // like a 429 with no reason. For 503 the message decides between a server that isn't set up and
  // one that isn't running.
  const Case cases[] = {
      {429, R"({"reason":"slow-down"})", false, false,
       "You've had a lot of answers in a short time. Try again in a minute.", "slow-down"},
      {429, "{}", false, false, "Olvarn can't answer right now. Wait a moment and retry.", std::nullopt},
      {402, R"({"reason":"answers-used-up"})", false, false,
       "Your free AI answers are used up. Choose a plan to keep getting answers.", "answers-used-up"},
      {426, R"({"reason":"update-required"})", false, false, "Update Olvarn to keep using this.", "update-required"},
      {401, R"({"reason":"answers-used-up"})", false, false, "Your session expired. Sign in again.", std::nullopt},
      {403, "", false, false, "Your session expired. Sign in again.", std::nullopt},
      {429, R"({"reason":"Slow-down"})", false, false, "Olvarn can't answer right now. Wait a moment and retry.",
       std::nullopt},
      {404, "{}", false, false, "Could not get an answer. Please retry.", std::nullopt},
      {404, "{}", true, false, "This agent no longer exists. Pick another agent.", std::nullopt},
      {413, R"({"message":"Payload too large"})", false, true,
       "Those screenshots are too large to send. Remove one and retry.", std::nullopt},
      {413, R"({"message":"Payload too large"})", false, false,
       "This conversation is too long to send. Start a new chat and retry.", std::nullopt},
      {502, "", false, false, "The AI provider could not answer. Please retry.", std::nullopt},
      {503, R"({"message":"The model is not configured yet"})", false, false,
       "AI answers aren't set up on the Olvarn server. Check AGENTS_MODEL and OPENAI_API_KEY, then restart the servers.",
       std::nullopt},
      {503, "", false, false, "Olvarn's AI service isn't running. Start it and retry.", std::nullopt},
      {500, "not json", false, false, "Could not get an answer. Please retry.", std::nullopt},
  };
  // One host serves all the rows. Each row takes the next channel number, so its messages can't
  // mix with those of the row before.
  ChatHost host;
  const std::string shot = host.keep_screenshot(64);
  std::uint64_t channel = 0;
  for (const auto& c : cases) {
    ++channel;
    // Puts this row's reply in place of the last one, so it must come before the send.
    serve_chat_runs(host.server, vyr_error(c.status, c.body));
    auto send = ChatHost::question("req-" + std::to_string(channel), "Why?");
    if (c.agent) send.agent_id = kAgent;
    if (c.screenshot) send.screenshots = {shot};
    ASSERT_TRUE(chat::send_chat(host.services(), host.state, std::move(send), host.channel(channel)));
    ASSERT_TRUE(host.view->wait_for_end(channel)) << c.status;
    const auto messages = host.view->messages(channel);
    // A single message also proves that no done follows the error.
    ASSERT_EQ(messages.size(), 1u) << c.status;
    EXPECT_EQ(messages[0]["kind"], "error");
    EXPECT_EQ(messages[0]["message"], c.message) << c.status << " " << c.body;
    if (c.reason) {
      EXPECT_EQ(messages[0]["reason"], *c.reason);
    } else {
      // The key must be missing altogether; a reason of null would fail here.
      EXPECT_FALSE(messages[0].contains("reason")) << c.status << " " << c.body;
    }
    // A send replaces a run that is still going, so the next row may start only when this one has
    // left the state.
    ASSERT_TRUE(host.wait_for_idle());
  }
}

// Tells an answer that broke off from one that was finished badly. A done event closes the answer
// even if its data is useless; without one, the last message is an error.
TEST(ChatRun, StreamsThatEndWithoutDone) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    Kinds kinds;
  };
  // Neither bad done row gives a metadata message. In the second, the extra key refuses the usage,
  // and a context of version 2 is not in use, so nothing is left to report. The last row sends
  // 300,006 bytes with no blank line to end the event, which is over the limit of 262,144.
  const Case cases[] = {
      {"deltas, then the body ends", {sse_event("delta", R"({"text":"Net"})")}, Kinds{"delta", "error"}},
      {"an error event", {sse_event("delta", R"({"text":"Net"})"), sse_event("error", "{}")}, Kinds{"delta", "error"}},
      {"done that is not JSON", {sse_event("done", "not json")}, Kinds{"done"}},
      {"done whose usage and context are invalid",
       {sse_event("done", R"({"usage":{"status":"complete","extra":1},"context":{"version":2,"enabled":true,"memoryEnabled":true}})")},
       Kinds{"done"}},
      {"more than 262,144 bytes without an event boundary", {"data: " + std::string(300'000, 'x')}, Kinds{"error"}},
  };
  ChatHost host;
  std::uint64_t channel = 0;
  for (const auto& c : cases) {
    ++channel;
    serve_chat_runs(host.server, stream_of(c.pieces));
    ASSERT_TRUE(chat::send_chat(host.services(), host.state, ChatHost::question("r" + std::to_string(channel), "Q"),
                                host.channel(channel)));
    ASSERT_TRUE(host.view->wait_for_end(channel)) << c.what;
    EXPECT_EQ(host.view->kinds(channel), c.kinds) << c.what;
    const auto messages = host.view->messages(channel);
    // Rows that end in done have no sentence to check. The others share one, whether the body
    // ended, the server sent an error event or the buffer limit was hit.
    if (messages.back()["kind"] == "error") {
      EXPECT_EQ(messages.back()["message"], chat::kStoppedEarly) << c.what;
    }
    ASSERT_TRUE(host.wait_for_idle());
  }
}

// Covers two failures that come before any reply: no token to send, and no server to send it to.
// Both still start a run and report on the channel, so send_chat returns true.
TEST(ChatRun, SignedOutAndUnreachable) {
  ChatHost host;
  auto services = host.services();
  // The token loads without an error but holds nothing, which means signed out. That is not the
  // same as a failed load, which would carry an error string.
  services.server.load_token = [] { return tl::expected<std::optional<std::string>, std::string>(std::nullopt); };
  ASSERT_TRUE(chat::send_chat(services, host.state, ChatHost::question("a", "Q"), host.channel(1)));
  ASSERT_TRUE(host.view->wait_for_end(1));
  EXPECT_EQ(host.view->texts(1), (std::vector<std::string>{R"({"kind":"error","message":"Sign in to use Olvarn's AI."})"}));

  // Fresh services bring the working token back, so that only the address can fail in the second
  // half.
  services = host.services();
  // Port 1 on the local machine normally has no listener, so the connection fails without waiting
  // on a network.
  services.server.origin = "https://127.0.0.1:1";
  ASSERT_TRUE(host.wait_for_idle());
  ASSERT_TRUE(chat::send_chat(services, host.state, ChatHost::question("b", "Q"), host.channel(2)));
  ASSERT_TRUE(host.view->wait_for_end(2));
  ASSERT_EQ(host.view->messages(2).size(), 1u);
  EXPECT_EQ(host.view->messages(2)[0]["message"], chat::kUnreachable);
}

// A read that times out and a connection that is cut must look the same to the page: the deltas
// that arrived, then one error.
TEST(ChatRun, AStreamThatStallsOrIsCutEndsWithTheStoppedSentenceAfterWhatArrived) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    bool cut;  // false: the server stalls until the client gives up
    Kinds kinds;
  };
  const Case cases[] = {
      {"stalls past the read limit after a delta", false, Kinds{"delta", "delta", "error"}},
      {"pauses, then the connection is cut inside an event", true, Kinds{"delta", "delta", "error"}},
  };
  // A short read limit stands in for the program's 20 s.
  ChatHost host(milliseconds(400));
  std::uint64_t channel = 0;
  for (const auto& c : cases) {
    ++channel;
    // The server keeps the handler beyond this pass of the loop, so the handler shares ownership
    // of the flag and copies cut. References to these locals would be left dangling.
    auto gave_up = std::make_shared<std::atomic<bool>>(false);
    const bool cut = c.cut;
    host.server.on("POST", std::string(test_support::kChatRunsRoute),
                   [cut, gave_up](const test_support::RecordedRequest&, test_support::Exchange& out) {
                     out.begin_chunked(200, {{"Content-Type", "text/event-stream"}});
                     out.send_chunk(sse_event("delta", R"({"text":"Net "})"));
                     out.pause(milliseconds(150));  // shorter than the read limit: the run goes on
                     out.send_chunk(sse_event("delta", R"({"text":"30"})"));
                     // No blank line ends this event, so it must never become a third delta.
                     out.send_chunk("event: delta\ndata: {\"text\":\" dol");  // half an event
                     if (cut) {
                       out.pause(milliseconds(150));
                       out.close_now();
                       return;
                     }
                     // Waits up to 15 s, far beyond the read limit of 400 ms. The flag turns true
                     // only if the client closes first; a wait that runs out leaves it false.
                     gave_up->store(out.wait_for_peer_close(std::chrono::seconds(15)));
                   });
    ASSERT_TRUE(chat::send_chat(host.services(), host.state, ChatHost::question("cut-" + std::to_string(channel), "Fees?"),
                                host.channel(channel)));
    ASSERT_TRUE(host.view->wait_for_end(channel)) << c.what;
    EXPECT_EQ(host.view->kinds(channel), c.kinds) << c.what;
    const auto messages = host.view->messages(channel);
    ASSERT_EQ(messages.size(), 3u) << c.what;
    // What arrived before the fault stays on the page, and the half event is not made up into one.
    EXPECT_EQ(messages[0]["text"], "Net ") << c.what;
    EXPECT_EQ(messages[1]["text"], "30") << c.what;
    EXPECT_EQ(messages[2]["message"], chat::kStoppedEarly) << c.what;
    EXPECT_FALSE(messages[2].contains("reason")) << c.what;
    ASSERT_TRUE(host.wait_for_idle()) << c.what;
    // In the cut case the server closes the connection itself, so the flag stays false and says
    // nothing about the client.
    if (!c.cut) {
      // The client hung up; the server did not.
      EXPECT_TRUE(host.server.wait_for_connections_closed(channel, std::chrono::seconds(10))) << c.what;
      EXPECT_TRUE(gave_up->load()) << c.what;
    }
  }
  // Each question went out whole, once: nothing the user asked is lost to the fault.
  const auto requests = host.server.requests();
  // Two cases and two requests: the client doesn't send a question again after its stream breaks.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) EXPECT_EQ(json::parse(request.body)["input"], "Fees?");
}

// An answer that brings no event for longer than the event limit ends as a cut one does, however
// steadily its bytes trickle in (each within the read limit); one whose events come within the
// limit goes on for as long as they come.
TEST(ChatRun, AnAnswerThatBringsNoEventWithinTheLimitEndsAsACutOne) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    bool trickle;  // false: a delta within the limit each time, then done
    Kinds kinds;
  };
  const Case cases[] = {
      {"a byte at a time after a delta", true, Kinds{"delta", "error"}},
      {"events within the limit, longer than it in all", false, Kinds{"delta", "delta", "delta", "delta", "delta", "done"}},
  };
  // Short limits stand in for the program's 20 s between reads and 60 s between events.
  ChatHost host(milliseconds(400));
  // Must be set before the first send. It is longer than the read limit of 400 ms, so a silent
  // stream fails by the read limit and only a trickling one gets as far as this limit.
  host.state->event_limit = milliseconds(1000);
  std::uint64_t channel = 0;
  for (const auto& c : cases) {
    ++channel;
    auto gave_up = std::make_shared<std::atomic<bool>>(false);
    const bool trickle = c.trickle;
    host.server.on("POST", std::string(test_support::kChatRunsRoute),
                   [trickle, gave_up](const test_support::RecordedRequest&, test_support::Exchange& out) {
                     out.begin_chunked(200, {{"Content-Type", "text/event-stream"}});
                     out.send_chunk(sse_event("delta", R"({"text":"Net "})"));
                     if (!trickle) {
                       // Four pauses of 300 ms make 1200 ms, longer than the event limit of 1000
                       // ms in all, yet each gap is shorter than both limits. The row passes only
                       // if every event starts the limit afresh.
                       for (int i = 0; i < 4; ++i) {
                         out.pause(milliseconds(300));
                         out.send_chunk(sse_event("delta", R"({"text":"."})"));
                       }
                       out.send_chunk(sse_event("done", "{}"));
                       out.end_chunked();
                       return;
                     }
                     // Up to 12 s of one byte each 100 ms, never an event, unless the client hangs up.
                     out.send_chunk("event: delta\ndata: {\"text\":\"");
                     for (int i = 0; i < 120; ++i) {
                       // The wait also sets the pace: it takes 100 ms when the client stays, and
                       // returns early when it hangs up. With bytes this close together the read
                       // limit never runs out, so only the event limit can end the run, after
                       // about ten of the 120 rounds.
                       if (out.wait_for_peer_close(milliseconds(100))) {
                         gave_up->store(true);
                         return;
                       }
                       // A failed send also ends the handler, but without setting the flag, since
                       // only the wait above shows that the client closed.
                       if (!out.send_chunk("x")) return;
                     }
                     out.end_chunked();
                   });
    ASSERT_TRUE(chat::send_chat(host.services(), host.state, ChatHost::question("slow-" + std::to_string(channel), "Fees?"),
                                host.channel(channel)));
    ASSERT_TRUE(host.view->wait_for_end(channel)) << c.what;
    EXPECT_EQ(host.view->kinds(channel), c.kinds) << c.what;
    const auto messages = host.view->messages(channel);
    ASSERT_FALSE(messages.empty()) << c.what;
    EXPECT_EQ(messages[0]["text"], "Net ") << c.what;
    if (c.trickle) {
      EXPECT_EQ(messages.back()["message"], chat::kStoppedEarly) << c.what;
      EXPECT_FALSE(messages.back().contains("reason")) << c.what;
      // The client hung up on the trickle; the server had not finished it.
      ASSERT_TRUE(host.wait_for_idle()) << c.what;
      EXPECT_TRUE(host.server.wait_for_connections_closed(channel, std::chrono::seconds(10))) << c.what;
      // Read only after the connections have closed, because the handler sets the flag on the
      // server's side once it notices the hang-up.
      EXPECT_TRUE(gave_up->load()) << c.what;
    }
  }
}

// A reply that sends one delta and then stays open until the client goes away.
ChatReply held_open() {
  ChatReply reply = stream_of({sse_event("delta", R"({"text":"partial"})")});
  // An upper bound, not a planned length: the test that uses it expects a later send to end the
  // run long before.
  reply.hold_open = std::chrono::seconds(60);
  return reply;
}

// The user has asked for the end, so the channel closes after the delta with no message to explain
// it.
TEST(ChatRun, CancellationEndsTheChannelWithNeitherDoneNorError) {
  ChatHost host;
  auto hung_up = std::make_shared<std::atomic<bool>>(false);
  host.server.on("POST", std::string(test_support::kChatRunsRoute),
                 [hung_up](const test_support::RecordedRequest&, test_support::Exchange& out) {
                   out.begin_chunked(200, {{"Content-Type", "text/event-stream"}});
                   out.send_chunk(sse_event("delta", R"({"text":"partial"})"));
                   hung_up->store(out.wait_for_peer_close(std::chrono::seconds(30)));
                 });
  ASSERT_TRUE(chat::send_chat(host.services(), host.state, ChatHost::question("keep", "Q"), host.channel()));
  // The delta must have arrived before the cancel. Otherwise the run might end with an empty
  // channel and the check for a single delta would fail.
  ASSERT_TRUE(host.view->wait_for_messages(1));

  // An id that matches no run is not an error: the call still returns true.
  ASSERT_TRUE(chat::cancel_chat(*host.state, "other"));  // not the running one: nothing changes
  {
    // chat_run may be read only under chat_mutex, as the run can change it from elsewhere. The
    // block releases the lock before the next cancel_chat, which works on the same state.
    std::lock_guard lock(host.state->chat_mutex);
    ASSERT_TRUE(host.state->chat_run);
  }
  EXPECT_FALSE(host.view->ended());

  ASSERT_TRUE(chat::cancel_chat(*host.state, "keep"));
  ASSERT_TRUE(host.view->wait_for_end());
  EXPECT_EQ(host.view->kinds(), Kinds{"delta"});
  EXPECT_TRUE(host.server.wait_for_connections_closed(1, std::chrono::seconds(10)));
  EXPECT_TRUE(hung_up->load());  // the request was dropped, not read to its end
  EXPECT_TRUE(host.wait_for_idle());
}

// Only one run lives at a time. Starting a second ends the first as a cancel would, on its own
// channel, while the second runs to its normal end.
TEST(ChatRun, ASecondSendReplacesTheFirst) {
  ChatHost host;
  // Replies are handed out by the order of the requests: the first is held open, the second
  // completes.
  test_support::serve_chat_runs_in_turn(
      host.server, {held_open(), stream_of({sse_event("delta", R"({"text":"second"})"), sse_event("done", "{}")})});
  ASSERT_TRUE(chat::send_chat(host.services(), host.state, ChatHost::question("first", "Q1"), host.channel(1)));
  // The first delta shows that the first request has taken the held reply. Without this wait the
  // second question could arrive first and be given it instead.
  ASSERT_TRUE(host.view->wait_for_messages(1, 1));
  ASSERT_TRUE(chat::send_chat(host.services(), host.state, ChatHost::question("second", "Q2"), host.channel(2)));
  ASSERT_TRUE(host.view->wait_for_end(1));
  ASSERT_TRUE(host.view->wait_for_end(2));
  // The replaced run keeps what it had shown and adds neither done nor error.
  EXPECT_EQ(host.view->kinds(1), Kinds{"delta"});
  EXPECT_EQ(host.view->kinds(2), (Kinds{"delta", "done"}));
  EXPECT_TRUE(host.wait_for_idle());
}

// Screenshots are sent as images beside the text they belong to: the current one at the top of the
// body, the earlier one inside its history entry.
TEST(ChatRun, EarlierScreenshotsTravelWithTheirMessages) {
  ChatHost host;
  serve_chat_runs(host.server, stream_of({sse_event("done", "{}")}));
  // The two sizes differ, and so do the bytes, so the encoded images can't be swapped unnoticed.
  const std::string earlier = host.keep_screenshot(3);
  const std::string current = host.keep_screenshot(2);
  auto send = ChatHost::question("s", "And this one?");
  send.screenshots = {current};
  chat::HistoryMessage said;
  // The closing note says the screenshot is not included. That is untrue once it travels along, so
  // sending replaces the note with one that counts the attached images.
  said.text = "Look at this\n\n(Sent with 1 screenshot, not included here.)";
  said.screenshots = {earlier};
  send.history = {said};
  ASSERT_TRUE(chat::send_chat(host.services(), host.state, std::move(send), host.channel()));
  ASSERT_TRUE(host.view->wait_for_end());
  const auto requests = host.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = json::parse(requests[0].body);
  // Three bytes 0x01 and two bytes 0x02, in standard base64.
  EXPECT_EQ(body["images"], json::parse(R"([{"data":"AgI=","mediaType":"image/png"}])"));
  // Three bytes fill four base64 characters exactly, giving "AQEB". The two bytes of the current
  // screenshot need one "=" of padding, giving "AgI=".
  EXPECT_EQ(body["history"][0]["images"], json::parse(R"([{"data":"AQEB","mediaType":"image/png"}])"));
  EXPECT_EQ(body["history"][0]["text"], "Look at this\n\n(1 earlier screenshots attached.)");
  // The ids of kept screenshots mean something only on this side, so the server gets the image
  // data and not the ids.
  EXPECT_FALSE(body["history"][0].contains("screenshots"));
}

}  // namespace
}  // namespace olvarn::chat_test
