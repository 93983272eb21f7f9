// The speech-to-text token and the settle notice against a stand-in Olvarn server on 127.0.0.1.
#include "asr/settle.hpp"
#include "asr/token.hpp"
#include "support/net_loop.hpp"
#include "support/olvarn_standin.hpp"
#include "support/recorders.hpp"
#include "asr/wait.hpp"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

namespace olvarn::asr::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using TokenResult = tl::expected<SttToken, SttTokenError>;

// Each test sets next, or changes link, and then calls fetch, which drives one token request
// through the loop to its result. The source, the server and the link live for the whole test, so
// one test can make several fetches under changing conditions.
class TokenFetch : public ::testing::Test {
 protected:
  // The handler reads next through this when a request arrives, not now, so a test can set the
  // reply just before each fetch. That is also why next may be declared after the server.
  TokenFetch() {
    link->device = "device-1";
    server.set_handler([this](const SeenRequest&) { return next; });
  }

  // Runs one request to its end and returns its result. An empty optional means that the coroutine
  // did not finish while the loop was waiting, so callers check the outer optional before they
  // look at the token or the error inside.
  std::optional<TokenResult> fetch(Speaker channel = Speaker::Them, TokenPurpose purpose = TokenPurpose::Start) {
    std::optional<TokenResult> out;
    auto job = [](SttTokenSource& s, Speaker c, TokenPurpose p, std::optional<TokenResult>& o) -> asio::awaitable<void> {
      o = co_await s.request_stt_token(c, p);
    };
    loop.spawn(job(source, channel, purpose, out));
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and can't be used in
    // a function that returns one.
    EXPECT_TRUE(loop.until([&] { return out.has_value(); }));
    return out;
  }

  // The order of these members matters: the server is built from the loop's executor and clock,
  // the link from the server's origin, and the source from the link and the flag. Destruction runs
  // the other way, so the loop outlives all of them.
  NetLoop loop;
  OlvarnStandIn server{loop.executor(), loop.clock};
  std::shared_ptr<LoopbackServerLink> link = std::make_shared<LoopbackServerLink>(server.origin());
  // Shared with the source, which sets it when a fetch succeeds. Tests read it here to see whether
  // a token was ever issued.
  std::shared_ptr<std::atomic<bool>> issued = std::make_shared<std::atomic<bool>>(false);
  SttTokenSource source{link, "2f1c4b7a-9d3e-4c55-8a1b-0e6f7d2c9b10", issued};
  // The default reply: a lease of 600 seconds and an expiry of 45, two different numbers, so a
  // mix-up of the two fields would show.
  HttpAnswer next{200, token_reply("soniox", 600, 45)};
};

TEST_F(TokenFetch, TheRequestCarriesTheCommonHeadersInOrderAndTheSessionInTheBody) {
  const auto result = fetch(Speaker::You, TokenPurpose::Reconnect);
  ASSERT_TRUE(result && result->has_value());
  ASSERT_EQ(server.requests().size(), 1u);
  const SeenRequest& request = server.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/stt/token");
  // ElementsAre compares the whole list in order, so an extra header fails as well as a missing or
  // moved one.
  EXPECT_THAT(request.own_header_names(),
              ElementsAre("Origin", "X-Vyr-Client", "Authorization", "Content-Type", "X-Vyr-Device"));
  EXPECT_EQ(request.header("Origin"), server.origin());
  EXPECT_EQ(request.header("X-Vyr-Client"), "1.5.0");
  EXPECT_EQ(request.header("Authorization"), "Bearer session-token");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("X-Vyr-Device"), "device-1");
  // The body is compared as text, not as parsed JSON, so the order of the keys and the lack of
  // spaces are part of what is checked.
  EXPECT_EQ(request.body, R"({"channel":"you","purpose":"reconnect","sessionId":"2f1c4b7a-9d3e-4c55-8a1b-0e6f7d2c9b10"})");

  const SttToken& token = **result;
  EXPECT_EQ(token.token, "prov-token");
  EXPECT_EQ(token.provider, SttProvider::Soniox);
  EXPECT_EQ(token.model, "stt-rt-v5");
  EXPECT_EQ(token.expires_in_seconds, 45u);
  EXPECT_EQ(token.lease_max_session_seconds, std::optional<std::uint64_t>(600));
  EXPECT_TRUE(issued->load());

  // Without a device id the header must be left out altogether, not sent empty. The source asks
  // the link at each fetch, so the change takes effect without a new source.
  link->device.reset();
  (void)fetch();
  EXPECT_FALSE(server.requests().back().header("X-Vyr-Device").has_value());
}

