// Requests to the stand-in Olvarn server over TLS: common headers, the token read per request,
// JSON replies with their limits, and streamed events.
#include "server_stream/event_stream.hpp"
#include "server_stream/server_client.hpp"

#include "runtime/runtime.hpp"
#include "support/run_task.hpp"
#include "support/stand_in_client.hpp"
#include "support/stand_in_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace olvarn::server_stream {
namespace {

using namespace std::chrono_literals;
using test_support::Exchange;
using test_support::RecordedRequest;
using test_support::StandInHeaders;
using test_support::StandInServer;
using Kind = ServerReplyError::Kind;

// The saved token as the credential store would give it; counts its reads.
struct TokenBox {
  // source() holds this during a read, so the count and the value returned belong to the same
  // moment.
  std::mutex mutex;
  // Empty means signed out, which a read reports as a success without a token.
  std::optional<std::string> token;
  // When set, a read fails with this text, whatever the token holds.
  std::optional<std::string> failure;
  int reads = 0;

  // The function keeps a pointer to this box, so the box must outlive the sessions built from it.
  TokenSource source() {
    return [this]() -> tl::expected<std::optional<std::string>, std::string> {
      std::lock_guard lock(mutex);
      ++reads;
      if (failure) return tl::unexpected(*failure);
      return token;
    };
  }
};

// The headers a request carried, without the two HTTP itself adds.
StandInHeaders own_headers(const RecordedRequest& request) {
  // Order is kept because the tests compare the list as a whole.
  StandInHeaders out;
  for (const auto& h : request.headers) {
    if (h.name != "Host" && h.name != "Content-Length") out.push_back(h);
  }
  return out;
}

class ServerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = server.start();
    ASSERT_TRUE(started) << started.error();
    http::ClientOptions options;
    options.total_limit = 10s;
    auto made = test_support::client_for(server, options);
    ASSERT_TRUE(made) << made.error();
    // The client is an optional because it can be made just after the server has started.
    client.emplace(std::move(*made));
    // Tests start signed in; those about a missing or bad token change this first.
    tokens.token = "tok-123";
  }

  // With no device given, the device function stays null, which stands for a machine that has no
  // identifier.
  ServerSession session(std::optional<std::string> device = std::nullopt) {
    ServerSession out{server.base_url(), tokens.source(), nullptr};
    if (device) out.device = [device] { return device; };
    return out;
  }

  // Goes the usual way of a request: read the session, send, read the JSON reply. The result has
  // two layers: the outer one is empty when there was no session or the task did not finish, the
  // inner one holds the reply or its error. Tests therefore check the outer layer first.
  std::optional<tl::expected<ServerReply, ServerReplyError>> json(std::string method, std::string path,
                                                                  std::optional<nlohmann::json> body = std::nullopt,
                                                                  std::size_t limit = kDefaultReplyLimit,
                                                                  bool want_device = false) {
    // The session can supply a device identifier on each call, so want_device alone decides
    // whether it is sent.
    auto auth = require_server_session(session("device-1"), want_device);
    if (!auth) {
      ADD_FAILURE() << auth.error();
      return std::nullopt;
    }
    return test_support::run_task(
        rt, request_server_json(*client, *auth, std::move(method), std::move(path), std::move(body), limit));
  }

  // Members are destroyed from the last to the first, so the client goes before the runtime and
  // the server it talks to.
  StandInServer server;
  runtime::Runtime rt;
  std::optional<http::Client> client;
  TokenBox tokens;
};

