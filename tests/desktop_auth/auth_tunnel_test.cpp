// The auth tunnel against the stand-in Olvarn server over TLS: the allow-list, the forwarded
// request, tokens kept from the page, the session query's retries and the sign-outs it triggers.
#include "desktop_auth/auth_tunnel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "meetings/meeting_queue.hpp"
#include "platform/json_read.hpp"
#include "server_api/tunnel_host.hpp"
#include "support/net_loop.hpp"

namespace {

using namespace olvarn;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_support::Exchange;
using test_support::RecordedRequest;
using test_support::StandInHeaders;
using ::testing::HasSubstr;

// The tests compare these sentences by equality, so a change of wording in the tunnel has to be
// made here too.
constexpr std::string_view kNotAllowed = "This authentication operation is not allowed.";
// Expected both when the session query's attempts run out of time and when the connection is
// refused.
constexpr std::string_view kUnreachable = "Cannot reach the Olvarn auth server. Check your connection and retry.";
constexpr std::string_view kInvalid = "The auth server returned an invalid response.";

// The tests here go through call and answer: answer scripts what the server says under /api/auth,
// call runs one tunnel request to its end and returns what the page would get. An expected value
// is the JSON text of status and body; an error is a sentence for the user.
class AuthTunnel : public tunnel_test::ServerFixture {
 protected:
  // The path is the one the page names, without the /api/auth prefix that the tunnel adds. A body
  // of nullopt means the page sent none, which differs from JSON null until the tunnel treats both
  // alike for a POST.
  tl::expected<std::string, std::string> call(std::string path, std::string method,
                                              std::optional<Json> body = std::nullopt,
                                              desktop_auth::AuthTunnelOptions options = {}) {
    return run(desktop_auth::auth_request(app, *auth, std::move(path), std::move(method), std::move(body), options));
  }
  // Answering the same method and path again replaces the earlier answer, which later tests use to
  // change the server's mind midway.
  void answer(const std::string& method, const std::string& path, int status, const std::string& body,
              StandInHeaders extra = {}) {
    extra.push_back({"Content-Type", "application/json"});
    server.reply(method, "/api/auth" + path, status, std::move(extra), body);
  }
};

// The ten that pass are the seven posts of the next test, GET /get-session, POST /sign-out and
// POST /sign-in/social. Matching is exact in method and path: other case, a trailing slash, a
// query string or the /api/auth prefix is enough for a refusal.
TEST_F(AuthTunnel, OnlyTheTenOperationsPass) {
  signed_in();
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"GET", "/sign-out"},           {"POST", "/get-session"},        {"DELETE", "/sign-out"},
      {"post", "/sign-in/email"},     {"POST", "/sign-in/email/"},     {"POST", "/Sign-In/email"},
      {"POST", "/sign-in/email?x=1"}, {"POST", "/api/auth/sign-out"},  {"POST", "/sign-in/username"},
      {"GET", "/sign-in/social"},     {"POST", ""},                    {"POST", "/email-otp"},
  };
  for (const auto& [method, path] : refused) {
    SCOPED_TRACE(method + " " + path);
    auto reply = call(path, method, Json::object());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), kNotAllowed);
  }
  // A refusal comes before any side effect: no request leaves and the credential store is not even
  // read.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(store->operations(credentials::CredentialOperation::Read), 0u);
  EXPECT_EQ(saved_token(), "tok-1");
}

