// Browser sign-in and deep links against the stand-in Olvarn server over TLS.
#include "desktop_auth/sign_in.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "desktop_auth/saved_session.hpp"
#include "platform/credentials/memory_store.hpp"
#include "runtime/clock.hpp"
#include "support/recording_app.hpp"
#include "support/run_task.hpp"
#include "support/stand_in_client.hpp"
#include "support/stand_in_server.hpp"

namespace {

using namespace olvarn;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_support::RecordedRequest;
using test_support::StandInServer;

using RecordingApp = test_support::RecordingApp;

// Builds a complete sign-in state around a local TLS server, a virtual clock and an in-memory
// store. Tests either run the real start step or plant a pending attempt with set_pending, then
// complete it with finish or through the deep-link handlers.
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    http::ClientOptions options;
    options.total_limit = 20s;
    auto client = test_support::client_for(server_, options);
    ASSERT_TRUE(client) << client.error();
    // Trailing slashes are cut because the tests append paths that begin with one and compare
    // origin_ with the Origin header, which carries none.
    origin_ = server_.base_url();
    while (!origin_.empty() && origin_.back() == '/') origin_.pop_back();
    store_ = std::make_shared<credentials::InMemoryCredentialStore>();
    // Shares store_ and clock_ with the tests, so a test can make a save fail or let an attempt
    // grow old without waiting.
    auth_ = std::make_shared<desktop_auth::DesktopAuthState>(origin_, "com.vyr.app", std::move(*client), store_, clock_);
    // The deep-link handlers are given the app but no sign-in state, so the state has to be
    // registered here for them to reach it.
    app_.registry.manage(auth_);
  }

  // Answers the start request with flow "flow-1" and the given browser URL, and keeps the
  // challenge for the exchange handler to check. The lambda copies url because it runs after this
  // function has returned.
  void serve_start(std::string url) {
    server_.on("POST", "/api/desktop/start", [url](const RecordedRequest& request, test_support::Exchange& out) {
      const Json body = Json::parse(request.body, nullptr, false);
      challenge_seen() = body.value("challenge", "");
      out.respond(200, {{"Content-Type", "application/json"}}, Json{{"flow", "flow-1"}, {"url", url}}.dump());
    });
  }
  // A function-level static outlives the fixture, so it holds the last challenge received until
  // another start request overwrites it.
  static std::string& challenge_seen() {
    static std::string value;
    return value;
  }

  std::optional<std::string> saved_token() {
    return store_->peek(credentials::CredentialKey{"com.vyr.app", desktop_auth::session_account(origin_)});
  }

  // Plants an attempt without a start request, replacing one already pending. Its age counts from
  // the virtual clock's present time. The caller must not hold pending_mutex, which is locked
  // here.
  void set_pending(std::string flow, std::string verifier = "v") {
    std::lock_guard lock(auth_->pending_mutex);
    auth_->pending = desktop_auth::PendingSignIn{std::move(flow), std::move(verifier), clock_.now()};
  }

  // Flattens two layers into one: a task that did not finish becomes an error whose text matches
  // none of the expected sentences.
  tl::expected<void, std::string> finish(const std::string& url) {
    auto done = test_support::run_task(rt_, desktop_auth::finish_sign_in(rt_, *auth_, url));
    if (!done) return tl::make_unexpected(std::string("did not finish"));
    return *done;
  }

  // Members are built from top to bottom, so rt_ must come before app_, and clock_context_ before
  // clock_, which are constructed from them.
  StandInServer server_;
  runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 2}};
  boost::asio::io_context clock_context_;
  runtime::VirtualClock clock_{clock_context_};
  RecordingApp app_{rt_};
  std::string origin_;
  std::shared_ptr<credentials::InMemoryCredentialStore> store_;
  std::shared_ptr<desktop_auth::DesktopAuthState> auth_;
};