TEST_F(ServerClientTest, CommonHeadersInTheirOrder) {
  server.reply("*", "/api/me", 200, {{"Content-Type", "application/json"}}, R"({"id":"u1"})");

  auto plain = json("GET", "/api/me");
  ASSERT_TRUE(plain && *plain);
  auto with_device = json("GET", "/api/me", std::nullopt, kDefaultReplyLimit, /*want_device=*/true);
  ASSERT_TRUE(with_device && *with_device);
  // Written with b before a; the recorded body further down has them sorted.
  auto posted = json("POST", "/api/me", nlohmann::json{{"b", {true, nullptr}}, {"a", 1}});
  ASSERT_TRUE(posted && *posted);
  EXPECT_EQ((*posted)->status, 200);
  EXPECT_EQ((*posted)->body, nlohmann::json({{"id", "u1"}}));

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  const std::string origin = server.base_url();
  EXPECT_EQ(own_headers(seen[0]), (StandInHeaders{{"Origin", origin},
                                                  {"X-Vyr-Client", "1.5.0"},
                                                  {"Authorization", "Bearer tok-123"},
                                                  {"Accept", "application/json"}}));
  // The device identifier sits between Authorization and Accept.
  EXPECT_EQ(own_headers(seen[1]), (StandInHeaders{{"Origin", origin},
                                                  {"X-Vyr-Client", "1.5.0"},
                                                  {"Authorization", "Bearer tok-123"},
                                                  {"X-Vyr-Device", "device-1"},
                                                  {"Accept", "application/json"}}));
  // Content-Type appears just on the request that has a body, after Accept.
  EXPECT_EQ(own_headers(seen[2]), (StandInHeaders{{"Origin", origin},
                                                  {"X-Vyr-Client", "1.5.0"},
                                                  {"Authorization", "Bearer tok-123"},
                                                  {"Accept", "application/json"},
                                                  {"Content-Type", "application/json"}}));
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].body, R"({"a":1,"b":[true,null]})");
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(ServerClientTest, BuilderKeepsTheCallersContentTypeAndTheOriginsPort) {
  server.reply("PATCH", "/api/items/1", 204);
  ServerAuth auth{server.base_url(), std::nullopt, std::nullopt};  // no token: no Authorization
  // Building sends nothing, so the URL can be checked first. The path is appended to the origin
  // with its port and query intact.
  auto request = build_server_request(*client, auth, "PATCH", "/api/items/1?fields=a");
  EXPECT_EQ(request.request().url, server.base_url() + "/api/items/1?fields=a");
  // The content type is set before the body, and set_json_body must not replace it or add a second
  // one. There is no Accept header in the result either: request_server_json adds it, not the
  // builder.
  request.header("Content-Type", "application/merge-patch+json").set_json_body({{"x", "\xC3\xA9"}});
  auto reply = test_support::run_task(rt, std::move(request).send());
  ASSERT_TRUE(reply && *reply);
  // Sending and reading are separate steps: send gives the reply, and this reads its body up to
  // 1024 bytes. The empty body of the 204 becomes null.
  auto read = test_support::run_task(rt, read_server_reply(std::move(**reply), 1024));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->status, 204);
  EXPECT_TRUE((*read)->body.is_null());

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/items/1?fields=a");
  EXPECT_EQ(own_headers(seen[0]), (StandInHeaders{{"Origin", server.base_url()},
                                                  {"X-Vyr-Client", "1.5.0"},
                                                  {"Content-Type", "application/merge-patch+json"}}));
  EXPECT_EQ(seen[0].body, "{\"x\":\"\xC3\xA9\"}");
}

TEST_F(ServerClientTest, TheTokenIsReadAnewForEveryRequest) {
  // The reply has no Content-Type and is still read as JSON.
  server.reply("GET", "/api/me", 200, {}, "{}");
  ASSERT_TRUE(json("GET", "/api/me"));
  {
    std::lock_guard lock(tokens.mutex);
    tokens.token = "tok-456";
  }
  ASSERT_TRUE(json("GET", "/api/me"));
  // Two requests make two reads, so a new sign-in takes effect on the next request without
  // rebuilding the client.
  EXPECT_EQ(tokens.reads, 2);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok-456");
}

