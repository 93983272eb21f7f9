/*
 * Sends get_log_dir and open_log_folder through the program's own handler to a test app and checks
 * the JSON answer together with what happened on disk. The fixture gives each test a fresh
 * temporary root and points the app at a log folder below it that does not exist yet. A test
 * changes app.log_folder or app.open_result, runs the command through call, and then looks at
 * app.opened. Both commands answer before the handler returns, so no event loop is run.
 */
#include "shell/args_test_host.hpp"  // first: it brings in Asio

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "commands/commands.hpp"

namespace {

using namespace olvarn;
using shell::Json;
using test_host::AnswerLog;
using test_host::TestApp;
using test_host::TestWebview;
namespace fs = std::filesystem;

class LogFolderCommandsTest : public ::testing::Test {
 protected:
  LogFolderCommandsTest() {
    std::string pattern = (fs::temp_directory_path() / "olvarn-commands-XXXXXX").string();
    // mkdtemp replaces the six X in the string itself, so it needs a writable buffer, and root can
    // be taken only afterwards.
    const char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    root = pattern;
    // Three levels below root, none of them created here, so a test can tell whether a command
    // made them.
    log_folder = root / "data" / "com.vyr.app" / "logs";
    app.log_folder = log_folder;
  }
  ~LogFolderCommandsTest() override {
    // With an error code remove_all reports a failure instead of throwing, which would end the
    // program from a destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Runs a program command and returns its one answer.
  test_host::Answer call(const char* command, shell::Payload payload = shell::ArgsPayload::parse("{}")) {
    // A new log for each call, so the count below covers this call alone.
    AnswerLog log;
    EXPECT_TRUE(commands::invoke_handler(test_host::make_call(command, std::move(payload), webview, log.reply())));
    auto answers = log.answers();
    EXPECT_EQ(answers.size(), 1U);  // answered before the handler returned
    return answers.empty() ? test_host::Answer{} : answers[0];
  }

  TestApp app;
  // Built from app, so it must stay declared after it.
  std::shared_ptr<TestWebview> webview = std::make_shared<TestWebview>(app);
  fs::path root;
  fs::path log_folder;
};

TEST_F(LogFolderCommandsTest, GetLogDirAnswersThePathWithoutCreatingIt) {
  const auto answer = call("get_log_dir");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json_text, Json(log_folder.string()).dump());
  EXPECT_FALSE(fs::exists(log_folder));
  EXPECT_FALSE(fs::exists(root / "data"));
  EXPECT_TRUE(app.opened.empty());
}

TEST_F(LogFolderCommandsTest, CommandsWithoutJsonArgumentsRunWithAnyPayload) {
  for (auto payload : {shell::Payload(shell::Bytes{1, 2}), shell::Payload(shell::ArgsPayload::parse("not json")),
                       shell::Payload(shell::ArgsPayload::parse(R"({"extra":1,"extra":2})"))}) {
    const auto answer = call("get_log_dir", std::move(payload));
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json_text, Json(log_folder.string()).dump());
  }
}

TEST_F(LogFolderCommandsTest, GetLogDirReplacesBytesThatAreNotUtf8) {
  // Each of the two invalid bytes becomes one U+FFFD (EF BF BD), while the valid two-byte
  // character at the end is kept.
  app.log_folder = root / "bad\xff\xfe-\xc3\xa9";
  const auto answer = call("get_log_dir");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json_text, Json(root.string() + "/bad\xEF\xBF\xBD\xEF\xBF\xBD-\xc3\xa9").dump());
}

TEST_F(LogFolderCommandsTest, ResolverFailurePassesThrough) {
  app.log_folder = tl::unexpected(std::string("The local application data folder could not be found."));
  // Both commands hand on the resolver's sentence unchanged, and the second one stops before it
  // opens anything.
  for (const char* command : {"get_log_dir", "open_log_folder"}) {
    SCOPED_TRACE(command);
    const auto answer = call(command);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json_text, R"("The local application data folder could not be found.")");
  }
  EXPECT_TRUE(app.opened.empty());
}

TEST_F(LogFolderCommandsTest, OpenLogFolderCreatesTheFolderAndOpensIt) {
  for (int round = 0; round < 2; ++round) {  // missing, then already there
    SCOPED_TRACE(round);
    const auto answer = call("open_log_folder");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json_text, "null");
    EXPECT_TRUE(fs::is_directory(log_folder));
  }
  ASSERT_EQ(app.opened.size(), 2U);
  EXPECT_EQ(app.opened[0], log_folder);
  EXPECT_EQ(app.opened[1], log_folder);
}

TEST_F(LogFolderCommandsTest, OpenLogFolderFailures) {
  // A file where a parent folder should be.
  fs::create_directories(root / "data");
  // The stream is a temporary and closes at the end of the statement, so the file is in place
  // before the command runs.
  std::ofstream(root / "data" / "com.vyr.app") << "not a folder";
  auto answer = call("open_log_folder");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json_text, R"("Could not create the log folder.")");
  EXPECT_TRUE(app.opened.empty());

  fs::remove(root / "data" / "com.vyr.app");
  app.open_result = tl::unexpected(std::string("No application is registered for folders."));
  answer = call("open_log_folder");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json_text, R"("Could not open the log folder.")");
  EXPECT_TRUE(fs::is_directory(log_folder));
  // The attempt is recorded even though opening fails, and the folder made just before it stays.
  // The answer carries the command's own sentence, not the one from open_result.
  EXPECT_EQ(app.opened.size(), 1U);
}

}  // namespace
