// The HTTP client against the stand-in server over real TLS on 127.0.0.1.
#include "http/http.hpp"
#include "http/retry_after.hpp"

#include "runtime/runtime.hpp"
#include "support/run_task.hpp"
#include "support/stand_in_server.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <vector>

namespace olvarn::http {

// Headers in failure messages as "Name: value".
void PrintTo(const Header& header, std::ostream* out) { *out << '"' << header.name << ": " << header.value << '"'; }

namespace {

using namespace std::chrono_literals;
using test_support::Exchange;
using test_support::RecordedRequest;
using test_support::StandInServer;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A body whose every byte depends on its position, so lost or repeated pieces show.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  // The factor 7 changes the letter at each step and the i / 251 term adds one more shift every
  // 251 bytes. Position 0 gives 'a', 1 gives 'h', 26 gives 'a' again, and 251 gives 'q' where the
  // factor alone would give 'p'. The sequence repeats only after 3263 bytes, an odd number, so a
  // lost or doubled block of a power-of-two size misaligns what follows.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

// GoogleTest builds this fixture anew for each test, so the handlers, recorded requests and
// connection counts of one test never reach another. Tests that need a different server, or none,
// use plain TEST with their own names instead.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so no test goes on against a
    // server that did not start.
    auto started = server.start();
    ASSERT_TRUE(started) << started.error();
  }

  Client client(ClientOptions options = {}) {
    // This overwrites whatever the caller put in extra_ca_file. Tests about trust itself therefore
    // call Client::create directly.
    options.extra_ca_file = server.ca_file();
    auto made = Client::create(options);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    // EXPECT above only records a failure. When no client was made, value() throws, which ends the
    // test here instead of handing back an unusable client.
    return std::move(made).value();
  }

  Request get(std::string_view path) {
    Request request;
    // The path is appended as written, with no escaping; the case with a space in the URL depends
    // on that. The method stays at the default of Request, so these requests match handlers
    // registered for GET.
    request.url = server.base_url() + std::string(path);
    return request;
  }

  // The next piece of a streamed body, failing the test when the read does not end in time.
  tl::expected<std::optional<Bytes>, Error> next(ReplyStream& reply) {
    // Two layers become one for the callers: an error means that the read failed or did not
    // finish, an empty optional means the end of the body, and a value is the next piece.
    auto got = test_support::run_task(rt, reply.next_chunk());
    // A read that never finished is reported as Transfer, so a test expecting TimedOut still fails
    // when the client hangs instead of applying its own limit.
    if (!got) return tl::unexpected(Error{ErrorKind::Transfer, "no result", ""});
    return std::move(*got);
  }

  // Members are destroyed in reverse order, so the runtime goes before the server. Clients and
  // replies are locals of the test body and are gone before either.
  StandInServer server;
  runtime::Runtime rt;
};

TEST_F(HttpClientTest, SendsHeadersInOrderAndAddsNoDefaults) {
  server.reply("POST", "/echo", 201, {{"X-One", "1"}, {"Set-Cookie", "a=b"}, {"X-Two", "2"}}, "created");
  auto http = client();
  Request request;
  request.method = "POST";
  request.url = server.base_url() + "/echo?x=1";
  request.headers = {{"Origin", server.base_url()}, {"X-Vyr-Client", "1.5.0"}, {"Authorization", "Bearer t\xC3\xA9"}};
  request.body = bytes_of(R"({"a":1})");
  auto reply = test_support::run_task(rt, http.fetch(request));
  // The outer value tells whether the task finished, the inner one whether the exchange succeeded.
  // The message calls error() only when the first holds and the second does not, because otherwise
  // there is no error to read. The other tests unpack their results the same way.
  ASSERT_TRUE(reply && *reply) << (reply && !*reply ? (*reply).error().detail : "");
  EXPECT_EQ((*reply)->status, 201);
  EXPECT_EQ(text_of((*reply)->body), "created");
  std::vector<std::string> names;
  for (const auto& h : (*reply)->headers) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"X-One", "Set-Cookie", "X-Two", "Content-Length"}));

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const RecordedRequest& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/echo?x=1");
  EXPECT_EQ(r.body, R"({"a":1})");
  ASSERT_FALSE(r.headers.empty());
  EXPECT_EQ(r.headers[0].name, "Host");
  EXPECT_EQ(r.header("Content-Length"), "7");
  // Host and Content-Length are the two headers the client has to supply itself. With them set
  // aside, the rest must equal the caller's list exactly, in the same order.
  test_support::StandInHeaders own;
  for (const auto& h : r.headers) {
    if (h.name != "Host" && h.name != "Content-Length") own.push_back(h);
  }
  // Bytes above 127 travel unchanged; nothing of the library's own (Accept, Expect, User-Agent,
  // a form Content-Type) is added.
  EXPECT_EQ(own, (test_support::StandInHeaders{
                     {"Origin", server.base_url()}, {"X-Vyr-Client", "1.5.0"}, {"Authorization", "Bearer t\xC3\xA9"}}));
}

