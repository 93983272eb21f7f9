// The server commands through the program's command table: how their arguments are decoded and
// how the tunnels' answers reach the page.
#include "commands/commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "platform/json_read.hpp"
#include "server_api/api_state.hpp"
#include "server_api/tunnel_host.hpp"

namespace {

using namespace olvarn;
using Json = nlohmann::json;
using test_support::Exchange;
using test_support::RecordedRequest;

constexpr std::string_view kCommandsKb = "0b1c2d3e-4f50-4a61-8b72-93a4b5c6d7e8";

struct Answer {
  bool ok = false;
  std::string text;
};

class ServerCommands : public tunnel_test::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // The base set-up must have run by now, since ApiState is built from the client it creates.
    app.registry.manage(std::make_shared<server_api::ApiState>(*client));
    webview = std::make_shared<tunnel_test::HostWebview>(app);
  }

  // Turns the callback-style reply into a plain return value. The promise is shared with the reply
  // callback because that callback can outlive this frame when the wait below times out.
  Answer invoke(std::string command, shell::Payload payload, std::vector<shell::Header> headers = {}) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    shell::InvokeCall call;
    call.command = std::move(command);
    call.payload = std::move(payload);
    call.headers = std::move(headers);
    call.webview = webview;
    call.reply =
        shell::Reply([promise](bool ok, std::string text) { promise->set_value(Answer{ok, std::move(text)}); });
    EXPECT_TRUE(commands::invoke_handler(std::move(call)));
    // A lost reply becomes a test failure here instead of a hang, and the caller gets a default
    // Answer with ok false and empty text.
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return future.get();
  }

  static shell::Payload args(const Json& value) { return shell::ArgsPayload::from_json(value); }

  std::shared_ptr<tunnel_test::HostWebview> webview;
};

TEST_F(ServerCommands, UploadTakesTheRawBodyAndItsHeaders) {
  signed_in();
  // Echoes the received body, so the "abc" in the answer shows that the three raw bytes made the
  // whole trip.
  server.on("POST", "/api/knowledge-bases/*", [](const RecordedRequest& request, Exchange& out) {
    out.respond(200, {{"Content-Type", "application/json"}}, Json{{"got", request.body}}.dump());
  });
  const shell::Bytes file = {'a', 'b', 'c'};
  const auto answer = invoke("api_upload", file,
                             {{"X-Vyr-Kb", std::string(kCommandsKb)}, {"X-Vyr-File-Name", "a.txt"}, {"X-Vyr-Kind", "note"}});
  EXPECT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, R"({"status":200,"body":{"got":"abc"}})");  // the tunnel's text, unchanged
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("X-Vyr-Kind"), "note");

  // JSON arguments are no file.
  const auto json = invoke("api_upload", args(Json::object()),
                           {{"X-Vyr-Kb", std::string(kCommandsKb)}, {"X-Vyr-File-Name", "a.txt"}});
  EXPECT_FALSE(json.ok);
  EXPECT_EQ(json.text, R"("This request is not allowed.")");
  // Still the one request from the first upload, so the JSON call was stopped before the network.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ServerCommands, TunnelAnswersAreTheReplyText) {
  signed_in();
  // The server writes z before a, yet the answer has a first: the body is parsed and written again
  // with sorted keys, not copied through.
  server.reply("PATCH", "/api/me", 200, {{"Content-Type", "application/json"}}, R"({"z":1,"a":2})");
  const auto answer = invoke("api_request", args(Json{{"method", "PATCH"}, {"path", "/me"}, {"body", {{"x", 1}}}}));
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.text, R"({"status":200,"body":{"a":2,"z":1}})");

  // The same path was accepted with PATCH just above, so the method counts as well as the path.
  const auto refused = invoke("api_request", args(Json{{"method", "GET"}, {"path", "/me"}}));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, R"("This request is not allowed.")");

  // The session token in this reply must not reach the page: the expected text keeps the session's
  // id and has no token member.
  server.reply("GET", "/api/auth/get-session", 200, {{"Content-Type", "application/json"}},
               R"({"session":{"id":"s1","token":"secret"},"user":{"id":"u1"}})");
  const auto session = invoke("auth_request", args(Json{{"path", "/get-session"}, {"method", "GET"}}));
  EXPECT_TRUE(session.ok);
  EXPECT_EQ(session.text, R"({"status":200,"body":{"session":{"id":"s1"},"user":{"id":"u1"}}})");
}