TEST_F(TokenFetch, SuccessfulRepliesAreReadFieldByField) {
  struct Case {
    std::string body;
    SttProvider provider;
    std::string model;
    std::uint64_t expires;
    std::optional<std::uint64_t> lease;
  };
  // A missing, null or wrongly typed optional field falls back to its default and does not fail
  // the fetch. The default model depends on the provider, and an empty model counts as missing. An
  // expiry of 0 is kept as 0, while -5 and 30.5 give 60. A lease counts from 1 to 18000 seconds:
  // 18000 is kept, but 18001, 0 and the string "600" each give no lease.
  const Case cases[] = {
      {R"({"token":"t"})", SttProvider::AssemblyAi, "universal-streaming-multilingual", 60, std::nullopt},
      {R"({"token":"t","provider":"soniox","model":""})", SttProvider::Soniox, "stt-rt-v5", 60, std::nullopt},
      {R"({"token":"t","provider":null,"model":"m1"})", SttProvider::AssemblyAi, "m1", 60, std::nullopt},
      {R"({"token":"t","provider":7})", SttProvider::AssemblyAi, "universal-streaming-multilingual", 60, std::nullopt},
      {R"({"token":"t","expiresInSeconds":-5})", SttProvider::AssemblyAi, "universal-streaming-multilingual", 60,
       std::nullopt},
      {R"({"token":"t","expiresInSeconds":30.5})", SttProvider::AssemblyAi, "universal-streaming-multilingual", 60,
       std::nullopt},
      {R"({"token":"t","expiresInSeconds":0})", SttProvider::AssemblyAi, "universal-streaming-multilingual", 0,
       std::nullopt},
      {R"({"token":"t","lease":{"maxSessionSeconds":18000}})", SttProvider::AssemblyAi,
       "universal-streaming-multilingual", 60, 18000},
      {R"({"token":"t","lease":{"maxSessionSeconds":18001}})", SttProvider::AssemblyAi,
       "universal-streaming-multilingual", 60, std::nullopt},
      {R"({"token":"t","lease":{"maxSessionSeconds":0}})", SttProvider::AssemblyAi, "universal-streaming-multilingual",
       60, std::nullopt},
      {R"({"token":"t","lease":{"maxSessionSeconds":"600"}})", SttProvider::AssemblyAi,
       "universal-streaming-multilingual", 60, std::nullopt},
      {R"({"token":"t","lease":600,"reason":"ignored"})", SttProvider::AssemblyAi, "universal-streaming-multilingual",
       60, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    next = HttpAnswer{200, c.body};
    const auto result = fetch();
    ASSERT_TRUE(result && result->has_value()) << (result && !result->has_value() ? result->error().message : "");
    EXPECT_EQ((*result)->provider, c.provider);
    EXPECT_EQ((*result)->model, c.model);
    EXPECT_EQ((*result)->expires_in_seconds, c.expires);
    EXPECT_EQ((*result)->lease_max_session_seconds, c.lease);
  }
}

TEST_F(TokenFetch, EveryFailureHasItsSentenceAndClass) {
  // Used under both 200 and 429 below: the size makes a 200 invalid, but leaves a 429 as an
  // ordinary busy reply.
  const std::string big(kTokenReplyLimit + 1, ' ');
  struct Case {
    unsigned status;
    std::string body;
    std::string message;
    SttFailureClass failure_class;
    std::optional<TranscriptionLimit> limit;
  };
  // The status is weighed together with the reason or message in the body. A 401 or 403 means sign
  // in again whatever the reason says, so the 403 row sets no limit. A 429 is normally
  // RateLimited, but with spending-cap-reached it is Fatal and carries the limit. Matching is
  // case-sensitive: "Soniox" is not a known provider, and "Not Configured" stays Retryable where
  // "not configured" is Fatal.
  const Case cases[] = {
      {200, "not json", "The server returned an invalid speech-to-text response.", SttFailureClass::Retryable, {}},
      {200, big, "The server returned an invalid speech-to-text response.", SttFailureClass::Retryable, {}},
      {200, R"({"token":""})", "The server did not return a speech-to-text token.", SttFailureClass::Retryable, {}},
      {200, R"(["token"])", "The server did not return a speech-to-text token.", SttFailureClass::Retryable, {}},
      {200, R"({"token":"t","provider":"Soniox"})",
       "The Olvarn server chose a speech-to-text provider this build does not support. Update Olvarn.",
       SttFailureClass::Fatal, {}},
      {401, "", "Your session expired. Sign in again.", SttFailureClass::Fatal, {}},
      {403, R"({"reason":"transcription-used-up"})", "Your session expired. Sign in again.", SttFailureClass::Fatal, {}},
      {400, R"({"reason":"update-required"})", "Update Olvarn to keep transcribing.", SttFailureClass::Fatal, {}},
      {402, R"({"reason":"transcription-used-up","message":"x"})",
       "Your transcription time is used up. Buy hours or change your plan to keep transcribing.",
       SttFailureClass::Fatal, TranscriptionLimit::TranscriptionUsedUp},
      {429, R"({"reason":"spending-cap-reached"})",
       "You've reached your extra-usage limit. Raise it in Plan and usage, or wait for your hours to reset.",
       SttFailureClass::Fatal, TranscriptionLimit::SpendingCapReached},
      {429, "", "Speech-to-text is busy. Olvarn retries in a moment.", SttFailureClass::RateLimited, {}},
      {429, big, "Speech-to-text is busy. Olvarn retries in a moment.", SttFailureClass::RateLimited, {}},
      {503, R"({"message":"STT provider is not configured on this host"})",
       "Speech-to-text isn't set up on the Olvarn server. Check STT_PROVIDER and its API key, then restart the server.",
       SttFailureClass::Fatal, {}},
      {503, R"({"message":"Not Configured"})", "Speech-to-text is unavailable right now. Try again in a moment.",
       SttFailureClass::Retryable, {}},
      {503, "", "Speech-to-text is unavailable right now. Try again in a moment.", SttFailureClass::Retryable, {}},
      {500, "<html>", "Could not start speech-to-text. Please retry.", SttFailureClass::Retryable, {}},
      {418, R"({"reason":"something-else"})", "Could not start speech-to-text. Please retry.",
       SttFailureClass::Retryable, {}},
  };
  for (const auto& c : cases) {
    // Names the failing row by status and the start of its body; the cut at 60 characters keeps
    // the oversized body out of the trace.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 60));
    next = HttpAnswer{c.status, c.body};
    const auto result = fetch();
    // Fatal, because the lines after it read error(), which is valid only when the result holds an
    // error.
    ASSERT_TRUE(result && !result->has_value());
    EXPECT_EQ(result->error().message, c.message);
    EXPECT_EQ(result->error().failure_class, c.failure_class);
    EXPECT_EQ(result->error().limit, c.limit);
  }
  EXPECT_FALSE(issued->load());  // only a successful fetch sets it
}

TEST_F(TokenFetch, SignedOutAndStoreFailuresSendNothing) {
  link->session_token.reset();
  auto result = fetch();
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(result->error().message, "Sign in to start listening.");
  EXPECT_EQ(result->error().failure_class, SttFailureClass::Fatal);

  // The session token is still absent here, so this also shows that a store failure takes
  // precedence over being signed out. Its text is passed on unchanged, and it is Retryable where
  // being signed out is Fatal.
  link->store_failure = "Olvarn could not read your saved sign-in. Sign in again.";
  result = fetch();
  EXPECT_EQ(result->error().message, "Olvarn could not read your saved sign-in. Sign in again.");
  EXPECT_EQ(result->error().failure_class, SttFailureClass::Retryable);
  // Lets the loop run whatever is still queued, so that a request sent late would be seen by the
  // check below.
  loop.settle();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TokenFetch, UnreachableServersAndRefusedHeaderValuesAreRetryable) {
  const std::string unreachable = "Cannot reach the Olvarn server. Check that it is running and retry.";
  // A line break can't be part of an HTTP header value, so the Authorization header can't be
  // built. The failure is reported like an unreachable server, and nothing is sent.
  link->session_token = "line\nbreak";
  auto result = fetch();
  EXPECT_EQ(result->error().message, unreachable);
  EXPECT_EQ(result->error().failure_class, SttFailureClass::Retryable);
  loop.settle();
  EXPECT_TRUE(server.requests().empty());

  std::string closed_origin;
  {
    // This server exists only to obtain a loopback origin that was just in use. It is destroyed at
    // the end of the block, so the fetch below finds nobody listening there.
    OlvarnStandIn gone(loop.executor(), loop.clock);
    closed_origin = gone.origin();
  }
  auto elsewhere = std::make_shared<LoopbackServerLink>(closed_origin);
  // The fixture's source is tied to the running server, so the closed origin needs a link and a
  // source of its own.
  SttTokenSource other(elsewhere, "s", issued);
  std::optional<TokenResult> out;
  auto job = [](SttTokenSource& s, std::optional<TokenResult>& o) -> asio::awaitable<void> {
    o = co_await s.request_stt_token(Speaker::Them, TokenPurpose::Start);
  };
  loop.spawn(job(other, out));
  ASSERT_TRUE(loop.until([&] { return out.has_value(); }));
  EXPECT_EQ(out->error().message, unreachable);
}

TEST_F(TokenFetch, AnAbandonedFetchReportsNothingAndLeavesTheFlag) {
  // The reply is held back for 30 seconds, 5 longer than the 25 the caller waits, so the time
  // limit is reached first.
  next = HttpAnswer{200, token_reply("soniox"), 30s};
  std::optional<bool> timed_out;
  auto job = [](runtime::Clock& clock, SttTokenSource& s, std::optional<bool>& o) -> asio::awaitable<void> {
    // An empty result from within means that the time ran out before the fetch finished, so
    // timed_out becomes true in that case.
    auto got = co_await detail::within(clock, 25s, s.request_stt_token(Speaker::Them, TokenPurpose::Start));
    o = !got.has_value();
  };
  loop.spawn(job(loop.clock, source, timed_out));
  // The clock may move only once the request has reached the server. Otherwise the test could run
  // out its 25 seconds without a request under way to abandon.
  ASSERT_TRUE(loop.until([&] { return server.requests().size() == 1; }));
  loop.advance(25s);
  ASSERT_TRUE(loop.until([&] { return timed_out.has_value(); }));
  EXPECT_TRUE(*timed_out);
  // This brings the clock to 35 seconds after the request, past the 30 at which the reply is due.
  // The late token must not set the flag.
  loop.advance(10s);  // the stand-in answers now; nobody is listening any more
  EXPECT_FALSE(issued->load());
}

class SettleNotice : public ::testing::Test {
 protected:
  SettleNotice() {
    link->device = "device-1";
    server.set_handler([this](const SeenRequest&) { return next; });
  }
  // Runs the hook once for this reason and moves the virtual clock as far as the prepared answer
  // needs. It returns nothing so that it can use ASSERT.
  void settle(SettleReason reason) {
    bool done = false;
    loop.spawn(make_settle_hook(link, "2f1c4b7a-9d3e-4c55-8a1b-0e6f7d2c9b10", loop.clock)(reason), &done);
    // A hook that makes no request, as when signed out, ends on its own, so waiting for a request
    // alone would not be enough.
    ASSERT_TRUE(loop.until([&] { return done || !server.requests().empty(); }));
    if (!done) {
      // With no answer coming, the hook's own limit of 3 seconds has to pass; otherwise the clock
      // moves by exactly the answer's delay. These steps are what the logged ms values show.
      loop.advance(next.never ? 3s : next.delay);
      ASSERT_TRUE(loop.until([&] { return done; }));
    }
  }

  // Declared first, so capturing begins before the loop and the server exist and lasts until both
  // are gone.
  LogCapture logs;
  NetLoop loop;
  OlvarnStandIn server{loop.executor(), loop.clock};
  std::shared_ptr<LoopbackServerLink> link = std::make_shared<LoopbackServerLink>(server.origin());
  HttpAnswer next{200, "{}"};
};

TEST_F(SettleNotice, PostsTheReasonWithTheServerHeadersAndLogsTheStatus) {
  settle(SettleReason::SignOut);
  ASSERT_EQ(server.requests().size(), 1u);
  const auto& request = server.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/stt/sessions/2f1c4b7a-9d3e-4c55-8a1b-0e6f7d2c9b10/settle");
  // Unlike the token request, this one has an Accept header and no X-Vyr-Device, although the
  // fixture gives the link a device id.
  EXPECT_THAT(request.own_header_names(),
              ElementsAre("Origin", "X-Vyr-Client", "Authorization", "Accept", "Content-Type"));
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.body, R"({"reason":"sign-out"})");
  // The time is measured on the loop's virtual clock, which does not move for an answer without
  // delay, so ms=0 is exact however slow the machine is.
  EXPECT_THAT(logs.text(), HasSubstr("[INFO][vyr_lib::desktop_auth] stt.settle reason=sign-out status=200 ms=0"));
}