TEST_F(AuthTunnel, ForwardsWithTheSavedTokenAndKeepsEveryTokenFromThePage) {
  signed_in();
  // Every reply carries a token at the top and in its session object; neither may reach the page.
  const std::string reply_body = R"({"token":"t-top","session":{"id":"s1","token":"t-session"},"user":{"id":"u1"}})";
  // Only the two token members are gone; ids and the rest of the reply pass through, wrapped with
  // the HTTP status.
  const std::string stripped = R"({"status":200,"body":{"session":{"id":"s1"},"user":{"id":"u1"}}})";
  const std::vector<std::string> posts = {"/sign-in/email",
                                          "/sign-up/email",
                                          "/email-status",
                                          "/email-otp/send-verification-otp",
                                          "/email-otp/verify-email",
                                          "/email-otp/request-password-reset",
                                          "/email-otp/reset-password"};
  for (const auto& path : posts) {
    SCOPED_TRACE(path);
    // Clearing the record each round lets the size check below prove that one call makes exactly
    // one request.
    server.clear_requests();
    answer("POST", path, 200, reply_body);
    const Json body = {{"email", "ada@example.com"}};
    auto reply = call(path, "POST", body);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, stripped);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/auth" + path);
    // The whole header list is compared, so an additional header fails the test as surely as a
    // missing one. The bearer value comes from the saved token, not from anything the page passed.
    EXPECT_EQ(tunnel_test::own_headers(seen[0]), (StandInHeaders{{"Origin", origin},
                                                                 {"X-Vyr-Client", "1.5.0"},
                                                                 {"Authorization", "Bearer tok-1"},
                                                                 {"Content-Type", "application/json"}}));
    EXPECT_EQ(seen[0].body, body.dump());
  }
  server.clear_requests();
  answer("GET", "/get-session", 200, reply_body);
  auto session = call("/get-session", "GET");
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(*session, stripped);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // A GET carries no body, and so no Content-Type either; that is the only difference from the
  // header list of the posts.
  EXPECT_EQ(tunnel_test::own_headers(seen[0]),
            (StandInHeaders{{"Origin", origin}, {"X-Vyr-Client", "1.5.0"}, {"Authorization", "Bearer tok-1"}}));
  EXPECT_TRUE(seen[0].body.empty());
  EXPECT_EQ(saved_token(), "tok-1");  // no header token: nothing saved
}

// Nothing calls signed_in here, so no token is saved. The server still gets a JSON object from a
// POST: both a missing body and JSON null are sent as "{}".
TEST_F(AuthTunnel, SignedOutCallsGoWithoutAuthorizationAndPostsWithoutBodySendAnEmptyObject) {
  answer("POST", "/email-status", 200, R"({"exists":false})");
  auto reply = call("/email-status", "POST", std::nullopt);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, R"({"status":200,"body":{"exists":false}})");
  auto with_null = call("/email-status", "POST", Json(nullptr));
  ASSERT_TRUE(with_null);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(r.header_count("Authorization"), 0u);
  }
}

// With no token there is nothing to ask the server about, so the tunnel itself gives the reply a
// server would give for no session: status 200 and a null body.
TEST_F(AuthTunnel, SessionQueryWithoutASavedTokenIsAnsweredHere) {
  auto reply = call("/get-session", "GET");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, R"({"status":200,"body":null})");
  EXPECT_TRUE(server.requests().empty());
}

// A token is saved only from the set-auth-token header, and only for a successful sign-in or
// sign-up. The "body-token" in each reply must be neither saved nor shown.
TEST_F(AuthTunnel, HeaderTokenOfASignInIsSaved) {
  struct Case {
    const char* why;
    std::string path;
    int status;
    std::string token;
    // nullopt means that nothing may be saved.
    std::optional<std::string> saved;
  };
  // The tab is accepted as part of a token, while the bytes C3 and A9 lie above 126 and rule the
  // token out. In that case, too, the page gets the normal reply; only the saving is skipped.
  const std::vector<Case> cases = {
      {"e-mail sign-in", "/sign-in/email", 200, "new-token.1", "new-token.1"},
      {"sign-up", "/sign-up/email", 200, "t\tab", "t\tab"},
      {"a byte above 126", "/sign-in/email", 200, "bad\xC3\xA9", std::nullopt},
      {"an error status", "/sign-in/email", 401, "never", std::nullopt},
      {"another path", "/email-otp/verify-email", 200, "not-kept", std::nullopt},
  };
  // Each round starts by removing the saved token, so what is found at its end can only come from
  // this round's reply.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    (void)store->remove(token_key());
    answer("POST", c.path, c.status, R"({"user":{"id":"u1"},"token":"body-token"})", {{"set-auth-token", c.token}});
    auto reply = call(c.path, "POST", Json{{"email", "a@b.c"}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "{\"status\":" + std::to_string(c.status) + R"(,"body":{"user":{"id":"u1"}}})");
    EXPECT_EQ(saved_token(), c.saved);
  }
}

