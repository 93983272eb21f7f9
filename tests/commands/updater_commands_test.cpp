/*
 * Runs the update commands against an UpdateState built with either an endpoint address or a
 * reason for being off, and compares the exact JSON answered. Each call builds its own application
 * and state, so no case sees what another one left behind.
 */
#include "shell/args_test_host.hpp"  // first: it brings in Asio

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "updater/update_state.hpp"

namespace {

using namespace olvarn;
using shell::Json;
using test_host::AnswerLog;
using test_host::TestApp;
using test_host::TestWebview;
using updater::UpdateDisabledReason;
using updater::UpdateEndpoint;

// Parentheses matter: with braces this would be a string of two characters, not forty.
const std::string kCommit(40, 'f');
const UpdateEndpoint kOn = std::string("https://api.example.com/api/updates/{{target}}/{{arch}}/{{current_version}}");

// Every answer of one call, running asynchronous commands to their end.
test_host::Answer call(UpdateEndpoint endpoint, const char* command) {
  TestApp app;
  app.registry.manage(std::make_shared<updater::UpdateState>(std::move(endpoint), "1.5.0", kCommit));
  auto webview = std::make_shared<TestWebview>(app);
  AnswerLog log;
  EXPECT_TRUE(commands::invoke_handler(test_host::make_call(command, shell::ArgsPayload::parse("{}"), webview, log.reply())));
  // Has to come before the answers are read: a command that finishes in a task answers only while
  // the io runs. It returns once no work is left.
  app.io.run();
  auto answers = log.answers();
  EXPECT_EQ(answers.size(), 1U);
  return answers.empty() ? test_host::Answer{} : answers[0];
}

// The message goes in as raw JSON, so the caller passes null or a text that already has its
// quotes.
std::string record(const char* state, const char* message) {
  return std::string(R"({"revision":0,"state":")") + state + R"(","currentVersion":"1.5.0","buildCommit":")" + kCommit +
         R"(","available":null,"progress":null,"message":)" + message + R"(,"checkedAt":null,"retry":true})";
}

TEST(UpdateCommands, AnswersAndSentences) {
  struct Case {
    const char* command;
    UpdateEndpoint endpoint;
    bool ok;
    std::string json_text;
  };
  const std::string off = record("disabled", R"("Updates are off in this build.")");
  // With updates off, asking for the status or a check still succeeds and carries the disabled
  // record, while download and install fail with a sentence. SecondApp has a sentence of its own;
  // the other two reasons used here share one. With updates on, download and install still fail in
  // a fresh state, as no earlier step has been done.
  const std::vector<Case> cases = {
      {"get_update_status", kOn, true, record("idle", "null")},
      {"get_update_status", UpdateDisabledReason::InsecureEndpoint, true, off},
      {"check_for_update", UpdateDisabledReason::InsecureEndpoint, true, off},
      {"download_update", UpdateDisabledReason::SecondApp, false,
       Json("Updates are off in mavrel+. Download new versions from the website.").dump()},
      {"install_update", UpdateDisabledReason::InvalidEndpoint, false, Json("Updates are off in this build.").dump()},
      {"download_update", kOn, false, Json("There's no update to download. Check for updates first.").dump()},
      {"install_update", kOn, false, Json("Download the update first.").dump()},
  };
  for (const auto& c : cases) {
    // Tells the two kinds of endpoint apart by whether the variant holds a string, since several
    // commands appear in the table more than once.
    SCOPED_TRACE(std::string(c.command) + " " + (std::holds_alternative<std::string>(c.endpoint) ? "on" : "off"));
    const auto answer = call(c.endpoint, c.command);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.json_text, c.json_text);
  }
}

}  // namespace
