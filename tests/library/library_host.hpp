// A library under a temporary folder, called through the program's command table the way the
// page calls it.
//
//   LibraryHost host;                                   // root under /tmp, no settings folder
//   auto answer = host.call("library_read", {{"kind", "notes"}, {"path", "a.md"}});
//   ASSERT_TRUE(answer.ok) << answer.json_text;
#pragma once

#include "runtime/asio.hpp"  // before any other Asio header

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "commands/commands.hpp"
#include "library/library_state.hpp"
#include "shell/args_test_host.hpp"

namespace olvarn::library::testing {

namespace fs = std::filesystem;
using shell::Json;

class LibraryHost : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("olvarn-library-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    make_state(std::nullopt);
  }
  void TearDown() override {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(dir, ec);
  }

  // A fresh state with the library root at dir/root and, when given, a settings file. Only
  // before the first call: the first state a call registers stays.
  void make_state(std::optional<fs::path> folders_file, settings::FolderChoices choices = {}) {
    state = std::make_shared<LibraryState>(dir / "root", std::move(folders_file), std::move(choices));
  }

  fs::path notes() const { return dir / "root" / "Notes"; }

  // Calls a command and drives the test's executor until it answers (at most 20 s).
  test_host::Answer call(const std::string& command, const Json& args) {
    app.registry.manage(state);
    test_host::AnswerLog log;
    auto call = test_host::make_call(command, shell::ArgsPayload::from_json(args), view, log.reply());
    EXPECT_TRUE(commands::invoke_handler(std::move(call))) << command;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (log.answers().empty() && std::chrono::steady_clock::now() < until) {
      app.io.restart();
      app.io.run_for(std::chrono::milliseconds(5));
    }
    auto answers = log.answers();
    EXPECT_EQ(answers.size(), 1U) << command;
    return answers.empty() ? test_host::Answer{false, "\"no answer\""} : answers.front();
  }
  // The parsed result of a call that must succeed.
  Json ok(const std::string& command, const Json& args) {
    auto answer = call(command, args);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.json_text;
    return Json::parse(answer.json_text, nullptr, false);
  }
  // The sentence of a call that must fail.
  std::string error(const std::string& command, const Json& args) {
    auto answer = call(command, args);
    EXPECT_FALSE(answer.ok) << command << ": " << answer.json_text;
    auto parsed = Json::parse(answer.json_text, nullptr, false);
    return parsed.is_string() ? parsed.get<std::string>() : answer.json_text;
  }

  static void write(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  }
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir;
  test_host::TestApp app;
  std::shared_ptr<test_host::TestWebview> view = std::make_shared<test_host::TestWebview>(app);
  std::shared_ptr<LibraryState> state;
};

inline constexpr std::string_view kNotFound = "It's no longer in the folder. Refresh the list and retry.";
inline constexpr std::string_view kFolderMissing = "This folder can't be found. Choose another folder or use the default.";
inline constexpr std::string_view kExists = "Something with that name is already there. Choose another name.";
inline constexpr std::string_view kInvalidName =
    "Use a name without \\ / : * ? \" < > |, and without a dot or space at the end.";

}  // namespace olvarn::library::testing