// Meetings belong to the account that was signed in when they were opened. The tunnel tells a new
// account by comparing tokens: an equal one leaves the meetings alone, a different one cuts them
// off.
TEST_F(AuthTunnel, ASignInOverAnotherSignInDropsTheMeetingsOfTheEarlierOne) {
  auto meetings_client = http::Client::create();
  ASSERT_TRUE(meetings_client);
  auto meetings_state = std::make_shared<meetings::MeetingsState>(*meetings_client);
  // auth_request receives no meetings argument; it reaches this state through the app's registry,
  // so without this line the sign-ins would have no meetings to drop.
  app.registry.manage(meetings_state);
  // ASSERT_TRUE returns from this lambda only, so after a failed sign-in the test goes on to the
  // checks that follow.
  auto sign_in = [&](const std::string& token) {
    answer("POST", "/sign-in/email", 200, R"({"user":{"id":"u1"}})", {{"set-auth-token", token}});
    auto reply = call("/sign-in/email", "POST", Json{{"email", "a@b.c"}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(saved_token(), token);
  };
  signed_in("tok-1");
  const auto earlier = meetings::open_meeting(*meetings_state);
  sign_in("tok-1");  // the same sign-in again
  EXPECT_TRUE(meetings::belongs_to_current_account(*meetings_state, *earlier));
  sign_in("tok-2");  // another account, no sign-out in between
  EXPECT_FALSE(meetings::belongs_to_current_account(*meetings_state, *earlier));
  EXPECT_FALSE(meetings::has_unsaved_meetings(*meetings_state));
  // A sign-in with no token saved finds nothing of another sign-in to drop.
  const auto later = meetings::open_meeting(*meetings_state);
  (void)store->remove(token_key());
  // The token differs from both earlier ones, but none is saved at this moment, so there is no
  // previous sign-in to compare with and the meeting stays.
  sign_in("tok-3");
  EXPECT_TRUE(meetings::belongs_to_current_account(*meetings_state, *later));
}

// The store's own messages, "locked" and "no bus", must not reach the page; it gets a fixed
// sentence instead.
TEST_F(AuthTunnel, CredentialStoreFailuresAreItsSentences) {
  signed_in();
  answer("POST", "/sign-in/email", 200, "{}", {{"set-auth-token", "fresh"}});
  store->fail(credentials::CredentialOperation::Write,
              credentials::CredentialError{credentials::CredentialErrorKind::Failed, "locked"});
  // The server accepted this sign-in, yet the call is an error, because a token that cannot be
  // saved leaves no session to continue with.
  auto unsaved = call("/sign-in/email", "POST", Json::object());
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error(), "Could not securely save the Olvarn session.");

  store->fail(credentials::CredentialOperation::Read,
              credentials::CredentialError{credentials::CredentialErrorKind::Unavailable, "no bus"});
  // The token is read before anything is sent, so a failing read ends the query. It must not pass
  // for "no token saved", which would be answered as signed out.
  auto unread = call("/get-session", "GET");
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error(), "The system keyring is unavailable.");
}

// An error status is not a tunnel error: if the body is JSON, the page gets both and judges for
// itself. What makes a reply invalid is a body that does not parse, whatever the status.
TEST_F(AuthTunnel, ErrorStatusesAndInvalidBodies) {
  signed_in();
  answer("POST", "/sign-in/email", 401, R"({"code":"INVALID_EMAIL_OR_PASSWORD","message":"Invalid"})");
  auto refused = call("/sign-in/email", "POST", Json::object());
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(*refused, R"({"status":401,"body":{"code":"INVALID_EMAIL_OR_PASSWORD","message":"Invalid"}})");

  server.reply("POST", "/api/auth/email-status", 502, {{"Content-Type", "text/html"}}, "<html>Bad gateway</html>");
  auto html = call("/email-status", "POST", Json::object());
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error(), kInvalid);

  // A success status does not help: an empty body is no JSON document, so this 200 is as invalid
  // as the 502 above.
  server.reply("POST", "/api/auth/email-status", 200, {}, "");
  auto empty = call("/email-status", "POST", Json::object());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), kInvalid);
}