TEST(Pkce, ChallengeIsS256OfTheVerifier) {
  // RFC 7636, appendix B.
  EXPECT_EQ(desktop_auth::s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const auto a = desktop_auth::make_pkce();
  const auto b = desktop_auth::make_pkce();
  // 43 characters is also the shortest verifier that PKCE permits.
  EXPECT_EQ(a.verifier.size(), 43u);
  // A SHA-256 digest has 256 bits; at 6 bits per base64url character that fills 42 characters and
  // part of a 43rd, with no padding.
  EXPECT_EQ(a.challenge.size(), 43u);
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_EQ(a.challenge, desktop_auth::s256_challenge(a.verifier));
}

TEST_F(SignIn, WholeBrowserSignInThroughTheDeepLink) {
  serve_start(origin_ + "/api/desktop/authorize?flow=flow-1");
  server_.on("POST", "/api/desktop/exchange", [](const RecordedRequest& request, test_support::Exchange& out) {
    const Json body = Json::parse(request.body, nullptr, false);
    const std::string verifier = body.value("verifier", "");
    // Hashes the verifier sent now and compares it with the challenge from the start request, so
    // the exchange succeeds only if both came from the same pair.
    const bool pkce_ok = desktop_auth::s256_challenge(verifier) == challenge_seen();
    // A wrong verifier, code or flow gets a 400 and no token, which makes the event and
    // saved-token checks below fail.
    if (!pkce_ok || body.value("code", "") != "code-1" || body.value("flow", "") != "flow-1") {
      out.respond(400, {{"Content-Type", "application/json"}}, R"({"reason":"bad-code","message":"x"})");
      return;
    }
    out.respond(200, {{"Content-Type", "application/json"}}, R"({"token":"session-token-1"})");
  });

  auto started = test_support::run_task(rt_, desktop_auth::start_desktop_sign_in(app_, *auth_));
  ASSERT_TRUE(started);
  // Three layers are unwrapped in turn: whether the task finished, whether the start succeeded,
  // and the JSON it returned.
  ASSERT_TRUE(*started) << started->error();
  EXPECT_EQ(**started, (Json{{"redirect", false}}));
  ASSERT_EQ(app_.opened.size(), 1u);
  EXPECT_EQ(app_.opened[0], origin_ + "/api/desktop/authorize?flow=flow-1");

  const auto requests = server_.requests();
  // The exchange waits for the callback link, so at this point the start request stands alone.
  ASSERT_EQ(requests.size(), 1u);
  const auto& start = requests[0];
  ASSERT_GE(start.headers.size(), 3u);
  EXPECT_EQ(start.header("Origin"), origin_);
  EXPECT_EQ(start.header("X-Vyr-Client"), "1.5.0");
  EXPECT_EQ(start.header("Content-Type"), "application/json");
  EXPECT_FALSE(start.header("Authorization"));
  const Json start_body = Json::parse(start.body);
  // The identifier serves as the link scheme, the same one the callback below arrives with.
  EXPECT_EQ(start_body["scheme"], "com.vyr.app");
  EXPECT_EQ(start_body["challenge"].get<std::string>().size(), 43u);

  desktop_auth::handle_deep_links(app_, {"com.vyr.app://auth/callback?flow=flow-1&code=code-1"});
  // The handler returns no outcome, so the test waits for the event that reports it.
  ASSERT_TRUE(app_.wait_for_events(1));
  EXPECT_EQ(app_.events[0], (std::pair<std::string, Json>{"vyr:auth-completed", Json{{"success", true}}}));
  // The window is brought forward before the page hears the result.
  EXPECT_EQ(app_.log, (std::vector<std::string>{"present main", "emit vyr:auth-completed"}));
  EXPECT_EQ(saved_token(), "session-token-1");
  std::lock_guard lock(auth_->pending_mutex);
  EXPECT_FALSE(auth_->pending);  // consumed
}

TEST_F(SignIn, StartFailures) {
  // An earlier attempt is planted to show that a failed start does not overwrite it.
  set_pending("earlier");
  struct Case {
    int status;
    std::string body;
    const char* error;
  };
  // Right path on the wrong host; a later row has the right host with the wrong path. Both must
  // match before a URL goes to the browser.
  const std::string other_host = "https://evil.example/api/desktop/authorize";
  // A redirect counts as a refusal and is not followed. With status 200, a missing flow makes the
  // whole response invalid, while a missing or unparsable url gets the browser URL sentence. The
  // oversized bodies are 2 << 20 = 2,097,152 bytes.
  const Case cases[] = {
      {503, "{}", "Google sign-in is unavailable. Check the server's Google credentials and database."},
      {500, "{}", "Could not start sign-in. Please wait and retry."},
      {302, "{}", "Could not start sign-in. Please wait and retry."},
      {200, "not json", "Invalid sign-in response."},
      {200, R"({"url":"x"})", "Invalid sign-in response."},
      {200, R"({"flow":"f"})", "Invalid browser sign-in URL."},
      {200, R"({"flow":"f","url":"::"})", "Invalid browser sign-in URL."},
      {200, Json{{"flow", "f"}, {"url", other_host}}.dump(), "The server returned an unexpected sign-in URL."},
      {200, Json{{"flow", "f"}, {"url", origin_ + "/api/desktop/other"}}.dump(),
       "The server returned an unexpected sign-in URL."},
      // A refusal is judged by its status, even when its body is beyond what is ever read.
      {503, std::string(2 << 20, 'x'), "Google sign-in is unavailable. Check the server's Google credentials and database."},
      {500, std::string(2 << 20, 'x'), "Could not start sign-in. Please wait and retry."},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters so that a failing oversized case does not flood the output.
    SCOPED_TRACE(c.body.substr(0, 80));
    server_.reply("POST", "/api/desktop/start", c.status, {{"Content-Type", "application/json"}}, c.body);
    auto started = test_support::run_task(rt_, desktop_auth::start_desktop_sign_in(app_, *auth_));
    ASSERT_TRUE(started);
    ASSERT_FALSE(*started);
    EXPECT_EQ(started->error(), c.error);
    // Taken after the task has finished and released at the end of each round, so the test never
    // holds the mutex while a start is running.
    std::lock_guard lock(auth_->pending_mutex);
    ASSERT_TRUE(auth_->pending);
    EXPECT_EQ(auth_->pending->flow, "earlier");  // a refused start leaves the earlier attempt
  }
  EXPECT_TRUE(app_.opened.empty());
}

TEST_F(SignIn, BrowserThatDoesNotOpenClearsTheAttempt) {
  serve_start(origin_ + "/api/desktop/authorize");
  // The server's answer is good, so the failure comes from the last step. With no browser open no
  // callback can follow, and the attempt must not linger.
  app_.browser_works = false;
  auto started = test_support::run_task(rt_, desktop_auth::start_desktop_sign_in(app_, *auth_));
  ASSERT_TRUE(started);
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error(), "Could not open your system browser. Please try again.");
  std::lock_guard lock(auth_->pending_mutex);
  EXPECT_FALSE(auth_->pending);
}

