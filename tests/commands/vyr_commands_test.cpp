// The card rows of the program's command table: argument decoding, the synchronous answers and the
// card list's task.
#include "shell/args_test_host.hpp"  // first: it brings in Asio

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "commands/commands.hpp"
#include "vyrs/vyrs_state.hpp"

namespace {

using namespace olvarn;
using test_host::AnswerLog;
using test_host::TestApp;
using test_host::TestWebview;

// Gives each test a new card state whose saved detection mode is Auto, the value that the
// preference and the list's status are later expected to report.
class VyrRowsTest : public ::testing::Test {
 protected:
  VyrRowsTest() {
    auto client = http::Client::create();
    EXPECT_TRUE(client);
    state = std::make_shared<vyrs::VyrsState>("question-detection.json", settings::DetectionMode::Auto, *client);
    app.registry.manage(state);
  }

  // Runs a synchronous card command and returns its one answer.
  test_host::Answer call(const char* command, const char* args) {
    AnswerLog log;
    // The application's io is not run here, so a command that answers from a task, such as
    // get_vyrs, would fail the count below; its test runs the io itself.
    EXPECT_TRUE(commands::invoke_handler(
        test_host::make_call(command, shell::ArgsPayload::parse(args), webview, log.reply())));
    auto answers = log.answers();
    EXPECT_EQ(answers.size(), 1U);
    return answers.empty() ? test_host::Answer{} : answers[0];
  }

  TestApp app;
  std::shared_ptr<TestWebview> webview = std::make_shared<TestWebview>(app);
  std::shared_ptr<vyrs::VyrsState> state;
};

TEST_F(VyrRowsTest, SynchronousAnswers) {
  // The saved preference, not the session's mode.
  state->session_mode = settings::DetectionMode::Off;
  // The session's mode was just set to Off, so "auto" can only come from the mode given to the
  // constructor.
  auto answer = call("get_vyr_preference", "{}");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json_text, R"("auto")");
  // The new state holds no cards, so dismissing an id it does not know still succeeds, whichever
  // case the id is written in.
  for (const char* args : {R"({"vyrId":"vyr-1-2"})", R"({"vyrId":"Vyr-1-2"})"}) {
    answer = call("dismiss_vyr", args);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json_text, "null");
  }
  answer = call("refresh_usage_limits", "{}");
  EXPECT_EQ(answer.json_text, "null");
}

TEST_F(VyrRowsTest, TheCardListIsAnsweredOnceFromItsTask) {
  // Twice, so a list text freed by the task's end shows up as a second free on the next run.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    AnswerLog log;
    EXPECT_TRUE(commands::invoke_handler(test_host::make_call("get_vyrs", shell::ArgsPayload::parse("{}"), webview, log.reply())));
    // The first run leaves the io context stopped when its work runs out. Without a restart the
    // second round's run would return at once and the log would stay empty.
    app.io.restart();
    app.io.run();
    const auto answers = log.answers();
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_TRUE(answers[0].ok);
    EXPECT_EQ(answers[0].json_text, R"({"vyrs":[],"status":{"state":"idle","auto":true,"detectionMode":"auto"}})");
  }
}

// A sample may be an object with named fields or an array of four values in the order id, stage,
// ipcMs, renderMs. An array of three, an unknown stage, a missing renderMs and a bare number are
// each refused.
TEST_F(VyrRowsTest, RenderSamplesDecoding) {
  const struct {
    const char* args;
    bool ok;
    // Only a part of the answer is compared, so the rest of a decoding error's wording may change
    // freely.
    const char* text_part;
  } cases[] = {
      {R"({"samples":[]})", true, "null"},
      {R"({"samples":[{"vyrId":"vyr-1-1","stage":"firstAnswer","ipcMs":1,"renderMs":2.5}]})", true, "null"},
      {R"({"samples":[["vyr-1-1","shown",1,2]]})", true, "null"},
      {R"({"samples":[["vyr-1-1","shown",1]]})", false, "struct VyrRenderSample with 4 elements"},
      {R"({"samples":[{"vyrId":"vyr-1-1","stage":"painted","ipcMs":1,"renderMs":2}]})", false, "samples"},
      {R"({"samples":[{"vyrId":"vyr-1-1","stage":"done","ipcMs":1}]})", false, "samples"},
      {R"({"samples":[7]})", false, "samples"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto answer = call("record_vyr_render", c.args);
    EXPECT_EQ(answer.ok, c.ok) << answer.json_text;
    EXPECT_NE(answer.json_text.find(c.text_part), std::string::npos) << answer.json_text;
  }
  // Builds 51 well-formed samples, i from 0 to 50, with a comma before each but the first. As
  // every sample would decode by itself, the refusal comes from their number, and its sentence is
  // compared whole.
  std::string many = R"({"samples":[)";
  for (int i = 0; i < 51; ++i) many += std::string(i ? "," : "") + R"(["vyr-1-1","done",1,1])";
  many += "]}";
  const auto answer = call("record_vyr_render", many.c_str());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json_text, R"("Too many vyr render samples.")");
}

}  // namespace