TEST_F(HttpClientTest, MethodsAndBodies) {
  server.on("*", "/m", [](const RecordedRequest&, Exchange& out) { out.respond(200, {}, "ok"); });
  struct Case {
    std::string method;
    std::string body;
    std::optional<std::string> content_length;
  };
  // An empty body is announced as length 0 for POST and PATCH but not announced at all for GET,
  // DELETE and HEAD. A DELETE that does carry a body gets its length like the others: "[1]" gives
  // 3.
  const std::vector<Case> cases = {
      {"GET", "", std::nullopt}, {"POST", "", "0"},          {"POST", "x=1", "3"},
      {"PUT", "{}", "2"},        {"PATCH", "", "0"},         {"DELETE", "", std::nullopt},
      {"DELETE", "[1]", "3"},    {"HEAD", "", std::nullopt},
  };
  auto http = client();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.method + " body=" + c.body);
    Request request = get("/m");
    request.method = c.method;
    request.body = bytes_of(c.body);
    auto reply = test_support::run_task(rt, http.fetch(request));
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ((*reply)->status, 200);
    // The handler answers "ok" to every method, but a reply to HEAD carries no body, so the client
    // must finish with an empty one and not wait for two bytes.
    EXPECT_EQ(text_of((*reply)->body), c.method == "HEAD" ? "" : "ok");
    // The request log is not cleared between cases, so case i waits for i + 1 entries, and back()
    // is then the request just made.
    ASSERT_TRUE(server.wait_for_requests(i + 1, 5s));
    const auto r = server.requests().back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.body, c.body);
    // Both sides are optionals: nullopt in the table demands that the header is absent, which
    // differs from a header with the value "0".
    EXPECT_EQ(r.header("Content-Length"), c.content_length);
    EXPECT_EQ(r.header_count("Content-Type"), 0u);
  }
}

TEST_F(HttpClientTest, StatusesArePassedOnAsTheyAre) {
  struct Case {
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {204, ""}, {404, R"({"reason":"x"})"}, {500, R"({"reason":"boom","message":"No."})"}};
  for (const auto& c : cases) server.reply("GET", "/s" + std::to_string(c.status), c.status, {}, c.body);
  auto http = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto reply = test_support::run_task(rt, http.fetch(get("/s" + std::to_string(c.status))));
    // A 404 or 500 is still a successful exchange. The error side is kept for requests that got no
    // usable reply, and judging the status is left to the caller.
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ((*reply)->status, c.status);
    EXPECT_EQ(text_of((*reply)->body), c.body);
  }
}

TEST_F(HttpClientTest, TheReplyHeadIsReadLineByLine) {
  // An interim head first, then folded lines, a name that is no token and a second Retry-After.
  server.on("GET", "/head", [](const RecordedRequest&, Exchange& out) {
    // Each odd line tests one rule. The whole 100 head is dropped, X-Interim with it. A line
    // starting with a space or tab continues the value before it, joined by a single space. An
    // empty first line adds nothing, so Retry-After becomes "45" with no leading space. A name
    // with a space inside or before the colon drops that line only.
    out.write_raw(
        "HTTP/1.1 100 Continue\r\nX-Interim: dropped\r\n\r\n"
        "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 2\r\nX-Folded: first\r\n  second\r\n\tthird\r\n"
        "Retry-After:\r\n 45\r\nBad Name: skipped\r\nSpaced : skipped\r\nretry-after: 9\r\n\r\n{}");
    out.close_now();
  });
  auto reply = test_support::run_task(rt, client().fetch(get("/head")));
  ASSERT_TRUE(reply && *reply) << (reply && !*reply ? (*reply).error().detail : "");
  EXPECT_EQ((*reply)->status, 429);
  // Names keep the case they were sent in, and two headers that differ only in case stay two
  // entries in the order of arrival.
  EXPECT_EQ((*reply)->headers, (Headers{{"Content-Length", "2"},
                                        {"X-Folded", "first second third"},
                                        {"Retry-After", "45"},
                                        {"retry-after", "9"}}));
  // With both 45 and 9 present, the first header decides.
  EXPECT_EQ(retry_after_secs((*reply)->headers), 45u);
  EXPECT_EQ(text_of((*reply)->body), "{}");
}