TEST_F(ServerClientTest, SignedOutAndStoreFailuresStopBeforeTheNetwork) {
  // A store that answers without a token gives the sign-in text.
  tokens.token.reset();
  auto signed_out = require_server_session(session(), false);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "Sign in to use Olvarn's AI.");

  // A store that fails is a different case: its own text is passed on, so the user is not told to
  // sign in.
  tokens.failure = "Could not read Olvarn's session from the Secret Service.";
  auto broken = require_server_session(session(), true);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Could not read Olvarn's session from the Secret Service.");

  // A session without a token function is treated as having no session, not called.
  EXPECT_FALSE(require_server_session(ServerSession{server.base_url(), nullptr, nullptr}, false));
  // Counts connections, not requests, so not even a handshake took place.
  EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST_F(ServerClientTest, DeviceIdentifierOnlyWhenAskedAndAvailable) {
  struct Case {
    std::string what;
    std::optional<std::string> device;
    bool want;
    std::optional<std::string> sent;
  };
  const std::vector<Case> cases = {{"asked and available", "d-9", true, "d-9"},
                                   {"not asked", "d-9", false, std::nullopt},
                                   {"asked, none available", std::nullopt, true, std::nullopt}};
  // In the last case the session has no device function at all. That is no error: the request
  // simply goes without the identifier.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto auth = require_server_session(session(c.device), c.want);
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->token, "tok-123");
    EXPECT_EQ(auth->device, c.sent);
    EXPECT_EQ(auth->origin, server.base_url());
  }
}

