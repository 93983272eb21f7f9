/*
 * Calls the set_meeting and record_chat_exchange commands through the program's own handler and
 * compares the JSON text they answer. The fixture registers a meetings state and an overlay
 * session in a test application, where the commands find them. Order matters: the overlay session
 * has to be open before set_meeting is accepted, and the exchange test sets a meeting before it
 * records into it. One test stands apart from the fixture, because it has to watch the whole
 * application being destroyed.
 */
#include "shell/args_test_host.hpp"  // first: it brings in Asio

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "commands/commands.hpp"
#include "meetings/meeting_queue.hpp"
#include "session_state/overlay_session.hpp"
#include "window/window_states.hpp"

namespace {

using namespace olvarn;
using shell::Json;
using test_host::AnswerLog;
using test_host::TestApp;
using test_host::TestWebview;

constexpr const char* kSession = "6fa459ea-ee8a-4ca4-894e-db77e160355f";

class MeetingCommandsTest : public ::testing::Test {
 protected:
  MeetingCommandsTest() {
    auto client = http::Client::create(http::ClientOptions{});
    EXPECT_TRUE(client);
    meetings_state = std::make_shared<meetings::MeetingsState>(*client);
    app.registry.manage(meetings_state);
    app.registry.manage(overlay_session);
  }

  // Suits commands that answer before invoke_handler returns: nothing here runs the application's
  // io, so an answer from a later task would leave the log empty and fail the count. The fallback
  // to an empty Answer keeps answers[0] from being read in that case, since an EXPECT does not
  // stop the function.
  test_host::Answer call(const char* command, const std::string& payload) {
    AnswerLog log;
    EXPECT_TRUE(commands::invoke_handler(
        test_host::make_call(command, shell::ArgsPayload::parse(payload), webview, log.reply())));
    auto answers = log.answers();
    EXPECT_EQ(answers.size(), 1U);
    return answers.empty() ? test_host::Answer{} : answers[0];
  }

  void overlay(bool up) {
    if (up) {
      overlay_session->open(true);
    } else {
      (void)overlay_session->take(session::SessionEnd::mainMode);
    }
  }

  // Declared before webview, whose initializer uses it; members are built in declaration order.
  TestApp app;
  std::shared_ptr<TestWebview> webview = std::make_shared<TestWebview>(app);
  std::shared_ptr<meetings::MeetingsState> meetings_state;
  std::shared_ptr<session::OverlaySessionState> overlay_session = std::make_shared<session::OverlaySessionState>();
};

// The same arguments are sent before and after the session opens, so only the session can explain
// the change from refusal to success. The first call leaves out "save" and gets saving true; the
// last sends false and gets saving false.
TEST_F(MeetingCommandsTest, SetMeetingAnswersTheSaveStatusOnlyDuringASession) {
  const std::string args = std::string(R"({"sessionId":")") + kSession + R"(","agentId":null})";
  auto refused = call("set_meeting", args);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json_text, R"("Meetings can be saved only during a session.")");
  overlay(true);
  auto saved = call("set_meeting", args);
  EXPECT_TRUE(saved.ok);
  EXPECT_EQ(saved.json_text, R"({"saving":true,"trouble":null})");
  auto off = call("set_meeting", std::string(R"({"sessionId":")") + kSession + R"(","save":false})");
  EXPECT_EQ(off.json_text, R"({"saving":false,"trouble":null})");
}

TEST_F(MeetingCommandsTest, RecordChatExchangeDecodesTheExchangeStrictly) {
  overlay(true);
  ASSERT_TRUE(call("set_meeting", std::string(R"({"sessionId":")") + kSession + R"("})").ok);
  const std::string head = std::string(R"({"sessionId":")") + kSession +
                           R"(","conversationId":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","exchange":)";
  // Left without its closing brace so that each case can add fields of its own. The id differs
  // from kSession only in its last digit, e against f.
  const std::string exchange =
      R"({"id":"6fa459ea-ee8a-4ca4-894e-db77e160355e","question":"Why?","answer":"Because.","status":"done","askedAtMs":7)";
  struct Case {
    std::string exchange;
    bool ok;
  } cases[] = {
      {exchange + R"(,"files":[]})", false},
      {exchange + R"(,"quotes":[{"text":"x","speaker":"them"}],"screenshotCount":3})", true},
      {exchange + R"(,"quotes":[{"text":"x","speaker":"he"}]})", false},
      {R"({"id":"6fa459ea-ee8a-4ca4-894e-db77e160355e","question":"Why?","answer":"A","status":"finished","askedAtMs":7})",
       false},
      {R"({"id":"6fa459ea-ee8a-4ca4-894e-db77e160355e","question":"Why?","answer":"A","status":"done","askedAtMs":-1})",
       false},
      {exchange + "}", true},
  };
  for (const auto& c : cases) {
    // The added brace closes the one that head opened; c.exchange already closes its own.
    auto answer = call("record_chat_exchange", head + c.exchange + "}");
    EXPECT_EQ(answer.ok, c.ok) << c.exchange << " -> " << answer.json_text;
    if (c.ok) {
      EXPECT_EQ(answer.json_text, "null");
    }
  }
  // Both accepted cases carry the same exchange id, so they leave one change, not two. The case
  // with a quote comes before the bare one, which is why empty quotes prove that the later report
  // won; in the other order this check would fail.
  auto meeting = meetings::current_meeting(*meetings_state);
  ASSERT_TRUE(meeting);
  std::lock_guard lock(meeting->mutex);
  ASSERT_EQ(meeting->message_changes.size(), 1u);
  EXPECT_TRUE(meeting->message_changes.begin()->second.message.quotes.empty()) << "the later report replaced the first";
}

// The starter a set meeting keeps in the state for later records must not hold that state: the
// state (its client's thread, its records, the listening state it is joined to) would never be
// freed.
TEST(MeetingCommands, TheKeptStarterDoesNotHoldItsState) {
  // Watches the state without owning it, so it does not itself keep the state alive past the
  // block.
  std::weak_ptr<meetings::MeetingsState> kept;
  {
    TestApp app;
    auto client = http::Client::create(http::ClientOptions{});
    ASSERT_TRUE(client);
    auto state = std::make_shared<meetings::MeetingsState>(*client);
    kept = state;
    app.registry.manage(state);
    auto overlay_session = std::make_shared<session::OverlaySessionState>();
    app.registry.manage(overlay_session);
    // Without an open session set_meeting is refused, and the test would then pass without having
    // set a meeting. The check that the answer is ok guards against the same thing.
    overlay_session->open(true);
    auto webview = std::make_shared<TestWebview>(app);
    AnswerLog log;
    ASSERT_TRUE(commands::invoke_handler(test_host::make_call(
        "set_meeting", shell::ArgsPayload::parse(std::string(R"({"sessionId":")") + kSession + R"("})"), webview,
        log.reply())));
    ASSERT_EQ(log.answers().size(), 1U);
    ASSERT_TRUE(log.answers()[0].ok) << log.answers()[0].json_text;
  }  // the application ends: its runtime drops the record's sync task
  EXPECT_TRUE(kept.expired());
}

}  // namespace