TEST_F(AuthTunnel, SessionRepliesNestedTooDeepAreInvalidAndKeepTheSession) {
  signed_in();
  // {"user":{"k":{"k":…}}}, `depth` levels in all.
  const auto nested = [](std::size_t depth) {
    std::string out = R"({"user":)";
    // For depth 3 the loop adds one "k" level, then comes "{}" and 2 closing braces:
    // {"user":{"k":{}}}. The outer object and the innermost "{}" are always there, so depth must
    // be at least 2.
    for (std::size_t i = 2; i < depth; ++i) out += R"({"k":)";
    out += "{}";
    out.append(depth - 1, '}');
    return out;
  };
  struct Case {
    const char* what;
    std::size_t depth;
    bool readable;
  };
  const Case cases[] = {{"at the limit", platform::kJsonDepthLimit, true},
                        {"about 75,000 deep", 75'000, false},
                        {"one over", platform::kJsonDepthLimit + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = nested(c.depth);
    answer("GET", "/get-session", 200, body);
    auto reply = call("/get-session", "GET");
    if (c.readable) {
      ASSERT_TRUE(reply) << reply.error();
      // The limit applies to the server's body alone: the wrapper around it adds a level, and the
      // answer still goes out whole.
      EXPECT_EQ(*reply, R"({"status":200,"body":)" + body + "}");
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), kInvalid);
    }
    // An unreadable reply says nothing about the session, so it must not sign the user out as a
    // null body does.
    EXPECT_EQ(saved_token(), "tok-1");
  }
}

// Every case gets the same 429 with a header token. The tunnel passes the status on, keeps the
// saved token and sends one request only.
TEST_F(AuthTunnel, RateLimitsReachThePageAndChangeNoSession) {
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    // Set for every case whose body is JSON; the HTML body cannot be passed on.
    std::string answered;  // empty: the sentence kInvalid
  };
  const Case cases[] = {
      // A rate-limited sign-in that still names a token: the token is neither kept nor shown.
      {"POST", "/sign-in/email", R"({"token":"body-token","message":"Too many requests"})",
       R"({"status":429,"body":{"message":"Too many requests"}})"},
      {"POST", "/sign-up/email", R"({"code":"TOO_MANY_REQUESTS"})", R"({"status":429,"body":{"code":"TOO_MANY_REQUESTS"}})"},
      // A rate-limited session query is no lost session, and it is not tried again.
      {"GET", "/get-session", "null", R"({"status":429,"body":null})"},
      // A rate-limited sign-out is unconfirmed: the session stays.
      {"POST", "/sign-out", R"({"message":"slow down"})", R"({"status":429,"body":{"message":"slow down"}})"},
      {"POST", "/email-otp/send-verification-otp", "<html>Too many requests</html>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    signed_in();
    server.clear_requests();
    // Sixty seconds is more than the session query is willing to wait, so even that path returns
    // at once instead of trying again.
    answer(c.method, c.path, 429, c.body, {{"Retry-After", "60"}, {"set-auth-token", "header-token"}});
    // The method is a char pointer, so it is made a string to compare its text rather than its
    // address. The GET goes without a body.
    auto reply = call(c.path, c.method, std::string(c.method) == "POST" ? std::optional<Json>(Json{{"email", "a@b.c"}})
                                                                       : std::nullopt);
    if (c.answered.empty()) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), kInvalid);
    } else {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(*reply, c.answered);
    }
    EXPECT_EQ(saved_token(), "tok-1");
    EXPECT_EQ(server.requests().size(), 1u);
  }
  // The browser sign-in's start, rate limited, is the start's own sentence and opens nothing.
  server.reply("POST", "/api/desktop/start", 429, {{"Retry-After", "60"}}, R"({"flow":"f1"})");
  // The reply names a flow, but with status 429 it must not be used, so no browser opens.
  auto social = call("/sign-in/social", "POST");
  ASSERT_FALSE(social);
  EXPECT_EQ(social.error(), "Could not start sign-in. Please wait and retry.");
  EXPECT_TRUE(app.opened_urls().empty());
}

