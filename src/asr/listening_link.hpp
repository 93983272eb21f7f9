// What a speech-to-text session reports to the listening session that owns it: the channel's entry
// in the listening status (through a `ChannelStatusHandle`) and the session's metrics recorder
// (through `SttMetrics`). The listening session implements both; the session only calls them.
//
//   ChannelStatusHandle status(cell, generation, Speaker::Them);
//   status.set_channel_state(ChannelPhase::Connecting);        // emitted only when it changed
//   metrics.record_metric("stt.connect", {{"channel", "them"}, ...});
//
// Thread safety: implementations are shared by both channels' sessions and the listening session;
// every member may be called from any task. Each call takes its own lock only for the few field
// writes it names, never across a wait, and never blocks for long.
#pragma once

#include "asr/types.hpp"
#include "audio/capture.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace olvarn::asr {

// A channel's state in the listening status. The session sets connecting to failed; idle and off
// belong to the listening side.
enum class ChannelPhase : std::uint8_t {
  Idle = 0,
  Connecting = 1,
  Streaming = 2,
  Reconnecting = 3,
  Waiting = 4,
  Stopped = 5,
  Failed = 6,
  Off = 7,
};

// The listening status cell as a channel's session sees it. Every call locks the cell, changes the
// channel's entry only when `generation` is the channel's current generation (an older session
// loses its change), derives the overall status again and emits it when it differs from before.
class ChannelStatusCell {
 public:
  virtual ~ChannelStatusCell() = default;
  // The entry's state and message (an absent message clears it).
  virtual void set_channel_state(std::uint64_t generation, Speaker channel, ChannelPhase phase,
                                 std::optional<std::string> message) = 0;
  // The entry's capture issue (kind and text); nothing clears both.
  virtual void set_capture_issue(std::uint64_t generation, Speaker channel,
                                 std::optional<audio::CaptureIssue> issue) = 0;
  // Adds dropped samples to the entry's drops count.
  virtual void add_drops(std::uint64_t generation, Speaker channel, std::uint64_t samples) = 0;
};

// The status cell, the generation the session was started with, and its channel.
class ChannelStatusHandle {
 public:
  ChannelStatusHandle(std::shared_ptr<ChannelStatusCell> cell, std::uint64_t generation, Speaker channel)
      : cell_(std::move(cell)), generation_(generation), channel_(channel) {}

  void set_channel_state(ChannelPhase phase, std::optional<std::string> message = std::nullopt) const {
    cell_->set_channel_state(generation_, channel_, phase, std::move(message));
  }
  void set_capture_issue(std::optional<audio::CaptureIssue> issue) const {
    cell_->set_capture_issue(generation_, channel_, std::move(issue));
  }
  void add_drops(std::uint64_t samples) const { cell_->add_drops(generation_, channel_, samples); }

  [[nodiscard]] Speaker channel() const { return channel_; }
  [[nodiscard]] std::uint64_t generation() const { return generation_; }

 private:
  std::shared_ptr<ChannelStatusCell> cell_;
  std::uint64_t generation_;
  Speaker channel_;
};

// The listening session's metrics recorder as the speech-to-text sessions use it.
class SttMetrics {
 public:
  virtual ~SttMetrics() = default;
  // Appends one line: "ts", "t_ms", "event", then `fields` in their order. Never fails towards the
  // caller (a failed write turns metrics off for the session).
  virtual void record_metric(std::string_view event, nlohmann::ordered_json fields) = 0;

  // The channel's connected-time clock: started when a provider session is ready, stopped (its
  // time added to the connected total, whole milliseconds) when the connection ends or fails.
  // Stopping a clock that is not running adds nothing.
  virtual void start_connected_clock(Speaker channel, Instant now) = 0;
  virtual void stop_connected_clock(Speaker channel, Instant now) = 0;
  // The current provider and model (under a lock of their own).
  virtual void set_provider(SttProvider provider, std::string model) = 0;
  // Adds to the channel's total of audio milliseconds sent.
  virtual void add_audio_sent_ms(Speaker channel, std::uint64_t ms) = 0;
  // Counts one reconnect of the channel.
  virtual void add_reconnect(Speaker channel) = 0;
  // Adds capture chunks lost before the session got them; returns the channel's new total.
  virtual std::uint64_t add_capture_drops(Speaker channel, std::uint64_t chunks) = 0;
  // Adds samples the session dropped unsent; returns the channel's new total.
  virtual std::uint64_t add_dropped_samples(Speaker channel, std::uint64_t samples) = 0;
  // Adds one provider lag measurement to the channel's lag sum and count.
  virtual void add_lag(Speaker channel, std::uint64_t lag_ms) = 0;
};

}  // namespace olvarn::asr