TEST_F(SignIn, UnreachableServer) {
  // Stopped only after SetUp has built a client for its address, so the request fails at the
  // connection.
  server_.stop();
  auto started = test_support::run_task(rt_, desktop_auth::start_desktop_sign_in(app_, *auth_));
  ASSERT_TRUE(started);
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error(), "Cannot reach the Olvarn auth server. Start it and try again.");
}

TEST_F(SignIn, CallbackLinksThatAreRefusedBeforeTheAttempt) {
  const std::string invalid = "Olvarn received an invalid sign-in link. Please start sign-in again.";
  // Each of the first six links spoils one part of a good callback: a trailing slash, the scheme,
  // the host, a port, user info or a fragment. The last two are well formed but lack the flow or
  // name another one.
  const std::pair<const char*, std::string> cases[] = {
      {"com.vyr.app://auth/callback/?flow=flow-1&code=c", invalid},
      {"other.app://auth/callback?flow=flow-1&code=c", invalid},
      {"com.vyr.app://login/callback?flow=flow-1&code=c", invalid},
      {"com.vyr.app://auth:1/callback?flow=flow-1&code=c", invalid},
      {"com.vyr.app://u@auth/callback?flow=flow-1&code=c", invalid},
      {"com.vyr.app://auth/callback?flow=flow-1&code=c#x", invalid},
      {"com.vyr.app://auth/callback?code=c", "Missing sign-in state."},
      {"com.vyr.app://auth/callback?flow=other&code=c",
       "This sign-in link expired or belongs to another attempt. Please retry in Olvarn."},
  };
  // Set once for the whole table: if one link consumed the attempt, the check in that round would
  // fail.
  set_pending("flow-1");
  for (const auto& [url, error] : cases) {
    SCOPED_TRACE(url);
    auto done = finish(url);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), error);
    std::lock_guard lock(auth_->pending_mutex);
    EXPECT_TRUE(auth_->pending);  // none of these consumes the attempt
  }
}