// An attempt's limit covers its connection and TLS handshake as well: it is long enough for those
// on a loaded machine, or an attempt may end before the server sees it. A stalled request holds
// until the client gives it up, whatever the limit.
constexpr auto kAttemptLimit = 2s;

// Scripted session queries: the first `slow` attempts stall until their limit ends them.
class SessionRetries : public AuthTunnel {
 protected:
  // The count rises before the comparison: with slow = 2, attempts 1 and 2 stall and attempt 3 is
  // answered. A stalled attempt ends when the client closes the connection; the 20 seconds only
  // bound the wait and must stay well above the attempt limit.
  void script(int slow) {
    server.on("GET", "/api/auth/get-session", [this, slow](const RecordedRequest&, Exchange& out) {
      if (++attempts_ <= slow) {
        out.wait_for_peer_close(20s);
        return;
      }
      out.respond(200, {{"Content-Type", "application/json"}}, R"({"session":{"id":"s9","token":"x"}})");
    });
  }
  // Only the limit of a single attempt is shortened; the other options keep their defaults, so the
  // number of attempts is the tunnel's own.
  desktop_auth::AuthTunnelOptions quick() {
    desktop_auth::AuthTunnelOptions options;
    options.session_attempt_limit = kAttemptLimit;
    return options;
  }
  // Atomic because a test may read it while the server's handler is adding to it.
  std::atomic<int> attempts_{0};
};

// Runs in real time: two attempts of 2 seconds each pass before the third is answered.
TEST_F(SessionRetries, TwoTimeOutsThenTheThirdReplyCounts) {
  signed_in();
  script(2);
  auto reply = call("/get-session", "GET", std::nullopt, quick());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, R"({"status":200,"body":{"session":{"id":"s9"}}})");
  EXPECT_EQ(attempts_.load(), 3);
  EXPECT_EQ(logs.count("auth.session attempt=1 status=retry"), 1u);
  EXPECT_EQ(logs.count("auth.session attempt=2 status=retry"), 1u);
  // Two lines for three attempts: a retry is logged when another attempt follows, not for each
  // attempt.
  EXPECT_EQ(logs.count("status=retry"), 2u);
}

TEST_F(SessionRetries, ThreeTimeOutsAreUnreachable) {
  signed_in();
  script(3);
  auto reply = call("/get-session", "GET", std::nullopt, quick());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), kUnreachable);
  EXPECT_EQ(attempts_.load(), 3);
  // The third time-out has no attempt after it, so it is not logged as a retry.
  EXPECT_EQ(logs.count("status=retry"), 2u);
  // Failing to reach the server is no proof of a lost session, so the token stays for the next
  // query.
  EXPECT_EQ(saved_token(), "tok-1");
}

// A refused connection ends the query at the first attempt, unlike a time-out, though the page
// reads the same sentence for both.
TEST_F(SessionRetries, RefusedConnectionIsNotRetried) {
  signed_in();
  server.stop();
  auto reply = call("/get-session", "GET", std::nullopt, quick());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), kUnreachable);
  EXPECT_EQ(logs.count("status=retry"), 0u);
}

TEST_F(SessionRetries, OtherPathsAreNotRetried) {
  signed_in();
  server.on("POST", "/api/auth/email-status", [this](const RecordedRequest&, Exchange& out) {
    ++attempts_;
    out.wait_for_peer_close(20s);
  });
  desktop_auth::AuthTunnelOptions options = quick();
  // The e-mail check runs under the client's own limit; a shorter client shows it gives up once.
  http::ClientOptions short_client;
  short_client.total_limit = kAttemptLimit;
  short_client.extra_ca_file = server.ca_file();
  auto made = http::Client::create(short_client);
  ASSERT_TRUE(made);
  // Shares the fixture's origin and store, so the shorter client is the only difference from the
  // usual state.
  auto quick_auth = std::make_shared<desktop_auth::DesktopAuthState>(origin, "com.vyr.app", *made, store);
  auto reply = run(desktop_auth::auth_request(app, *quick_auth, "/email-status", "POST", Json::object(), options));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), kUnreachable);
  EXPECT_EQ(attempts_.load(), 1);
  EXPECT_EQ(logs.count("status=retry"), 0u);
}

