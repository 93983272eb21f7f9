/*
 * Turns monitor and window rectangles, scales and progress values into the overlay's positions and
 * sizes. Integer sums are made in 64 bits and brought back by clamp64, while fractional values go
 * through round_to_i32, so extreme input stops at the end of the range instead of wrapping. A
 * caller takes the margin from margin_for_scale, gives it to jump_target, and can walk to the
 * answer with eased.
 */
#include "window/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace olvarn::window {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();

std::int32_t clamp64(std::int64_t v) { return static_cast<std::int32_t>(std::clamp(v, kMin, kMax)); }
// Sizes are unsigned, so one above 2147483647 is cut to that before it joins a signed sum.
std::int64_t size64(std::uint32_t v) { return std::min<std::int64_t>(v, kMax); }

}  // namespace

std::int32_t round_to_i32(double v) {
  // Not a number fails both range comparisons below and would reach the cast, which is undefined
  // for it.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The range is checked before the cast, because converting a double outside the target's range
  // is undefined.
  if (r <= static_cast<double>(kMin)) return static_cast<std::int32_t>(kMin);
  if (r >= static_cast<double>(kMax)) return static_cast<std::int32_t>(kMax);
  return static_cast<std::int32_t>(r);
}

std::int32_t saturating_add(std::int32_t a, std::int64_t b) { return clamp64(std::int64_t{a} + b); }

std::int32_t margin_for_scale(double scale) { return round_to_i32(12.0 * scale); }

Rect overlay_start_bounds(const Rect& area, double scale) {
  const std::int32_t m = margin_for_scale(scale);
  // A 1920 by 1080 area at (0, 0) with scale 1 gives a 1152 by 648 rectangle at (12, 12).
  const auto width = round_to_i32(0.6 * static_cast<double>(area.width));
  const auto height = round_to_i32(0.6 * static_cast<double>(area.height));
  return Rect{saturating_add(area.x, m), saturating_add(area.y, m), static_cast<std::uint32_t>(std::max(width, 0)),
              static_cast<std::uint32_t>(std::max(height, 0))};
}

Extent overlay_min_size(double text_scale) {
  const double scale = std::isfinite(text_scale) ? std::clamp(text_scale, 0.5, 4.0) : 1.0;
  // Taking off 1e-9 keeps a product that lands a hair above a whole number from gaining a pixel;
  // scale 1.25 gives 600 by 400.
  return {static_cast<std::int32_t>(std::ceil(kOverlayMinPage.width * scale - 1e-9)),
          static_cast<std::int32_t>(std::ceil(kOverlayMinPage.height * scale - 1e-9))};
}

Point nudged(Point from, std::int32_t dx, std::int32_t dy, double scale) {
  // The limit applies before scaling, so a step of 50 at scale 2 moves 20 pixels.
  const double cx = std::clamp(dx, -10, 10);
  const double cy = std::clamp(dy, -10, 10);
  return Point{saturating_add(from.x, round_to_i32(cx * scale)), saturating_add(from.y, round_to_i32(cy * scale))};
}

Point jump_target(const Rect& area, const Rect& window, JumpDirection direction, std::int32_t margin) {
  const std::int32_t left = saturating_add(area.x, margin);
  const std::int32_t top = saturating_add(area.y, margin);
  // With a 1920 wide area at 0, a 1152 wide window and margin 12, this is 756. A window too wide
  // for the area would end up left of the margin, so max holds it at `left`.
  const std::int32_t right =
      std::max(clamp64(std::int64_t{area.x} + size64(area.width) - size64(window.width) - margin), left);
  const std::int32_t bottom =
      std::max(clamp64(std::int64_t{area.y} + size64(area.height) - size64(window.height) - margin), top);
  // Both centres are compared doubled, which avoids halves; a window centred exactly counts as
  // right, and likewise as bottom below.
  const bool right_half = 2 * std::int64_t{window.x} + size64(window.width) >= 2 * std::int64_t{area.x} + size64(area.width);
  const bool bottom_half =
      2 * std::int64_t{window.y} + size64(window.height) >= 2 * std::int64_t{area.y} + size64(area.height);
  switch (direction) {
    case JumpDirection::left: return {left, bottom_half ? bottom : top};
    case JumpDirection::right: return {right, bottom_half ? bottom : top};
    case JumpDirection::up: return {right_half ? right : left, top};
    case JumpDirection::down: return {right_half ? right : left, bottom};
  }
  // Reached only with a value outside the four enumerators.
  return {left, top};
}

Point eased(Point from, Point to, double progress) {
  const double p = std::min(progress, 1.0);
  // Half way through, e is 0.875, so a move from 0 to 800 stands at 700; from progress 1 on, e is
  // 1 and the result is exactly `to`.
  const double e = 1.0 - std::pow(1.0 - p, 3.0);
  const auto along = [e](std::int32_t a, std::int32_t b) {
    return round_to_i32(static_cast<double>(a) + e * (static_cast<double>(b) - static_cast<double>(a)));
  };
  return {along(from.x, to.x), along(from.y, to.y)};
}

Point park_position(std::span<const Rect> monitors, std::uint32_t window_width) {
  const std::int64_t w = size64(window_width);
  if (monitors.empty()) return {clamp64(w + 200), 0};
  // Both start at the opposite extreme, so the first monitor replaces them.
  std::int64_t right = kMin;
  std::int64_t top = kMax;
  for (const auto& m : monitors) {
    right = std::max(right, std::int64_t{m.x} + size64(m.width));
    top = std::min(top, std::int64_t{m.y});
  }
  // Monitors ending at 3200 and a 1152 wide window give x = 4552, a full window width and 200
  // pixels past the edge.
  return {clamp64(clamp64(right) + w + 200), clamp64(top)};
}

}  // namespace olvarn::window
