// The speech-to-text token over the program's HTTP client against the stand-in Olvarn server.
#include "asr/http_server_link.hpp"
#include "asr/token.hpp"
#include "support/net_loop.hpp"
#include "support/olvarn_standin.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

namespace olvarn::asr::testing {
namespace {

using TokenResult = tl::expected<SttToken, SttTokenError>;

// The result can be an error string, an empty optional or a token. This one gives a token each
// time, so every fetch below gets past the sign-in step and sends its request.
asio::awaitable<tl::expected<std::optional<std::string>, std::string>> saved_token() {
  co_return std::optional<std::string>("session-token");
}

// The same fetch on the program's HTTP client (its own driver thread; waits are bounded).
TEST(TokenOverHttpClient, FetchesAndReadsBoundedReplies) {
  NetLoop loop;
  OlvarnStandIn server(loop.executor(), loop.clock);
  HttpAnswer next{200, token_reply("assemblyai", std::nullopt, 30)};
  // The handler holds a reference to next, so assigning next between fetches changes the following
  // reply without installing another handler.
  server.set_handler([&next](const SeenRequest&) { return next; });
  auto client = http::Client::create();
  ASSERT_TRUE(client.has_value()) << client.error();
  auto link = make_http_server_link(*client, server.origin(), saved_token, [] { return std::optional<std::string>(); });
  SttTokenSource source(link, "s-1", std::make_shared<std::atomic<bool>>(false));
  auto fetch = [&] {
    std::optional<TokenResult> out;
    // The references come in as parameters, not captures: a coroutine's frame keeps its
    // parameters, whereas captures live in the lambda object and not in the frame.
    auto job = [](SttTokenSource& s, std::optional<TokenResult>& o) -> asio::awaitable<void> {
      o = co_await s.request_stt_token(Speaker::Them, TokenPurpose::Start);
    };
    loop.spawn(job(source, out));
    EXPECT_TRUE(loop.until([&] { return out.has_value(); }));
    return out;
  };
  auto result = fetch();
  ASSERT_TRUE(result && result->has_value()) << (result && !result->has_value() ? result->error().message : "");
  EXPECT_EQ((*result)->expires_in_seconds, 30u);
  EXPECT_EQ(server.requests().back().own_header_names(),
            (std::vector<std::string>{"Origin", "X-Vyr-Client", "Authorization", "Content-Type"}));

  // One byte past the limit is enough to turn a 200 into a failure.
  next = HttpAnswer{200, std::string(kTokenReplyLimit + 1, ' ')};
  result = fetch();
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(result->error().message, "The server returned an invalid speech-to-text response.");

  // The same oversized body under a 429 does not become an invalid response, because the status
  // decides the message. The lower-case header name and the blanks around 45 must not stop the
  // value from being read.
  next = HttpAnswer{429, std::string(kTokenReplyLimit + 1, ' ')};
  next.headers = {{"retry-after", " 45 "}};
  result = fetch();
  EXPECT_EQ(result->error().message, "Speech-to-text is busy. Olvarn retries in a moment.");
  EXPECT_EQ(result->error().retry_after_secs, 45u);  // read by the client's own header reader

  next = HttpAnswer{401, "", {}, false, {{"Retry-After", "45"}}};
  result = fetch();
  EXPECT_EQ(result->error().retry_after_secs, std::nullopt);  // a refusal to sign in again is not retried
}

}  // namespace
}  // namespace olvarn::asr::testing