TEST_F(SignIn, AttemptIsAcceptedFor600Seconds) {
  server_.reply("POST", "/api/desktop/exchange", 200, {{"Content-Type", "application/json"}}, R"({"token":"t"})");
  set_pending("flow-1");
  // One second under the limit, so the attempt is still accepted.
  clock_.advance(599s);
  EXPECT_TRUE(finish("com.vyr.app://auth/callback?flow=flow-1&code=c"));

  set_pending("flow-2");
  // set_pending stamped flow-2 after the first advance, so its age is exactly 600 s, not 1199 s.
  // The limit itself is already too late.
  clock_.advance(600s);
  auto late = finish("com.vyr.app://auth/callback?flow=flow-2&code=c");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "This sign-in link expired or belongs to another attempt. Please retry in Olvarn.");
  std::lock_guard lock(auth_->pending_mutex);
  EXPECT_TRUE(auth_->pending);  // the late link leaves the attempt pending
}

TEST_F(SignIn, OutcomesThatConsumeTheAttempt) {
  struct Case {
    const char* query;
    int status;
    std::string body;
    const char* error;  // nullptr: success
  };
  // In the first two rows the server would hand out a token, so the error has to come from the
  // link; an error parameter wins even when a code is present. A token that is not a string, or a
  // body that is not an object, counts as no session.
  const Case cases[] = {
      {"flow=flow-1&code=c&error=access_denied", 200, R"({"token":"t"})",
       "Google sign-in was cancelled or could not be completed. Please try again."},
      {"flow=flow-1", 200, R"({"token":"t"})", "The sign-in link is incomplete. Please retry."},
      {"flow=flow-1&code=c", 401, "{}", "Sign-in expired or could not be verified. Please try again."},
      {"flow=flow-1&code=c", 200, "<html>", "Invalid sign-in response."},
      {"flow=flow-1&code=c", 200, R"({"token":5})", "No session was returned by the auth server."},
      {"flow=flow-1&code=c", 200, R"(["token"])", "No session was returned by the auth server."},
      {"flow=flow-1&code=c", 401, std::string(2 << 20, 'x'), "Sign-in expired or could not be verified. Please try again."},
      {"flow=flow-1&code=c", 200, std::string(2 << 20, ' '), "Invalid sign-in response."},
      {"flow=flow%2D1&code=a+b%21", 200, R"({"token":"decoded"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    server_.reply("POST", "/api/desktop/exchange", c.status, {{"Content-Type", "application/json"}}, c.body);
    // Planted again each round because the previous case used it up.
    set_pending("flow-1");
    auto done = finish(std::string("com.vyr.app://auth/callback?") + c.query);
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), c.error);
    } else {
      EXPECT_TRUE(done) << done.error();
    }
    std::lock_guard lock(auth_->pending_mutex);
    EXPECT_FALSE(auth_->pending);
  }
  const auto exchanges = server_.requests();
  ASSERT_FALSE(exchanges.empty());
  // The last row is the most recent exchange. Its query is form-decoded: "+" becomes a space and
  // "%21" becomes "!", so "a+b%21" is sent as "a b!". Likewise "flow%2D1" matches the pending
  // "flow-1".
  EXPECT_EQ(Json::parse(exchanges.back().body)["code"], "a b!");
  EXPECT_EQ(saved_token(), "decoded");
}