TEST_F(HttpClientTest, RedirectsAreNotFollowed) {
  for (const int status : {301, 302, 303, 307, 308}) {
    server.reply("GET", "/r" + std::to_string(status), status, {{"Location", "/target"}}, "moved");
  }
  // The target exists so that a client which did follow would get status 200, the body "followed"
  // and a second recorded request, and fail each check below.
  server.reply("GET", "/target", 200, {}, "followed");
  auto http = client();
  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    // Clearing the log in each round makes the count of one below apply to this status alone.
    server.clear_requests();
    auto reply = test_support::run_task(rt, http.fetch(get("/r" + std::to_string(status))));
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ((*reply)->status, status);
    EXPECT_EQ(text_of((*reply)->body), "moved");
    ASSERT_NE(find_header((*reply)->headers, "location"), nullptr);
    // The server sent "Location" and the lookup asks for "location", so this also relies on
    // find_header ignoring case.
    EXPECT_EQ(*find_header((*reply)->headers, "location"), "/target");
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(HttpClientTest, BodyLimitIsExactAndDefaultsToOneMebibyte) {
  server.reply("GET", "/ten", 200, {}, "0123456789");
  server.reply("GET", "/mib", 200, {}, pattern(kDefaultBodyLimit));
  server.reply("GET", "/mib-plus", 200, {}, pattern(kDefaultBodyLimit + 1));
  auto http = client();
  struct Case {
    std::string path;
    std::optional<std::size_t> limit;
    bool fits;
  };
  // The limit is inclusive: ten bytes fit a limit of 10 and fail a limit of 9. Zero is a real
  // limit and does not mean unlimited. The last two cases sit exactly at the default and one byte
  // above it.
  const std::vector<Case> cases = {{"/ten", 10, true},
                                   {"/ten", 9, false},
                                   {"/ten", 0, false},
                                   {"/mib", std::nullopt, true},
                                   {"/mib-plus", std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " limit " + (c.limit ? std::to_string(*c.limit) : "default"));
    // The default applies only when the argument is left out, so the cases without a limit need a
    // call of their own.
    auto reply = c.limit ? test_support::run_task(rt, http.fetch(get(c.path), *c.limit))
                         : test_support::run_task(rt, http.fetch(get(c.path)));
    ASSERT_TRUE(reply);
    if (c.fits) {
      ASSERT_TRUE(*reply) << (*reply).error().detail;
    } else {
      ASSERT_FALSE(*reply);
      EXPECT_EQ((*reply).error().kind, ErrorKind::TooLarge);
    }
  }
}

TEST_F(HttpClientTest, AnOverLimitBodyIsNotReadToItsEnd) {
  // A promise cannot be copied, so the handler and the test share one through the pointer. It may
  // be set only once; a second request to this path would make set_value throw.
  auto writes_failed = std::make_shared<std::promise<bool>>();
  server.on("GET", "/endless", [writes_failed](const RecordedRequest&, Exchange& out) {
    out.begin_chunked(200);
    const std::string piece(16'384, 'x');
    bool failed = false;
    // 4096 pieces of 16,384 bytes make the 64 MiB. A failed send shows that the client has closed
    // its end, which is what the test waits for.
    for (int i = 0; i < 4096 && !failed; ++i) failed = !out.send_chunk(piece);  // 64 MiB at most
    writes_failed->set_value(failed);
  });
  auto http = client();
  // The limit equals four pieces of 16,384 bytes, so the fifth goes over it, long before the
  // handler runs out.
  auto reply = test_support::run_task(rt, http.fetch(get("/endless"), 65'536));
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_EQ((*reply).error().kind, ErrorKind::TooLarge);
  auto failed = writes_failed->get_future();
  // The wait is bounded so that a handler that never reports fails the test instead of hanging it.
  ASSERT_EQ(failed.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(failed.get()) << "the client read the whole 64 MiB";
}

TEST_F(HttpClientTest, InvalidRequestsFailBeforeAnythingIsSent) {
  struct Case {
    std::string what;
    Request request;
  };
  // Each header case starts from a valid request, so the header is the only possible reason for
  // the refusal.
  auto with_header = [this](std::string name, std::string value) {
    Request r = get("/x");
    r.headers.push_back({std::move(name), std::move(value)});
    return r;
  };
  std::vector<Case> cases;
  cases.push_back({"line feed in a value", with_header("Authorization", "Bearer a\nInjected: 1")});
  cases.push_back({"carriage return in a value", with_header("Authorization", "Bearer a\r")});
  cases.push_back({"DEL in a value", with_header("X-A", "a\x7f")});
  // The explicit length of 3 is needed: built from the bare literal, the string would stop at the
  // NUL and hold only "a".
  cases.push_back({"NUL in a value", with_header("X-A", std::string("a\0b", 3))});
  cases.push_back({"escape in a value", with_header("X-A", "\x1b[0m")});
  cases.push_back({"space in a name", with_header("X A", "1")});
  cases.push_back({"empty name", with_header("", "1")});
  cases.push_back({"colon in a name", with_header("X:A", "1")});
  Request bad_method = get("/x");
  bad_method.method = "GE T";
  cases.push_back({"method with a space", bad_method});
  Request no_url;
  no_url.url = "not a url";
  cases.push_back({"no URL", no_url});
  Request ftp;
  // The address carries the real port of the server, so a client that tried it would show up in
  // the connection count below.
  ftp.url = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/x";
  cases.push_back({"ftp URL", ftp});
  Request spaced = get("/a b");
  cases.push_back({"space in the URL", spaced});
  auto http = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = test_support::run_task(rt, http.fetch(c.request));
    ASSERT_TRUE(reply);
    ASSERT_FALSE(*reply);
    EXPECT_EQ((*reply).error().kind, ErrorKind::InvalidRequest);
    EXPECT_EQ((*reply).error().message, "The request could not be built.");
  }
  // This must come before the valid request at the end, which opens a connection of its own.
  // Counting connections, not requests, shows that the refusals came before any network use.
  EXPECT_EQ(server.connections_accepted(), 0u);
  // A tab and bytes above 127 are allowed.
  server.reply("GET", "/x", 200);
  auto fine = test_support::run_task(rt, http.fetch(with_header("X-A", "a\tb \xC3\xA9\xFF")));
  ASSERT_TRUE(fine && *fine);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("X-A"), "a\tb \xC3\xA9\xFF");
}

TEST_F(HttpClientTest, TlsNeedsTheExtraCa) {
  server.reply("GET", "/x", 200);
  auto plain = Client::create();  // the system's CAs only
  ASSERT_TRUE(plain);
  auto reply = test_support::run_task(rt, plain->fetch(get("/x")));
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_EQ((*reply).error().kind, ErrorKind::Tls);
  // The failure comes during the handshake, so no request line or header, such as an Authorization
  // value, has left the client.
  EXPECT_TRUE(server.requests().empty());

  auto trusting = client();
  auto again = test_support::run_task(rt, trusting.fetch(get("/x")));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->status, 200);
}

TEST_F(HttpClientTest, TrustIsEachClientsOwnAndReadOnce) {
  server.reply("GET", "/x", 200);
  auto other = test_support::make_test_certificates();
  ASSERT_TRUE(other) << other.error();
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's file.
  const auto other_ca =
      std::filesystem::temp_directory_path() / ("olvarn-other-ca-" + std::to_string(::getpid()) + ".pem");
  ASSERT_TRUE(test_support::write_text_file(other_ca, other->ca_pem));
  ClientOptions elsewhere;
  elsewhere.extra_ca_file = other_ca;
  auto stranger = Client::create(elsewhere);
  std::filesystem::remove(other_ca);  // read when the client was made
  ASSERT_TRUE(stranger) << stranger.error();

  // A client trusting the server's authority connects first; the other one still refuses it.
  auto trusting = client();
  // In the second round the trusting client has already completed an exchange with this server.
  // The stranger must still be refused, so nothing learned from one client's connections may serve
  // another.
  for (int round = 0; round < 2; ++round) {
    auto fine = test_support::run_task(rt, trusting.fetch(get("/x")));
    ASSERT_TRUE(fine && *fine);
    EXPECT_EQ((*fine)->status, 200);
    auto refused = test_support::run_task(rt, stranger->fetch(get("/x")));
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    EXPECT_EQ((*refused).error().kind, ErrorKind::Tls);
  }
  // Both requests come from the trusting client, one per round; the refused ones never got as far
  // as being recorded.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpClientSetup, ExtraCaFileMustHoldCertificates) {
  ClientOptions missing;
  missing.extra_ca_file = "/nonexistent/ca.pem";
  // A bad certificate file is an error of creation, with the path in the message, and does not
  // wait for the first request to show.
  auto made = Client::create(missing);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "Could not read the trusted certificate file /nonexistent/ca.pem.");

  const auto path = std::filesystem::temp_directory_path() / ("olvarn-not-a-cert-" + std::to_string(::getpid()));
  ASSERT_TRUE(test_support::write_text_file(path, "not a certificate\n"));
  ClientOptions junk;
  junk.extra_ca_file = path;
  // A file that can be read but holds no certificate is refused as well.
  EXPECT_FALSE(Client::create(junk));
  std::filesystem::remove(path);
}

TEST_F(HttpClientTest, NoConnectionIsAConnectError) {
  // A port that was free a moment ago: bind, read it, close.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The braces zero the structure, so the port is 0 and bind lets the kernel choose a free one.
  // The getsockname call then writes the chosen port back into the same structure, in network byte
  // order, hence ntohs below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  auto http = client();
  Request request;
  request.url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";
  auto reply = test_support::run_task(rt, http.fetch(request));
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_EQ((*reply).error().kind, ErrorKind::Connect);
  EXPECT_EQ((*reply).error().message, "Could not connect to the server.");
}

TEST_F(HttpClientTest, StreamsPiecesInOrderAndEndsOnce) {
  server.on("GET", "/stream", [](const RecordedRequest&, Exchange& out) {
    out.begin_chunked(200, {{"Content-Type", "text/event-stream"}});
    for (const char* piece : {"one", "two", "three"}) {
      out.send_chunk(piece);
      // The pause separates the pieces in time. The client may still split or join them, so the
      // test compares only the joined text.
      out.pause(30ms);
    }
    out.end_chunked();
  });
  auto http = client();
  auto reply = test_support::run_task(rt, http.send(get("/stream")));
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ((*reply)->status(), 200);
  ASSERT_NE(find_header((*reply)->headers(), "content-type"), nullptr);
  std::string joined;
  // The bound ends the loop even if the client never reports the end; three pieces and the end
  // normally need far fewer rounds.
  for (int i = 0; i < 10; ++i) {
    auto chunk = next(**reply);
    ASSERT_TRUE(chunk) << chunk.error().detail;
    if (!*chunk) break;
    joined += text_of(**chunk);
  }
  EXPECT_EQ(joined, "onetwothree");
  for (int i = 0; i < 2; ++i) {  // the end is reported again, not turned into an error
    auto after = next(**reply);
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
  }
}

TEST_F(HttpClientTest, ASlowReaderPausesTheTransferWithoutLosingBytes) {
  // That is 3,145,745 bytes, about 96 times the buffer of 32,768 set below, so the transfer has to
  // stop and resume many times. The odd 17 bytes keep the end off a buffer boundary.
  const std::string body = pattern(3 * 1'048'576 + 17);
  server.reply("GET", "/big", 200, {}, body);
  ClientOptions options;
  options.stream_buffer_bytes = 32'768;
  options.read_limit = 5s;  // time paused for the reader does not count
  auto http = client(options);
  auto reply = test_support::run_task(rt, http.send(get("/big")));
  ASSERT_TRUE(reply && *reply);
  auto whole = test_support::run_task(rt, (*reply)->read_body(body.size()));
  ASSERT_TRUE(whole && *whole) << (whole && !*whole ? whole->error().detail : "");
  // EXPECT_TRUE is used in place of EXPECT_EQ so that a mismatch does not print two strings of 3
  // MiB.
  EXPECT_TRUE(text_of(**whole) == body);
}

TEST_F(HttpClientTest, BrokenBodiesAreTransferErrors) {
  server.on("GET", "/short", [](const RecordedRequest&, Exchange& out) {
    // The head promises 100 bytes and only 10 follow before the close, so the client must notice
    // the shortfall and not hand over a short body as complete.
    out.begin_raw(200, {}, 100);
    out.write_raw("only ten b");
    out.close_now();
  });
  server.on("GET", "/cut-chunked", [](const RecordedRequest&, Exchange& out) {
    // The connection closes without the final zero-length chunk. That chunk is the only sign that
    // a chunked body is complete, even when the pieces received look whole.
    out.begin_chunked(200);
    out.send_chunk("data: a\n\n");
    out.close_now();
  });
  server.on("GET", "/garbage", [](const RecordedRequest&, Exchange& out) {
    out.write_raw("this is not HTTP\r\n\r\n");
    out.close_now();
  });
  auto http = client();
  for (const char* path : {"/short", "/cut-chunked", "/garbage"}) {
    SCOPED_TRACE(path);
    auto reply = test_support::run_task(rt, http.fetch(get(path)));
    ASSERT_TRUE(reply);
    ASSERT_FALSE(*reply);
    EXPECT_EQ((*reply).error().kind, ErrorKind::Transfer) << (*reply).error().detail;
  }
}

TEST_F(HttpClientTest, ReadLimitEndsAStalledReplyAndRestartsAfterEachRead) {
  server.on("GET", "/stall-head", [](const RecordedRequest&, Exchange& out) { out.wait_for_peer_close(20s); });
  server.on("GET", "/stall-body", [](const RecordedRequest&, Exchange& out) {
    out.begin_chunked(200);
    out.send_chunk("first");
    out.wait_for_peer_close(20s);
  });
  server.on("GET", "/trickle", [](const RecordedRequest&, Exchange& out) {
    out.begin_chunked(200);
    for (int i = 0; i < 8; ++i) {  // 8 gaps of 150 ms: well past the limit in all, never in one gap
      out.pause(150ms);
      out.send_chunk("x");
    }
    out.end_chunked();
  });
  ClientOptions options;
  // The limit is four times the 150 ms gap of the trickle, which leaves room for a slow machine,
  // while the trickle's 1200 ms in all is twice the limit.
  options.read_limit = 600ms;
  auto http = client(options);

  auto head = test_support::run_task(rt, http.fetch(get("/stall-head")));
  ASSERT_TRUE(head);
  ASSERT_FALSE(*head);
  EXPECT_EQ((*head).error().kind, ErrorKind::TimedOut);
  EXPECT_EQ((*head).error().message, "The server did not answer in time.");

  auto body = test_support::run_task(rt, http.send(get("/stall-body")));
  ASSERT_TRUE(body && *body);
  // The first read succeeds and the second must run out of time, so the limit also applies between
  // pieces and not just until the head arrives.
  auto first = next(**body);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(text_of(**first), "first");
  auto stalled = next(**body);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, ErrorKind::TimedOut);

  auto trickle = test_support::run_task(rt, http.fetch(get("/trickle")));
  ASSERT_TRUE(trickle && *trickle) << (trickle && !*trickle ? trickle->error().detail : "");
  EXPECT_EQ(text_of((*trickle)->body), "xxxxxxxx");
}

