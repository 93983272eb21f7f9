/*
 * Turns samples into a speaking flag: `feed` fills one frame across calls, and each full frame
 * goes through `frame_step`, which measures it, moves the noise floor and counts frames towards a
 * change.
 */
#include "voice_follow/level_detector.hpp"

#include <algorithm>
#include <cmath>

namespace olvarn::voice_follow {

namespace {
constexpr std::uint32_t kFramesToStart = 6;
constexpr std::uint32_t kFramesToStop = 70;
}  // namespace

float LevelDetector::level_db(std::span<const std::int16_t, kFrame> frame) {
  double sum = 0.0;
  for (const std::int16_t x : frame) {
    const double v = static_cast<double>(x) / 32768.0;
    sum += v * v;
  }
  const double mean = sum / static_cast<double>(kFrame);
  // Silence returns early because the logarithm of zero is minus infinity.
  if (mean == 0.0) return -100.0F;
  const auto level = static_cast<float>(20.0 * std::log10(std::sqrt(mean)));
  return std::max(level, -100.0F);
}

void LevelDetector::feed(std::span<const std::int16_t> samples) {
  for (const std::int16_t x : samples) {
    frame_[fill_++] = x;
    if (fill_ == kFrame) frame_step();
  }
}

void LevelDetector::reset() {
  frame_.fill(0);
  fill_ = 0;
  floor_db_ = kStartFloorDb;
  count_ = 0;
  speaking_ = false;
}

void LevelDetector::frame_step() {
  const float level = level_db(frame_);
  const float floor = floor_db_;
  const float d = level - floor;
  const float next = level < floor ? floor + 0.3F * d : floor + std::min(d, 0.03F);
  floor_db_ = std::clamp(next, -100.0F, -30.0F);
  // Uses the floor from before this frame. At -70 the -54 limit decides; at -50 the threshold is
  // -40.
  const float threshold = std::max(floor + 10.0F, -54.0F);
  const bool loud = level >= threshold;
  if (!speaking_) {
    if (!loud) {
      // `count_` holds loud frames while silent and quiet ones while speaking; one opposite frame
      // restarts the run.
      count_ = 0;
    } else if (++count_ == kFramesToStart) {
      speaking_ = true;
      count_ = 0;
    }
  } else if (loud) {
    count_ = 0;
  } else if (++count_ == kFramesToStop) {
    speaking_ = false;
    count_ = 0;
  }
  // Without this the next sample would be written past the frame.
  fill_ = 0;
}

}  // namespace olvarn::voice_follow