TEST_F(SignIn, ACodeThatIsNotUtf8IsSentWithAReplacementAndTheOutcomeReachesThePage) {
  server_.reply("POST", "/api/desktop/exchange", 401, {{"Content-Type", "application/json"}}, "{}");
  set_pending("flow-1");
  // 0xFF never occurs in UTF-8, and 0xC3 opens a two-byte sequence that is cut short here. Neither
  // can go into JSON as it stands.
  desktop_auth::handle_deep_links(app_, {"com.vyr.app://auth/callback?flow=flow-1&code=%FFa%C3"});
  ASSERT_TRUE(app_.wait_for_events(1));
  // Failure uses the same event name as success, with the sentence as its message, so the page
  // needs one listener for both.
  EXPECT_EQ(app_.events[0],
            (std::pair<std::string, Json>{"vyr:auth-completed",
                                          Json{{"success", false},
                                               {"message", "Sign-in expired or could not be verified. Please try again."}}}));
  const auto exchanges = server_.requests();
  ASSERT_EQ(exchanges.size(), 1u);
  // Each bad byte becomes U+FFFD, and the valid "a" between them stays. The literal is split
  // because an "a" straight after \xBD would be read as another hex digit.
  EXPECT_EQ(Json::parse(exchanges[0].body)["code"], "\xEF\xBF\xBD" "a" "\xEF\xBF\xBD");
  std::lock_guard lock(auth_->pending_mutex);
  EXPECT_FALSE(auth_->pending);
}

TEST_F(SignIn, CancelThenOldLinkIsRefused) {
  set_pending("flow-1");
  // Cancelling removes the pending attempt, so a link that would have matched gets the same
  // sentence as one for another attempt.
  desktop_auth::cancel_desktop_sign_in(*auth_);
  auto done = finish("com.vyr.app://auth/callback?flow=flow-1&code=c");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "This sign-in link expired or belongs to another attempt. Please retry in Olvarn.");
}

TEST_F(SignIn, TokenThatCannotBeSavedIsReported) {
  server_.reply("POST", "/api/desktop/exchange", 200, {{"Content-Type", "application/json"}}, R"({"token":"t"})");
  // The exchange succeeds and only the save fails, so sign-in must report the save error rather
  // than success.
  store_->fail(credentials::CredentialOperation::Write,
               credentials::CredentialError{credentials::CredentialErrorKind::Failed, "denied"});
  set_pending("flow-1");
  auto done = finish("com.vyr.app://auth/callback?flow=flow-1&code=c");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Could not securely save the Olvarn session.");
}

