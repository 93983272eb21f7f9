// A session metrics recorder whose lines tests read back, in an anonymous in-memory file.
//
//   test_support::MetricsCapture metrics;
//   some_code(metrics.recorder);
//   auto lines = metrics.events("meeting.sync");  // each line of that event, parsed
//
// Header-only. Thread safety: `recorder` as MetricsRecorder; `events` may run while it writes.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/recorder.hpp"

namespace olvarn::test_support {

class MetricsCapture {
 public:
  MetricsCapture() : read_fd_(::memfd_create("olvarn-test-metrics", MFD_CLOEXEC)) {
    const int write_fd = read_fd_ >= 0 ? ::dup(read_fd_) : -1;
    recorder = metrics::new_metrics_recorder(metrics::MetricsFile(write_fd, "memfd:metrics"),
                                             std::chrono::system_clock::now());
  }
  MetricsCapture(const MetricsCapture&) = delete;
  MetricsCapture& operator=(const MetricsCapture&) = delete;
  ~MetricsCapture() {
    if (read_fd_ >= 0) ::close(read_fd_);
  }

  // Every line written so far whose "event" is `event`, parsed.
  [[nodiscard]] std::vector<nlohmann::json> events(std::string_view event) const {
    std::string text;
    char buf[4096];
    off_t at = 0;
    for (;;) {
      const auto n = ::pread(read_fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    std::vector<nlohmann::json> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      if (parsed.is_object() && parsed.value("event", "") == event) out.push_back(std::move(parsed));
    }
    return out;
  }

  std::shared_ptr<metrics::MetricsRecorder> recorder;

 private:
  int read_fd_ = -1;
};

}  // namespace olvarn::test_support
