#pragma once
// The capture instants of one record stream. The server's latency reports are estimates: under
// load they scatter by tens of milliseconds from one read to the next although the audio itself
// is continuous. A device clock does not jump, so the timeline keeps the frames it has counted on
// one line (instant of the first frame + frames / rate) and lets each report pull that line only
// gently. A report far off the line is a real break — frames lost to an overrun, a stream that
// stood still — when it repeats, or at once when the reads had stopped for a while.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace olvarn::platform::pulse {

class StreamTimeline {
 public:
  using Clock = std::chrono::steady_clock;

  // Reports further than this from the line are not followed unless they repeat.
  static constexpr std::chrono::milliseconds kTolerance{120};
  // So many such reports in a row move the line to where the server says the audio is.
  static constexpr int kBreakReports = 3;
  // Reads this far apart start a new line (the stream was paused, or the thread held up).
  static constexpr std::chrono::milliseconds kReadGap{500};
  // Each report within tolerance moves the line by this share of its distance.
  static constexpr int kPull = 16;

  explicit StreamTimeline(std::uint32_t rate) : rate_(rate == 0 ? 1 : rate) {}

  // The next `frames` frames were read at `at`, the server saying the first of them was
  // captured `age` earlier (none when it could not tell). Returns the age to report for them:
  // the distance from `at` back to the line, or none when the timeline has no line yet.
  std::optional<std::chrono::nanoseconds> read(Clock::time_point at, std::optional<std::chrono::nanoseconds> age,
                                               std::uint32_t frames) {
    const auto offset = read_signed(at, age, frames);
    if (!offset) return std::nullopt;
    return std::max(std::chrono::nanoseconds(0), *offset);
  }

  // The same for a line that may lie ahead of the reads: a playback monitor's server reports
  // audio that the output has not played yet with a negative age. Returns the signed distance
  // from `at` back to the line (negative: the first frame plays that much after `at`).
  std::optional<std::chrono::nanoseconds> read_signed(Clock::time_point at, std::optional<std::chrono::nanoseconds> age,
                                                      std::uint32_t frames) {
    if (has_read_ && at - last_read_ > kReadGap) has_origin_ = false;
    has_read_ = true;
    last_read_ = at;
    if (age) follow(at - *age);
    std::optional<std::chrono::nanoseconds> out;
    if (has_origin_) out = std::chrono::nanoseconds(at - position());
    frames_ += frames;
    return out;
  }

  // Frames were lost (the server's buffer overran): the next report starts a new line.
  void broken() { has_origin_ = false; }

 private:
  [[nodiscard]] Clock::time_point position() const { return origin_ + position_offset(); }

  void follow(Clock::time_point reported) {
    const auto restart = [&] {
      origin_ = reported - position_offset();
      has_origin_ = true;
      off_line_ = 0;
    };
    if (!has_origin_) return restart();
    const auto error = reported - position();
    if (error > kTolerance || error < -kTolerance) {
      if (++off_line_ >= kBreakReports) restart();
      return;
    }
    off_line_ = 0;
    origin_ += error / kPull;
  }

  [[nodiscard]] std::chrono::nanoseconds position_offset() const {
    const std::uint64_t ns = frames_ / rate_ * 1'000'000'000ULL + frames_ % rate_ * 1'000'000'000ULL / rate_;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
  }

  std::uint64_t rate_;
  std::uint64_t frames_ = 0;
  // Optional instants, written out: GCC 12 takes an optional time point for uninitialised.
  bool has_origin_ = false;
  Clock::time_point origin_{};
  bool has_read_ = false;
  Clock::time_point last_read_{};
  int off_line_ = 0;
};

}  // namespace olvarn::platform::pulse
