// Whether the user is speaking, from the level of each 10 ms frame of 16 kHz microphone audio
// against a noise floor that follows the room.
//
//   LevelDetector detector;
//   detector.feed(chunk.samples);          // any chunk size; frames complete across chunks
//   if (detector.speaking()) ...
//
// Speaking starts after 6 frames in a row (60 ms) at or above the threshold and ends after 70
// frames in a row (700 ms) below it. The threshold is 10 dB over the floor, never under -54 dB.
// The floor drops 30 % of the way to a quieter frame at once and rises at most 0.03 dB a frame,
// so speech hardly lifts it; it stays within -100 dB and -30 dB.
//
// Thread safety: a plain value; one thread at a time. Feeding allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace olvarn::voice_follow {

class LevelDetector {
 public:
  static constexpr std::size_t kFrame = 160;
  static constexpr float kStartFloorDb = -70.0F;

  // Feeds samples in order; each full frame runs the frame step.
  void feed(std::span<const std::int16_t> samples);
  // Back to the start: empty frame, floor -70 dB, no count, silent.
  void reset();

  [[nodiscard]] bool speaking() const { return speaking_; }
  [[nodiscard]] float floor_db() const { return floor_db_; }
  [[nodiscard]] std::uint32_t count() const { return count_; }
  [[nodiscard]] std::size_t fill() const { return fill_; }

  // The level of one frame in dB of full scale: -100 for digital silence, never below -100.
  [[nodiscard]] static float level_db(std::span<const std::int16_t, kFrame> frame);

 private:
  void frame_step();

  std::array<std::int16_t, kFrame> frame_{};
  std::size_t fill_ = 0;
  float floor_db_ = kStartFloorDb;
  std::uint32_t count_ = 0;
  bool speaking_ = false;
};

}  // namespace olvarn::voice_follow