// The session query's rate limits on one loop in virtual time: each wait before a retry is read
// from the loop's clock, never sat through.
asio::awaitable<void> ask_session(shell::AppHandle& app, desktop_auth::DesktopAuthState& auth,
                                  desktop_auth::AuthTunnelOptions options,
                                  std::optional<tl::expected<std::string, std::string>>& out) {
  // The result stays empty until the query has ended, which is what the test polls for. The app,
  // the state and the result are held by reference across every suspension, so they must outlive
  // the coroutine; the options are its own copy.
  out = co_await desktop_auth::auth_request(app, auth, "/get-session", "GET", std::nullopt, options);
}

// Retry-After is honoured only as a number of seconds and only when short: 5 is waited out, 6 is
// not. Waits and time-outs draw on the same three attempts.
TEST_F(SessionRetries, ARateLimitThatEndsSoonIsWaitedOutWithinTheThreeAttempts) {
  struct Reply {
    int status;
    std::optional<std::string> retry_after;
  };
  struct Case {
    const char* why;
    std::vector<Reply> replies;                  // the attempts' answers, in turn
    std::vector<std::chrono::seconds> waits;     // before the second and third attempts
    std::string answered;
  };
  const std::string session = R"({"status":200,"body":{"session":{"id":"s9"}}})";
  const std::string limited = R"({"status":429,"body":{"message":"slow down"}})";
  // In the second case the waits are 1 and 2 seconds; the third answer asks for 1 more, but no
  // attempt is left, so it goes to the page. A case with no waits expects its first answer to be
  // final.
  const Case cases[] = {
      {"two short limits, then the session", {{429, "2"}, {429, "+5"}, {200, {}}}, {2s, 5s}, session},
      {"limited every time: the third answer counts", {{429, "1"}, {429, "2"}, {429, "1"}}, {1s, 2s}, limited},
      {"a limit past the cap reaches the page at once", {{429, "6"}}, {}, limited},
      {"a limit that names no time", {{429, {}}}, {}, limited},
      {"the date form", {{429, "Wed, 21 Oct 2026 07:28:00 GMT"}}, {}, limited},
      {"another refusal is no rate limit", {{503, "1"}}, {}, R"({"status":503,"body":{"message":"slow down"}})"},
  };
  signed_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    attempts_ = 0;
    // The handler stays registered after this round, so it shares ownership of the replies rather
    // than pointing into the loop's variables.
    auto replies = std::make_shared<std::vector<Reply>>(c.replies);
    server.on("GET", "/api/auth/get-session", [this, replies](const RecordedRequest&, Exchange& out) {
      const auto n = static_cast<std::size_t>(attempts_++);
      // An attempt beyond the script gets a session, so one retry too many shows up as a wrong
      // answer and count instead of reading past the end.
      const Reply reply = n < replies->size() ? (*replies)[n] : Reply{200, {}};
      StandInHeaders headers{{"Content-Type", "application/json"}};
      if (reply.retry_after) headers.push_back({"Retry-After", *reply.retry_after});
      out.respond(reply.status, headers,
                  reply.status == 200 ? R"({"session":{"id":"s9","token":"x"}})" : R"({"message":"slow down"})");
    });
    asr::testing::NetLoop loop;
    desktop_auth::AuthTunnelOptions options = quick();
    // The waits before retries now follow the loop's clock, which moves only when the test
    // advances it.
    options.clock = &loop.clock;
    std::optional<tl::expected<std::string, std::string>> reply;
    loop.spawn(ask_session(app, *auth, options, reply));
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      SCOPED_TRACE("wait " + std::to_string(i + 1));
      // Both conditions are needed. The count rises as soon as the server has the request, before
      // the client has read the answer and begun to wait; advancing the clock then would be too
      // early.
      ASSERT_TRUE(loop.until([&] { return attempts_ == static_cast<int>(i) + 1 && loop.clock.sleepers() == 1; }));
      ASSERT_TRUE(loop.clock.next_deadline());
      // Measured before the clock moves, so this is the full wait that the tunnel chose.
      EXPECT_EQ(*loop.clock.next_deadline() - loop.clock.now(), c.waits[i]);
      loop.advance(c.waits[i]);
    }
    ASSERT_TRUE(loop.until([&] { return reply.has_value(); }));
    ASSERT_TRUE(*reply) << reply->error();
    EXPECT_EQ(**reply, c.answered);
    // One attempt more than there were waits: two waits make three attempts, none makes one.
    EXPECT_EQ(attempts_.load(), static_cast<int>(c.waits.size()) + 1);
    EXPECT_TRUE(loop.failures.empty());
    EXPECT_EQ(saved_token(), "tok-1") << "a rate limit is no lost session";
  }
  EXPECT_EQ(logs.count("auth.session attempt=1 status=retry retry_after=2"), 1u);
  EXPECT_EQ(logs.count("auth.session attempt=2 status=retry retry_after=5"), 1u);
  // The log runs across all cases: two retries each from the first and second, none from the
  // others.
  EXPECT_EQ(logs.count("status=retry"), 4u);
}