TEST_F(ServerClientTest, AControlCharacterInTheTokenFailsWithoutSending) {
  // Line feed, carriage return, DEL and 0x01 cannot stand in a header value. The session accepts
  // such a token, so the failure comes when the request is made, as an ordinary readFailed.
  for (const char* token : {"a\nb", "a\rb", "a\x7f", "a\x01"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(token)));
    tokens.token = token;
    auto reply = json("GET", "/api/me");
    ASSERT_TRUE(reply);
    ASSERT_FALSE(*reply);
    EXPECT_EQ((*reply).error().kind, Kind::readFailed);
  }
  EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST_F(ServerClientTest, RepliesAndTheirLimit) {
  struct Case {
    std::string what;
    int status;
    std::string body;
    std::size_t limit;
    std::optional<nlohmann::json> parsed;  // none: badBody with the status
  };
  // The limit includes the quotes: the 14 letters up to n make 16 bytes and pass, one more letter
  // makes 17 and fails. An empty body reads as null, as with 204 and 302, but a body of whitespace
  // alone is not JSON.
  const std::vector<Case> cases = {
      {"204 with an empty body", 204, "", 1024, nlohmann::json(nullptr)},
      {"500 with a JSON error", 500, R"({"reason":"boom","message":"It broke."})", 1024,
       nlohmann::json{{"reason", "boom"}, {"message", "It broke."}}},
      {"302 is returned, not followed", 302, "", 1024, nlohmann::json(nullptr)},
      {"200 that is not JSON", 200, "hello", 1024, std::nullopt},
      {"only whitespace", 200, "  \n", 1024, std::nullopt},
      {"surrounding whitespace", 200, " \n{\"a\":1}\n ", 1024, nlohmann::json{{"a", 1}}},
      {"something after the value", 200, "{\"a\":1} x", 1024, std::nullopt},
      {"any JSON type", 200, "\"text\"", 1024, nlohmann::json("text")},
      {"exactly the limit", 200, "\"abcdefghijklmn\"", 16, nlohmann::json("abcdefghijklmn")},
      {"one byte over the limit", 200, "\"abcdefghijklmno\"", 16, std::nullopt},
      {"an over-limit error body", 413, R"({"reason":"too-large","message":"Too large."})", 8, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // A path for each case keeps the replies apart. The Location header is sent with all of them
    // but matters for the 302.
    const std::string path = "/api/case/" + std::to_string(i);
    server.reply("GET", path, c.status, {{"Location", "/api/elsewhere"}}, c.body);
    auto reply = json("GET", path, std::nullopt, c.limit);
    ASSERT_TRUE(reply);
    if (c.parsed) {
      ASSERT_TRUE(*reply) << (*reply).error().cause;
      EXPECT_EQ((*reply)->status, c.status);
      EXPECT_EQ((*reply)->body, *c.parsed);
    } else {
      // The status survives a body that could not be used, so a caller still learns that an
      // over-limit reply was a 413.
      ASSERT_FALSE(*reply);
      EXPECT_EQ((*reply).error().kind, Kind::badBody);
      EXPECT_EQ((*reply).error().status, c.status);
    }
  }
  EXPECT_EQ(server.requests().size(), cases.size());  // the 302 was not followed
}

TEST_F(ServerClientTest, ReadFailures) {
  // Sends the start of a JSON object and hangs up. The expected kind is readFailed, not badBody,
  // since the text was cut off in transit.
  server.on("GET", "/api/cut", [](const RecordedRequest&, Exchange& out) {
    out.begin_raw(200, {}, 50);
    out.write_raw("{\"a\":");
    out.close_now();
  });
  // Sends no reply and holds the connection until the client gives up.
  server.on("GET", "/api/stall", [](const RecordedRequest&, Exchange& out) { out.wait_for_peer_close(20s); });
  auto cut = json("GET", "/api/cut");
  ASSERT_TRUE(cut);
  ASSERT_FALSE(*cut);
  EXPECT_EQ((*cut).error().kind, Kind::readFailed);

  // A second client with a short total limit, so the stalled request ends in 300 ms instead of the
  // fixture's ten seconds.
  http::ClientOptions options;
  options.total_limit = 300ms;
  auto hasty = test_support::client_for(server, options);
  ASSERT_TRUE(hasty);
  auto auth = require_server_session(session(), false);
  ASSERT_TRUE(auth);
  auto stalled =
      test_support::run_task(rt, request_server_json(*hasty, *auth, "GET", "/api/stall", std::nullopt, 1024));
  ASSERT_TRUE(stalled);
  ASSERT_FALSE(*stalled);
  EXPECT_EQ((*stalled).error().kind, Kind::readFailed);

  // Built by hand to point at a port where no connection is expected to succeed.
  ServerAuth nowhere{"https://127.0.0.1:1", std::string("t"), std::nullopt};
  auto refused =
      test_support::run_task(rt, request_server_json(*client, nowhere, "GET", "/api/me", std::nullopt, 1024));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ((*refused).error().kind, Kind::readFailed);

  // The space after the port makes the URL unparsable. That must come back as the same kind of
  // error, not as an exception.
  ServerAuth broken{"https://127.0.0.1:" + std::to_string(server.port()) + " bad", std::nullopt, std::nullopt};
  auto unparsable =
      test_support::run_task(rt, request_server_json(*client, broken, "GET", "/api/me", std::nullopt, 1024));
  ASSERT_TRUE(unparsable);
  ASSERT_FALSE(*unparsable);
  EXPECT_EQ((*unparsable).error().kind, Kind::readFailed);
}

// ---- event streams ----

class ServerEventsTest : public ServerClientTest {
 protected:
  // Sends the POST and returns as soon as there is a reply, with its body still arriving; the
  // stream then owns that reply. Passing a client replaces the fixture's, for tests that need
  // other time limits.
  std::optional<ServerEventStream> open(std::string path, std::optional<http::Client> with = std::nullopt) {
    auto auth = require_server_session(session("device-1"), true);
    if (!auth) {
      ADD_FAILURE() << auth.error();
      return std::nullopt;
    }
    auto request = build_server_request(with ? *with : *client, *auth, "POST", path);
    request.header("Accept", "text/event-stream").set_json_body({{"q", 1}});
    auto reply = test_support::run_task(rt, std::move(request).send());
    if (!reply || !*reply) {
      ADD_FAILURE() << "the stream did not open";
      return std::nullopt;
    }
    return ServerEventStream(std::move(**reply));
  }

  // Waits for one event. The stream stays with the caller, so calls can be repeated, also after
  // the end.
  tl::expected<ServerEvent, EventStreamEnd> next(ServerEventStream& stream) {
    auto got = test_support::run_task(rt, next_server_event(stream));
    if (!got) return tl::unexpected(EventStreamEnd::readFailed);
    return std::move(*got);
  }
};

TEST_F(ServerEventsTest, EventsSplitAcrossChunksArriveWhole) {
  server.on("POST", "/api/agents/answer", [](const RecordedRequest&, Exchange& out) {
    out.begin_chunked(200, {{"Content-Type", "text/event-stream"}});
    // The pieces cut the first block's blank line between CR and LF. The ping is a comment and
    // gives no event, and the tail has one line feed but no blank line, so it is dropped when the
    // stream ends.
    for (const char* piece : {"event: delta\r\n", "data: a\r\n", "\r", "\n", "data: b\n", "\n", ": ping\n\n",
                              "data: one\n\ndata: two\n\n", "data: tail without a blank line\n"}) {
      out.send_chunk(piece);
      // The pause makes it likely that the pieces arrive separately instead of being read
      // together.
      out.pause(15ms);
    }
    out.end_chunked();
  });
  auto stream = open("/api/agents/answer");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->status(), 200);
  const std::vector<ServerEvent> expected = {{"delta", "a"}, {"message", "b"}, {"message", "one"}, {"message", "two"}};
  for (const auto& want : expected) {
    auto event = next(*stream);
    ASSERT_TRUE(event) << static_cast<int>(event.error());
    EXPECT_EQ(*event, want);
  }
  // The end is lasting: asking again gives the same answer and does not wait.
  for (int i = 0; i < 3; ++i) {
    auto end = next(*stream);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), EventStreamEnd::ended);
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Accept"), "text/event-stream");
  EXPECT_EQ(seen[0].header("X-Vyr-Device"), "device-1");
}