TEST_F(SignIn, RateLimitedStartAndExchange) {
  // Both refusals carry bodies that would pass as answers: a 429 is judged by its status alone.
  set_pending("earlier");
  server_.reply("POST", "/api/desktop/start", 429, {{"Content-Type", "application/json"}, {"Retry-After", "30"}},
                Json{{"flow", "f"}, {"url", origin_ + "/api/desktop/authorize"}}.dump());
  auto started = test_support::run_task(rt_, desktop_auth::start_desktop_sign_in(app_, *auth_));
  ASSERT_TRUE(started);
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error(), "Could not start sign-in. Please wait and retry.");
  {
    // The inner scope releases the mutex before set_pending locks it again further down.
    std::lock_guard lock(auth_->pending_mutex);
    ASSERT_TRUE(auth_->pending);
    EXPECT_EQ(auth_->pending->flow, "earlier");  // the attempt in progress still finishes
  }
  EXPECT_TRUE(app_.opened.empty());

  server_.reply("POST", "/api/desktop/exchange", 429, {{"Content-Type", "application/json"}, {"Retry-After", "30"}},
                R"({"token":"never-saved"})");
  set_pending("flow-1");
  auto done = finish("com.vyr.app://auth/callback?flow=flow-1&code=c");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Sign-in expired or could not be verified. Please try again.");
  // The refusal came with a token in its body, and that token must not reach the store.
  EXPECT_FALSE(saved_token());
  std::lock_guard lock(auth_->pending_mutex);
  EXPECT_FALSE(auth_->pending);
}

TEST_F(SignIn, StartAndExchangeThatTimeOut) {
  // The sign-in client's per-request limit, made short here (the program's is 20 s); long enough
  // for the connection and TLS handshake on a loaded machine, so that each request reaches the server.
  http::ClientOptions options;
  options.total_limit = 1500ms;
  auto client = test_support::client_for(server_, options);
  ASSERT_TRUE(client) << client.error();
  // A second state with the short-limit client, passed directly to the calls. It shares store_, so
  // saved_token still shows whether a token was kept.
  desktop_auth::DesktopAuthState quick(origin_, "com.vyr.app", std::move(*client), store_, clock_);
  // The server takes the request and answers nothing until the client hangs up; the exchange is
  // also tried with a head that arrives and a body that never ends.
  auto hung_up = std::make_shared<std::atomic<int>>(0);
  // Builds a handler that either stays silent or first sends a 200 head and an unfinished piece of
  // JSON. The counter is held through a shared pointer because each handler keeps its own copy.
  const auto stall = [hung_up](bool head) {
    return [hung_up, head](const RecordedRequest&, test_support::Exchange& out) {
      if (head) {
        out.begin_raw(200, {{"Content-Type", "application/json"}}, 64);
        out.write_raw(R"({"token":)");
      }
      // Counts a request only if the client closes within 10 s, well beyond its 1.5 s limit.
      if (out.wait_for_peer_close(std::chrono::seconds(10))) ++*hung_up;
    };
  };
  server_.on("POST", "/api/desktop/start", stall(false));
  {
    std::lock_guard lock(quick.pending_mutex);
    quick.pending = desktop_auth::PendingSignIn{"earlier", "v", clock_.now()};
  }
  auto started = test_support::run_task(rt_, desktop_auth::start_desktop_sign_in(app_, quick));
  ASSERT_TRUE(started);
  ASSERT_FALSE(*started);
  // A start without an answer reads the same as a server that cannot be reached, and the earlier
  // attempt survives.
  EXPECT_EQ(started->error(), "Cannot reach the Olvarn auth server. Start it and try again.");
  {
    std::lock_guard lock(quick.pending_mutex);
    ASSERT_TRUE(quick.pending);
    EXPECT_EQ(quick.pending->flow, "earlier");
  }
  EXPECT_TRUE(app_.opened.empty());

  // Without a head the request itself fails. Once a 200 head has arrived, the fault lies in the
  // body, so the sentence is the one for an unreadable response.
  const std::pair<bool, const char*> exchanges[] = {
      {false, "Could not finish sign-in. Check the auth server and retry."},
      {true, "Invalid sign-in response."},
  };
  for (const auto& [head, error] : exchanges) {
    SCOPED_TRACE(error);
    server_.on("POST", "/api/desktop/exchange", stall(head));
    {
      std::lock_guard lock(quick.pending_mutex);
      // Renewed each round, because the exchange before it spent the attempt.
      quick.pending = desktop_auth::PendingSignIn{"flow-1", "v", clock_.now()};
    }
    auto done = test_support::run_task(
        rt_, desktop_auth::finish_sign_in(rt_, quick, "com.vyr.app://auth/callback?flow=flow-1&code=c"));
    ASSERT_TRUE(done);
    ASSERT_FALSE(*done);
    EXPECT_EQ(done->error(), error);
    EXPECT_FALSE(saved_token());
    std::lock_guard lock(quick.pending_mutex);
    EXPECT_FALSE(quick.pending);  // a sent exchange spends the attempt, whatever comes back
  }
  // Every stalled request was given up by the client, not ended by the server.
  ASSERT_TRUE(server_.wait_for_connections_closed(3, std::chrono::seconds(10)));
  // A handler adds to the counter after its connection has closed, so the count can lag behind. It
  // is polled for up to 100 × 20 ms = 2 s.
  for (int i = 0; i < 100 && hung_up->load() < 3; ++i) std::this_thread::sleep_for(20ms);
  // One start and two exchanges.
  EXPECT_EQ(hung_up->load(), 3);
}