// A 200 with a null body is the server's word that the session is gone, so the token is removed.
// The same null body under a 429 leaves it in place.
TEST_F(AuthTunnel, LostSessionSignsOutLocally) {
  signed_in();
  answer("GET", "/get-session", 200, "null");
  auto reply = call("/get-session", "GET");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, R"({"status":200,"body":null})");
  EXPECT_EQ(saved_token(), std::nullopt);

  // A removal that fails is the answer instead.
  signed_in();
  store->fail(credentials::CredentialOperation::Remove,
              credentials::CredentialError{credentials::CredentialErrorKind::Failed, "locked"});
  // The null answer registered above still stands. Reporting it while the token remains would make
  // the page believe in a sign-out that did not happen.
  auto kept = call("/get-session", "GET");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), "Could not remove Olvarn's saved session.");
}

TEST_F(AuthTunnel, ConfirmedSignOutRemovesTheTokenAndAnUnconfirmedOneKeepsIt) {
  signed_in();
  answer("POST", "/sign-out", 500, R"({"message":"down"})");
  auto failed = call("/sign-out", "POST");
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(*failed, R"({"status":500,"body":{"message":"down"}})");
  // Without the server's confirmation the session may still be live there, so the token is kept
  // and the user can try again.
  EXPECT_EQ(saved_token(), "tok-1");

  answer("POST", "/sign-out", 200, R"({"success":true})");
  auto done = call("/sign-out", "POST");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, R"({"status":200,"body":{"success":true}})");
  EXPECT_EQ(saved_token(), std::nullopt);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The second attempt still carries the token: it is removed only after the server's reply, since
  // the request needs it.
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[1].body, "{}");
}

TEST_F(AuthTunnel, SocialSignInOpensTheBrowserAndForwardsNothing) {
  server.on("POST", "/api/desktop/start", [this](const RecordedRequest&, Exchange& out) {
    out.respond(200, {{"Content-Type", "application/json"}},
                Json{{"flow", "f1"}, {"url", origin + "/api/desktop/authorize?flow=f1"}}.dump());
  });
  auto reply = call("/sign-in/social", "POST", Json{{"provider", "google"}});
  ASSERT_TRUE(reply) << reply.error();
  // This reply is made by the tunnel, not forwarded; the page is told not to redirect because the
  // sign-in goes on in the browser.
  EXPECT_EQ(*reply, R"({"status":200,"body":{"redirect":false}})");
  EXPECT_EQ(app.opened_urls(), (std::vector<std::string>{origin + "/api/desktop/authorize?flow=f1"}));
  // rfind with position 0 tests for a prefix: it gives 0 if the path begins with /api/auth and
  // npos otherwise.
  for (const auto& r : server.requests()) EXPECT_EQ(r.path.rfind("/api/auth", 0), std::string::npos);

  server.reply("POST", "/api/desktop/start", 500, {}, "");
  auto failed = call("/sign-in/social", "POST");
  ASSERT_FALSE(failed);
  // Any failure to start gives this one sentence, here for a 500 as for the 429 earlier.
  EXPECT_EQ(failed.error(), "Could not start sign-in. Please wait and retry.");
}

}  // namespace
