/*
 * Runs the file logger end to end: a test starts it with settings, logs a few lines, then reads
 * the file back and judges the text. The logger is shared by the whole process, so the fixture
 * gives each test a folder of its own and shuts the logger down afterwards. Level choice is
 * checked twice, through the written file and, in the last test, through level_for alone, which
 * takes its rules as arguments and needs no running logger.
 */
#include "logging/log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using olvarn::log::Level;

// Binary mode keeps every byte as written, which the check for '\r' relies on. A missing or empty
// file gives an empty string, so "nothing was logged" needs no special case.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, the test name the tests of one run. The folder is
    // only named here, not made, so that init() has to create it.
    dir_ = fs::temp_directory_path() / ("olvarn-log-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    file_ = dir_ / "logs" / "vyr.log";
  }
  void TearDown() override {
    // Shut down first, so that the logger is done with the file before its folder is removed.
    olvarn::log::shutdown();
    fs::remove_all(dir_);
  }
  olvarn::log::Settings settings(std::uint64_t limit = 5'242'880) const {
    olvarn::log::Settings s;
    s.to_stderr = false;
    s.file = file_;
    s.max_file_bytes = limit;
    s.default_level = Level::Warn;
    s.rules = {{"vyr_lib", Level::Info}, {"shell::updater", Level::Off}};
    return s;
  }
  fs::path dir_;
  fs::path file_;
};

TEST_F(LogFile, LineFormatIsDateTimeLevelTargetMessage) {
  ASSERT_TRUE(olvarn::log::init(settings()));  // also creates the missing folder
  OLVARN_INFO("vyr_lib::listening", "Listening: stopped");
  OLVARN_WARN("vyr_lib", "overlay.park status={}", "no-focus");
  const std::string text = read_file(file_);
  // regex_match must cover the whole text, so a third line or a stray byte fails it too.
  const std::regex line(
      R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[INFO\]\[vyr_lib::listening\] Listening: stopped\n)"
      R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[WARN\]\[vyr_lib\] overlay.park status=no-focus\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST_F(LogFile, LevelsByTarget) {
  ASSERT_TRUE(olvarn::log::init(settings()));
  struct Case {
    const char* target;
    Level level;
    bool written;
  };
  const Case cases[] = {
      {"vyr_lib", Level::Info, true},
      {"vyr_lib::listening", Level::Info, true},
      {"vyr_lib::audio::wasapi", Level::Info, true},
      {"vyr_lib::listening", Level::Debug, false},
      {"vyr_libx", Level::Info, false},  // a name that merely starts with the same letters
      {"webkit", Level::Info, false},
      {"webkit", Level::Warn, true},
      {"shell::updater", Level::Error, false},
      {"shell::updater::download", Level::Error, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string marker = "case-" + std::to_string(n++);
    olvarn::log::write(c.target, c.level, marker);
    EXPECT_EQ(olvarn::log::enabled(c.target, c.level), c.written);
    // Earlier cases stay in the same file, so the numbered marker ties the search to this case's
    // line.
    EXPECT_EQ(read_file(file_).find(marker + "\n") != std::string::npos, c.written);
  }
}

TEST_F(LogFile, FileAtOrPastTheLimitAtStartBeginsAnewBeforeTheFirstLine) {
  fs::create_directories(file_.parent_path());
  {
    // The enclosing block closes the stream, so all the bytes, exactly the default limit of
    // settings(), are in the file before init() runs.
    std::ofstream out(file_, std::ios::binary);
    out << std::string(5'242'880, 'x');
  }
  ASSERT_TRUE(olvarn::log::init(settings()));
  OLVARN_INFO("vyr_lib", "first");
  const std::string text = read_file(file_);
  EXPECT_EQ(text.find('x'), std::string::npos);
  EXPECT_NE(text.find("] first\n"), std::string::npos);
  // A prefix of 38 bytes, "first" and the line break make 44.
  EXPECT_LT(text.size(), 100u);
}

TEST_F(LogFile, LineThatWouldPassTheLimitStartsANewFile) {
  ASSERT_TRUE(olvarn::log::init(settings(200)));
  OLVARN_INFO("vyr_lib", "{}", std::string(100, 'a'));  // 139 bytes with its prefix
  OLVARN_INFO("vyr_lib", "{}", std::string(10, 'b'));   // 49 bytes: still under 200
  EXPECT_NE(read_file(file_).find("aaaa"), std::string::npos);
  // The file holds 139 + 49 = 188 bytes; this line's 38 + 20 + 1 = 59 would make 247.
  OLVARN_INFO("vyr_lib", "{}", std::string(20, 'c'));  // would pass 200: the file begins anew
  const std::string text = read_file(file_);
  EXPECT_EQ(text.find('a'), std::string::npos);
  // Searches for ten letters, because a single 'b' also occurs in the target "vyr_lib".
  EXPECT_EQ(text.find("bbbbbbbbbb"), std::string::npos);
  EXPECT_NE(text.find(std::string(20, 'c') + "\n"), std::string::npos);
  // No kept copies beside the file.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file_.parent_path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(LogFile, OneLineLongerThanTheLimitIsWrittenWholeToAnEmptyFile) {
  ASSERT_TRUE(olvarn::log::init(settings(64)));
  // The line comes to 38 + 500 + 1 = 539 bytes against a limit of 64, so no new file could ever
  // hold it within the limit.
  const std::string long_message(500, 'z');
  OLVARN_INFO("vyr_lib", "{}", long_message);
  EXPECT_NE(read_file(file_).find(long_message + "\n"), std::string::npos);
}

TEST_F(LogFile, MessageWithLineBreaksStaysOneLine) {
  ASSERT_TRUE(olvarn::log::init(settings()));
  OLVARN_WARN("vyr_lib", "a\nb\r\nc");
  const std::string text = read_file(file_);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  // Each break character becomes one space, so "\r\n" leaves two between b and c.
  EXPECT_NE(text.find("] a b  c\n"), std::string::npos);
}

TEST(LogRules, LongestRuleWins) {
  const std::vector<olvarn::log::LevelRule> rules = {{"vyr_lib", Level::Info}, {"vyr_lib::asr", Level::Debug}};
  EXPECT_EQ(olvarn::log::level_for("vyr_lib::asr::session", Level::Warn, rules), Level::Debug);
  EXPECT_EQ(olvarn::log::level_for("vyr_lib::audio", Level::Warn, rules), Level::Info);
  EXPECT_EQ(olvarn::log::level_for("other", Level::Warn, rules), Level::Warn);
}

}  // namespace