TEST(OpenLinks, Targets) {
  // An empty string means a valid link without a target, while nullopt means the link is refused.
  // A trailing slash is accepted here, unlike on the callback link; a query, port, fragment or
  // unknown target is not.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"com.vyr.app://open", ""},
      {"com.vyr.app://open/", ""},
      {"com.vyr.app://open/plan", "plan"},
      {"com.vyr.app://open/plan/", "plan"},
      {"com.vyr.app://open/plan?x=1", std::nullopt},
      {"com.vyr.app://open/other", std::nullopt},
      {"com.vyr.app://open:80/plan", std::nullopt},
      {"com.vyr.app://open/plan#top", std::nullopt},
      {"other://open/plan", std::nullopt},
  };
  for (const auto& [url, target] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(desktop_auth::open_link_target(url, "com.vyr.app"), target);
  }
}

TEST_F(SignIn, DeepLinksAreSortedInOrder) {
  // The three links are a plain open, an open with a target, and one refused for its query, which
  // falls through to the invalid sign-in link sentence.
  desktop_auth::listen_deep_links(app_, Json::array({"com.vyr.app://open", "com.vyr.app://open/plan/",
                                                     "com.vyr.app://open/plan?x=1"}));
  // Three links give two events, because the plain open has no target to announce.
  ASSERT_TRUE(app_.wait_for_events(2));
  std::lock_guard lock(app_.mutex);
  EXPECT_EQ(app_.events[0], (std::pair<std::string, Json>{"vyr:open", Json{{"target", "plan"}}}));
  EXPECT_EQ(app_.events[1].first, "vyr:auth-completed");
  EXPECT_EQ(app_.events[1].second,
            (Json{{"success", false},
                  {"message", "Olvarn received an invalid sign-in link. Please start sign-in again."}}));
  // Each link brings the window forward, including the refused one.
  EXPECT_EQ(std::count(app_.log.begin(), app_.log.end(), "present main"), 3);
}

TEST_F(SignIn, MalformedDeepLinkPayloadIsDroppedWhole) {
  // The payloads are a bare string instead of an array, an array with an unparsable link, and an
  // array with a number. The last two also hold a good link, which must not be acted on: the whole
  // list is checked before the first link is handled.
  for (const Json& payload : {Json("com.vyr.app://open"), Json::array({"::bad", "com.vyr.app://open/plan"}),
                              Json::array({1, "com.vyr.app://open/plan"})}) {
    desktop_auth::listen_deep_links(app_, payload);
  }
  std::lock_guard lock(app_.mutex);
  EXPECT_TRUE(app_.events.empty());
  // Even the window stays where it is, unlike with a refused link in a well-formed list.
  EXPECT_TRUE(app_.log.empty());
}

}  // namespace