TEST_F(HttpClientTest, TotalLimitAndItsPerRequestReplacement) {
  server.on("GET", "/stall", [](const RecordedRequest&, Exchange& out) { out.wait_for_peer_close(20s); });
  server.on("GET", "/slow", [](const RecordedRequest&, Exchange& out) {
    // 900 ms lies well past the 300 ms of the client and well within the 10 s given to a single
    // request below.
    out.pause(900ms);
    out.respond(200, {}, "late");
  });
  ClientOptions options;
  options.total_limit = 300ms;
  auto http = client(options);

  auto stalled = test_support::run_task(rt, http.fetch(get("/stall")));
  ASSERT_TRUE(stalled);
  ASSERT_FALSE(*stalled);
  EXPECT_EQ((*stalled).error().kind, ErrorKind::TimedOut);

  auto slow = test_support::run_task(rt, http.fetch(get("/slow")));
  ASSERT_TRUE(slow);
  ASSERT_FALSE(*slow);
  EXPECT_EQ((*slow).error().kind, ErrorKind::TimedOut);

  Request longer = get("/slow");
  longer.total_limit = 10s;  // replaces the client's 300 ms
  auto allowed = test_support::run_task(rt, http.fetch(longer));
  ASSERT_TRUE(allowed && *allowed) << (allowed && !*allowed ? allowed->error().detail : "");
  EXPECT_EQ(text_of((*allowed)->body), "late");

  // Here the client gets no total limit from the test, so the 300 ms of the request alone must end
  // the exchange.
  auto unlimited = client();
  Request shorter = get("/stall");
  shorter.total_limit = 300ms;
  auto cut = test_support::run_task(rt, unlimited.fetch(shorter));
  ASSERT_TRUE(cut);
  ASSERT_FALSE(*cut);
  EXPECT_EQ((*cut).error().kind, ErrorKind::TimedOut);
}