TEST_F(ServerEventsTest, TooMuchPendingEndsTheStreamAndClosesIt) {
  // Shared because the handler must be copyable and a promise is not.
  auto saw_close = std::make_shared<std::promise<bool>>();
  server.on("POST", "/api/chat", [saw_close](const RecordedRequest&, Exchange& out) {
    out.begin_chunked(200);
    // One whole event, then the start of a second that is never finished. The first must still be
    // delivered.
    out.send_chunk("data: before\n\ndata: ");
    const std::string piece(16'384, 'x');
    for (int i = 0; i < 17; ++i) out.send_chunk(piece);  // 278,528 bytes with no blank line
    // Reports whether the client hung up within 20 seconds.
    saw_close->set_value(out.wait_for_peer_close(20s));
  });
  auto stream = open("/api/chat");
  ASSERT_TRUE(stream);
  auto first = next(*stream);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "before");
  for (int i = 0; i < 2; ++i) {
    auto end = next(*stream);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), EventStreamEnd::tooLarge);
  }
  // The stream object is still alive at this point, so the close was caused by the limit and not
  // by its destruction.
  auto closed = saw_close->get_future();
  ASSERT_EQ(closed.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(closed.get()) << "the client kept the connection open";
}

TEST_F(ServerEventsTest, ABrokenStreamIsReadFailedAfterItsEvents) {
  server.on("POST", "/api/chat", [](const RecordedRequest&, Exchange& out) {
    out.begin_chunked(200);
    // The second block has no blank line, so its text is discarded when the connection breaks.
    out.send_chunk("data: kept\n\ndata: lost");
    out.pause(20ms);
    // Closes without the final chunk, which is what sets a broken stream apart from one that has
    // ended.
    out.close_now();
  });
  auto stream = open("/api/chat");
  ASSERT_TRUE(stream);
  auto first = next(*stream);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "kept");
  for (int i = 0; i < 2; ++i) {
    auto end = next(*stream);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), EventStreamEnd::readFailed);
  }
  // The stream end just says readFailed; failure() keeps the transport error behind it.
  ASSERT_TRUE(stream->failure());
  EXPECT_EQ(stream->failure()->kind, http::ErrorKind::Transfer);
}

