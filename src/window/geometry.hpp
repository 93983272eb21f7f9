// The overlay's arithmetic: start-up bounds, its smallest size, the nudge, the jump to a corner and its easing, and
// the parking place beyond the monitors. Positions and sizes are physical pixels; every sum
// saturates in signed 32-bit.
//
//   auto to = jump_target(work_area, window_rect, JumpDirection::right, margin_for_scale(1.0));
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>

namespace olvarn::window {

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

enum class JumpDirection : std::uint8_t { left, right, up, down };

// round(v) clamped to signed 32-bit; not a number gives 0.
[[nodiscard]] std::int32_t round_to_i32(double v);
[[nodiscard]] std::int32_t saturating_add(std::int32_t a, std::int64_t b);

// round(12 × scale), clamped.
[[nodiscard]] std::int32_t margin_for_scale(double scale);

// The overlay's place on entering meeting-overlay mode: 60 % of the work area at the margin.
[[nodiscard]] Rect overlay_start_bounds(const Rect& work_area, double scale);

// A window's width and height in the toolkit's logical pixels.
struct Extent {
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const Extent&, const Extent&) = default;
};

// The smallest page the overlay is laid out to be whole at, in page pixels.
inline constexpr Extent kOverlayMinPage{480, 320};

// The overlay window's smallest size: the smallest page times the desktop's text scale, by which
// the web view zooms the page, rounded up; a scale that is not a number counts as 1, and one
// outside 0.5 to 4 as the nearer bound.
[[nodiscard]] Extent overlay_min_size(double text_scale);

// The position after a nudge of (dx, dy) logical pixels, each clamped to -10..10.
[[nodiscard]] Point nudged(Point from, std::int32_t dx, std::int32_t dy, double scale);

// The corner of the work area that a jump in `direction` ends in.
[[nodiscard]] Point jump_target(const Rect& area, const Rect& window, JumpDirection direction, std::int32_t margin);

// Ease-out cubic over the jump's 0.2 s: the position at `progress` (seconds / 0.2, clamped to 1).
[[nodiscard]] Point eased(Point from, Point to, double progress);

// Beyond the right edge of the rightmost monitor, at the top of the highest one.
[[nodiscard]] Point park_position(std::span<const Rect> monitors, std::uint32_t window_width);

}  // namespace olvarn::window