TEST_F(HttpClientTest, ConnectLimitCoversTheTlsHandshake) {
  // A socket that listens but never answers: the kernel completes TCP, nobody speaks TLS.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing calls accept. The backlog lets the TCP connection complete in the kernel, so only the
  // missing TLS answer can hold the client up.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ClientOptions options;
  options.connect_limit = 300ms;
  auto http = client(options);
  Request request;
  request.url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";
  auto reply = test_support::run_task(rt, http.fetch(request));
  ::close(fd);
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  // TCP did connect, so this has to be TimedOut and not Connect.
  EXPECT_EQ((*reply).error().kind, ErrorKind::TimedOut) << (*reply).error().detail;
}

TEST_F(HttpClientTest, CancellingMidStreamClosesTheConnection) {
  auto saw_close = std::make_shared<std::promise<bool>>();
  server.on("GET", "/stream", [saw_close](const RecordedRequest&, Exchange& out) {
    out.begin_chunked(200);
    out.send_chunk("first");
    saw_close->set_value(out.wait_for_peer_close(20s));
  });
  auto http = client();
  auto reply = test_support::run_task(rt, http.send(get("/stream")));
  ASSERT_TRUE(reply && *reply);
  auto first = next(**reply);
  // Reading one piece first makes sure that the head is through and the body has begun, so the
  // cancel below falls in the middle of the stream.
  ASSERT_TRUE(first && *first);

  // A reader waiting for the next piece learns of the cancel.
  auto waiting = test_support::start_task(rt, (*reply)->next_chunk());
  (*reply)->cancel();
  auto outcome = waiting.wait();
  // The waiting task has to finish with a result of its own; the cancel arrives inside that result
  // as an error and does not abort the task.
  ASSERT_TRUE(outcome.value) << outcome.failure;
  ASSERT_FALSE(*outcome.value);
  EXPECT_EQ(outcome.value->error().kind, ErrorKind::Cancelled);
  auto closed = saw_close->get_future();
  ASSERT_EQ(closed.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(closed.get());
}

TEST_F(HttpClientTest, DroppingTheReplyOrAbortingTheTaskAbandonsTheExchange) {
  auto body_close = std::make_shared<std::promise<bool>>();
  auto head_close = std::make_shared<std::promise<bool>>();
  server.on("GET", "/body", [body_close](const RecordedRequest&, Exchange& out) {
    out.begin_chunked(200);
    out.send_chunk("first");
    body_close->set_value(out.wait_for_peer_close(20s));
  });
  server.on("GET", "/head", [head_close](const RecordedRequest&, Exchange& out) {
    head_close->set_value(out.wait_for_peer_close(20s));
  });
  auto http = client();
  {
    auto reply = test_support::run_task(rt, http.send(get("/body")));
    ASSERT_TRUE(reply && *reply);
  }  // dropped with the body unread
  auto body_closed = body_close->get_future();
  ASSERT_EQ(body_closed.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(body_closed.get());

  auto sending = test_support::start_task(rt, http.send(get("/head")));
  // The count includes the earlier request to /body. Waiting for the second makes sure that the
  // abort hits an exchange the server has already received, since otherwise its handler might
  // never run and the promise would stay unset.
  ASSERT_TRUE(server.wait_for_requests(2, 20s));
  sending.task.abort();
  EXPECT_TRUE(sending.wait().aborted);
  auto head_closed = head_close->get_future();
  ASSERT_EQ(head_closed.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(head_closed.get());
}

TEST_F(HttpClientTest, ConnectionsAreReusedAndClosedWhenIdle) {
  server.reply("GET", "/x", 200, {}, "ok");
  ClientOptions options;
  options.idle_close = 300ms;
  auto http = client(options);
  for (int i = 0; i < 3; ++i) {
    auto reply = test_support::run_task(rt, http.fetch(get("/x")));
    ASSERT_TRUE(reply && *reply);
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].connection, seen[1].connection);
  EXPECT_EQ(seen[1].connection, seen[2].connection);
  // Matching connection numbers show the reuse; this adds that the connection is still open before
  // the idle time is tested.
  EXPECT_EQ(server.connections_closed(), 0u);

  // Left alone, the client closes its idle connection; the next request opens a new one.
  EXPECT_TRUE(server.wait_for_connections_closed(1, 20s));
  auto reply = test_support::run_task(rt, http.fetch(get("/x")));
  ASSERT_TRUE(reply && *reply);
  EXPECT_NE(server.requests().back().connection, seen[0].connection);
}

TEST_F(HttpClientTest, ManyRequestsAtOnceShareOneClient) {
  server.on("GET", "/slow", [](const RecordedRequest& request, Exchange& out) {
    out.pause(100ms);
    // Each reply carries the number from its own query, so a reply handed to the wrong request
    // would show.
    out.respond(200, {}, request.query);
  });
  auto http = client();
  std::vector<test_support::StartedTask<tl::expected<Response, Error>>> started;
  for (int i = 0; i < 12; ++i)
    started.push_back(test_support::start_task(rt, http.fetch(get("/slow?" + std::to_string(i)))));
  // All twelve are started before the first wait, and the 100 ms pause makes them overlap. Waiting
  // in order is fine, as each task keeps its own outcome.
  for (int i = 0; i < 12; ++i) {
    auto outcome = started[static_cast<std::size_t>(i)].wait();
    ASSERT_TRUE(outcome.value && *outcome.value) << outcome.failure;
    EXPECT_EQ(text_of((*outcome.value)->body), std::to_string(i));
  }
}

TEST_F(HttpClientTest, AReplyOutlivesItsClient) {
  server.on("GET", "/stream", [](const RecordedRequest&, Exchange& out) {
    out.begin_chunked(200);
    out.send_chunk("a");
    out.pause(50ms);
    out.send_chunk("b");
    out.end_chunked();
  });
  // Declared outside the block so that the reply outlives the client, which is destroyed at the
  // closing brace while the body is still unread.
  std::optional<tl::expected<ReplyStream, Error>> reply;
  {
    auto http = client();
    reply = test_support::run_task(rt, http.send(get("/stream")));
  }
  ASSERT_TRUE(reply && *reply);
  auto body = test_support::run_task(rt, (*reply)->read_body());
  ASSERT_TRUE(body && *body);
  EXPECT_EQ(text_of(**body), "ab");
}

TEST(HttpClientPlain, WorksWithoutTls) {
  StandInServer server;
  test_support::StandInOptions options;
  // Without TLS the base URL needs no certificate, so the client below is made with default
  // options. The fixture does not fit here, as its SetUp starts the server with the default
  // options.
  options.tls = false;
  ASSERT_TRUE(server.start(options));
  server.reply("GET", "/x", 200, {}, "plain");
  runtime::Runtime rt;
  auto http = Client::create();
  ASSERT_TRUE(http);
  Request request;
  request.url = server.base_url() + "/x";
  auto reply = test_support::run_task(rt, http->fetch(request));
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ(text_of((*reply)->body), "plain");
}

}  // namespace
}  // namespace olvarn::http