TEST_F(ServerCommands, ArgumentsNestedTooDeepAreRefusedBeforeAnythingIsSent) {
  signed_in();
  server.reply("PATCH", "/api/me", 200, {{"Content-Type", "application/json"}}, "{}");
  // The page's argument text with a body of {"k":{"k":…}} that brings it to `depth` levels in all.
  const auto arguments = [](std::size_t depth) {
    std::string body;
    // The argument object itself is the first level, so the body gets depth - 1 objects. For depth
    // 3 the loop runs twice and gives {"k":{"k":1}}, three levels in all.
    for (std::size_t i = 1; i < depth; ++i) body += R"({"k":)";
    body += "1";
    body.append(depth - 1, '}');
    return R"({"method":"PATCH","path":"/me","body":)" + body + "}";
  };
  struct Case {
    const char* what;
    std::size_t depth;
    bool sent;
  };
  const Case cases[] = {{"at the limit", platform::kJsonDepthLimit, true},
                        {"one over", platform::kJsonDepthLimit + 1, false},
                        {"about 75,000 deep", 75'000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.clear_requests();
    const std::string text = arguments(c.depth);
    // The text goes in through parse, so the very deep case needs no Json value on the test's
    // side. Json::parse below runs for the accepted case alone.
    const auto answer = invoke("api_request", shell::ArgsPayload::parse(text));
    if (c.sent) {
      EXPECT_TRUE(answer.ok) << answer.text;
      ASSERT_EQ(server.requests().size(), 1u);
      EXPECT_EQ(server.requests()[0].body, Json::parse(text)["body"].dump());
    } else {
      EXPECT_FALSE(answer.ok);
      // The message names `method`, although the depth lies in the body.
      EXPECT_EQ(answer.text, R"("invalid args `method` for command `api_request`: )"
                             R"(arguments nested deeper than 64 levels")");
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

TEST_F(ServerCommands, DecodingFailuresAreTheShellsTexts) {
  // No test step signs in here, and still the decoding text comes back, so arguments are checked
  // before the session.
  const auto no_path = invoke("auth_request", args(Json::object()));
  EXPECT_FALSE(no_path.ok);
  EXPECT_EQ(no_path.text,
            R"("invalid args `path` for command `auth_request`: command auth_request missing required key path")");
  const auto no_method = invoke("api_request", args(Json{{"path", "/me"}}));
  EXPECT_EQ(no_method.text,
            R"("invalid args `method` for command `api_request`: command api_request missing required key method")");
  const auto no_code = invoke("delete_account", args(Json::object()));
  EXPECT_EQ(no_code.text,
            R"("invalid args `code` for command `delete_account`: command delete_account missing required key code")");

  // An unknown kind is refused. Just the start of the text is compared, enough to show which
  // argument and command it names.
  const auto kind = invoke("open_billing", args(Json{{"request", {{"kind", "gift"}}}}));
  EXPECT_FALSE(kind.ok);
  EXPECT_NE(kind.text.find("invalid args `request` for command `open_billing`"), std::string::npos) << kind.text;
  // A plan needs an interval as well as a planId, and the error has to name the missing field.
  const auto missing = invoke("open_billing", args(Json{{"request", {{"kind", "plan"}, {"planId", "pro"}}}}));
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.text.find("interval"), std::string::npos) << missing.text;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ServerCommands, BillingOpensAndAnswersNull) {
  signed_in();
  server.reply("POST", "/api/billing/checkout", 200, {{"Content-Type", "application/json"}},
               Json{{"url", origin + "/api/billing/go/abc"}}.dump());
  const auto answer =
      invoke("open_billing", args(Json{{"request", {{"kind", "plan"}, {"planId", "pro"}, {"interval", "month"}}}}));
  EXPECT_TRUE(answer.ok) << answer.text;
  // The command has no value to give the page, so success is the JSON text null, and the checkout
  // URL is not passed on.
  EXPECT_EQ(answer.text, "null");
  ASSERT_EQ(server.requests().size(), 1u);
  // The page's request object is forwarded whole, with its keys sorted on the way out.
  EXPECT_EQ(server.requests()[0].body, R"({"interval":"month","kind":"plan","planId":"pro"})");
}

}  // namespace
