// Test support for the session metrics: a private folder with a recorder writing a real metrics
// file on a virtual clock, the file's lines read back, and the program log captured in a file.
#pragma once

#include "logging/log.hpp"
#include "metrics/recorder.hpp"
#include "runtime/support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace olvarn::metrics::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text split after each "\n"; a trailing remainder without one is kept as it is.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) {
      out.push_back(text.substr(begin));
      break;
    }
    out.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return out;
}

// "ts" must be local RFC 3339 with milliseconds and a numeric offset; it is replaced by "TS" so
// that whole lines compare.
inline std::string mask_ts(const std::string& line) {
  static const std::regex ts(R"re("ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d")re");
  std::smatch found;
  EXPECT_TRUE(std::regex_search(line, found, ts)) << line;
  return std::regex_replace(line, ts, R"("ts":"TS")");
}

// Sets TZ for the life of the object and restores the previous value.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// A fresh folder per test, the program log captured in a file inside it, and a virtual clock.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("olvarn-metrics-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log::Settings settings;
    settings.to_stderr = false;
    settings.file = dir_ / "program.log";
    settings.default_level = log::Level::Warn;
    ASSERT_TRUE(log::init(settings));
  }
  void TearDown() override {
    log::shutdown();
    fs::remove_all(dir_);
  }

  // A recorder on the virtual clock writing "<dir>/session.jsonl".
  std::shared_ptr<MetricsRecorder> make_recorder(
      std::chrono::system_clock::time_point started_at = std::chrono::system_clock::now()) {
    const fs::path path = dir_ / "session.jsonl";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    return new_metrics_recorder(MetricsFile(fd, path), started_at, loop_.clock);
  }

  std::vector<std::string> lines() const { return split_lines(read_text(dir_ / "session.jsonl")); }

  // The lines of one event, parsed.
  std::vector<nlohmann::json> events(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const auto& line : lines()) {
      auto parsed = nlohmann::json::parse(line);
      if (parsed.value("event", "") == name) out.push_back(std::move(parsed));
    }
    return out;
  }

  std::string program_log() const { return read_text(dir_ / "program.log"); }

  fs::path dir_;
  runtime::testing::Loop loop_;
};

}  // namespace olvarn::metrics::testing