TEST_F(ServerEventsTest, AStalledStreamEndsAtTheReadLimit) {
  server.on("POST", "/api/chat", [](const RecordedRequest&, Exchange& out) {
    out.begin_chunked(200);
    // After this one event the server falls silent but leaves the connection open, so nothing
    // except the client's own limit can end the wait.
    out.send_chunk("data: a\n\n");
    out.wait_for_peer_close(20s);
  });
  http::ClientOptions options;
  options.connect_limit = 10s;
  // Short enough to end the silence quickly, and far below the handler's 20 seconds, so it is the
  // client that gives up.
  options.read_limit = 400ms;
  auto chat_like = test_support::client_for(server, options);
  ASSERT_TRUE(chat_like);
  auto stream = open("/api/chat", *chat_like);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(next(*stream));
  auto end = next(*stream);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), EventStreamEnd::readFailed);
  ASSERT_TRUE(stream->failure());
  // The same stream end as for a broken connection, but here the error behind it is a timeout.
  EXPECT_EQ(stream->failure()->kind, http::ErrorKind::TimedOut);
}

TEST_F(ServerEventsTest, AnAbandonedWaitLosesNoBytes) {
  // Lets the test decide when the second half is sent, so the event cannot complete before the
  // first wait has been given up.
  auto go_on = std::make_shared<std::promise<void>>();
  auto go_on_future = std::make_shared<std::shared_future<void>>(go_on->get_future().share());
  server.on("POST", "/api/chat", [go_on_future](const RecordedRequest&, Exchange& out) {
    out.begin_chunked(200);
    out.send_chunk("data: hel");
    if (go_on_future->wait_for(20s) != std::future_status::ready) return;
    out.send_chunk("lo\n\n");
    out.end_chunked();
  });
  auto stream = open("/api/chat");
  ASSERT_TRUE(stream);
  // A wait that is given up while the first half is pending.
  auto waiting = test_support::start_task(rt, next_server_event(*stream));
  ASSERT_TRUE(server.wait_for_requests(1, 20s));
  // Aborting ends the wait, not the stream. Whether or not "data: hel" had been read by then, the
  // next call must still see it.
  waiting.task.abort();
  auto outcome = waiting.wait();
  // Confirms that the wait was really cut short and did not finish by itself.
  EXPECT_TRUE(outcome.aborted) << outcome.failure;
  go_on->set_value();
  auto event = next(*stream);
  ASSERT_TRUE(event) << static_cast<int>(event.error());
  // "hel" from before the abort and "lo" from after it form one event.
  EXPECT_EQ(event->data, "hello");
}

TEST_F(ServerEventsTest, DroppingTheStreamClosesTheConnection) {
  auto saw_close = std::make_shared<std::promise<bool>>();
  server.on("POST", "/api/chat", [saw_close](const RecordedRequest&, Exchange& out) {
    out.begin_chunked(200);
    out.send_chunk("data: a\n\n");
    saw_close->set_value(out.wait_for_peer_close(20s));
  });
  {
    // The inner block destroys the stream while the server is still waiting.
    auto stream = open("/api/chat");
    ASSERT_TRUE(stream);
    // One event is read first, so the stream is known to work and its destruction is the one
    // reason for the close.
    ASSERT_TRUE(next(*stream));
  }
  auto closed = saw_close->get_future();
  // The server may notice the close a little later, so the test waits for its report instead of
  // checking at once.
  ASSERT_EQ(closed.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(closed.get());
}

}  // namespace
}  // namespace olvarn::server_stream
