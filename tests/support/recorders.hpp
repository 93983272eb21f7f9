// Test implementations of what the listening session provides: a metrics recorder that keeps every
// event and counter, a status cell that keeps every change of the channel entries, and a log
// capture that reads back the program's log lines.
//
//   auto metrics = std::make_shared<RecordingMetrics>();
//   ... run a session ...
//   EXPECT_EQ(metrics->named("stt.connect").size(), 1u);
//   EXPECT_THAT(logs.text(), HasSubstr("STT them: connected to soniox"));
//
// Thread safety: the recorders lock like the real ones; the log capture is for the test thread.
#pragma once

#include "asr/listening_link.hpp"
#include "runtime/clock.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace olvarn::asr::testing {

struct MetricLine {
  std::string event;
  nlohmann::ordered_json fields;
  Instant at;  // on the recorder's clock, when it has one
};

class RecordingMetrics final : public SttMetrics {
 public:
  void record_metric(std::string_view event, nlohmann::ordered_json fields) override;
  void start_connected_clock(Speaker channel, Instant now) override;
  void stop_connected_clock(Speaker channel, Instant now) override;
  void set_provider(SttProvider provider, std::string model) override;
  void add_audio_sent_ms(Speaker channel, std::uint64_t ms) override;
  void add_reconnect(Speaker channel) override;
  std::uint64_t add_capture_drops(Speaker channel, std::uint64_t chunks) override;
  std::uint64_t add_dropped_samples(Speaker channel, std::uint64_t samples) override;
  void add_lag(Speaker channel, std::uint64_t lag_ms) override;

  struct Channel {
    std::optional<Instant> connected_since;
    std::uint64_t connected_ms = 0;
    std::uint64_t audio_sent_ms = 0;
    std::uint64_t reconnects = 0;
    std::uint64_t capture_drops = 0;
    std::uint64_t dropped_samples = 0;
    std::uint64_t lag_sum = 0;
    std::uint64_t lag_count = 0;
  };

  runtime::Clock* clock = nullptr;  // stamps every line

  [[nodiscard]] std::vector<MetricLine> lines() const;
  // When each line of this event was recorded.
  [[nodiscard]] std::vector<Instant> times(std::string_view event) const;
  [[nodiscard]] std::vector<nlohmann::ordered_json> named(std::string_view event) const;
  [[nodiscard]] std::vector<std::string> events() const;  // names in order
  [[nodiscard]] Channel channel(Speaker speaker) const;
  [[nodiscard]] std::optional<std::pair<SttProvider, std::string>> provider() const;

 private:
  mutable std::mutex mutex_;
  std::vector<MetricLine> lines_;
  std::map<Speaker, Channel> channels_;
  std::optional<std::pair<SttProvider, std::string>> provider_;
};

struct StatusChange {
  Speaker channel;
  ChannelPhase phase;
  std::optional<std::string> message;
};

class RecordingStatus final : public ChannelStatusCell {
 public:
  void set_channel_state(std::uint64_t generation, Speaker channel, ChannelPhase phase,
                         std::optional<std::string> message) override;
  void set_capture_issue(std::uint64_t generation, Speaker channel, std::optional<audio::CaptureIssue> issue) override;
  void add_drops(std::uint64_t generation, Speaker channel, std::uint64_t samples) override;

  std::uint64_t generation = 1;  // the channels' current generation

  // Emitted changes of the channel entries (repeats of the same state are not emitted).
  [[nodiscard]] std::vector<StatusChange> changes() const;
  [[nodiscard]] std::vector<ChannelPhase> phases(Speaker channel) const;
  [[nodiscard]] std::optional<ChannelPhase> phase(Speaker channel) const;
  [[nodiscard]] std::optional<std::string> message(Speaker channel) const;
  [[nodiscard]] std::optional<audio::CaptureIssue> issue(Speaker channel) const;
  [[nodiscard]] std::uint64_t drops(Speaker channel) const;

 private:
  struct Entry {
    std::optional<ChannelPhase> phase;
    std::optional<std::string> message;
    std::optional<audio::CaptureIssue> issue;
    std::uint64_t drops = 0;
  };
  mutable std::mutex mutex_;
  std::map<Speaker, Entry> entries_;
  std::vector<StatusChange> changes_;
};

// Sends the program's log (Debug and above for the program's own targets) to a file and reads it.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Everything written so far.
  [[nodiscard]] std::string text();

 private:
  void start();
  std::filesystem::path file_;
};

}  // namespace olvarn::asr::testing