TEST_F(SettleNotice, OutcomeWords) {
  struct Case {
    HttpAnswer answer;
    SettleReason reason;
    std::string line;
  };
  // Error statuses are logged as they are, with or without a body. A delay of 2 seconds gives
  // ms=2000, and no answer at all gives timeout at 3000. A 200 counts as unreachable when its body
  // is too large or is not JSON, but an empty body is accepted, as the limit row shows.
  const Case cases[] = {
      {HttpAnswer{404, ""}, SettleReason::End, "stt.settle reason=end status=404 ms=0"},
      {HttpAnswer{500, R"({"reason":"x","message":"y"})"}, SettleReason::Pause, "stt.settle reason=pause status=500 ms=0"},
      {HttpAnswer{200, "", std::chrono::seconds(2)}, SettleReason::Limit, "stt.settle reason=limit status=200 ms=2000"},
      {HttpAnswer{200, "", {}, true}, SettleReason::Exit, "stt.settle reason=exit status=timeout ms=3000"},
      {HttpAnswer{200, std::string(2'000'000, ' ')}, SettleReason::End, "stt.settle reason=end status=unreachable"},
      {HttpAnswer{200, "<html>"}, SettleReason::End, "stt.settle reason=end status=unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    next = c.answer;
    settle(c.reason);
    EXPECT_THAT(logs.text(), HasSubstr(c.line));
  }
}

TEST_F(SettleNotice, SignedOutMakesNoRequest) {
  // With no session token the hook must end without contacting the server, yet still log a line,
  // with signed-out in place of a status.
  link->session_token.reset();
  settle(SettleReason::End);
  loop.settle();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_THAT(logs.text(), HasSubstr("stt.settle reason=end status=signed-out ms=0"));
}

}  // namespace
}  // namespace olvarn::asr::testing
