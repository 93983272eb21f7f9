/*
 * Checks the arithmetic that places and sizes the overlay, using plain rectangles and numbers, so
 * no real window or monitor is needed. The tests go from start bounds and smallest size through
 * nudges, corner jumps and the easing between two points to the parking place. Much of the table
 * data probes the edges: halves, NaN, infinity, integer limits and monitors with negative
 * coordinates.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "window/geometry.hpp"

namespace olvarn::window {
namespace {

TEST(OverlayGeometry, StartBoundsAreSixtyPercentOfTheWorkAreaAtTheScaledMargin) {
  struct Case {
    Rect area;
    double scale;
    Rect expected;
  };
  // In the first case the margin is 12 × 1.5 = 18 and the size 0.6 × 1920 = 1152 by 0.6 × 1040 =
  // 624. The third adds its margin of 24 to the area's own origin: 1920 + 24 and −200 + 24.
  const std::array cases{
      Case{{0, 0, 1920, 1040}, 1.5, {18, 18, 1152, 624}},
      Case{{0, 0, 1600, 1000}, 1.0, {12, 12, 960, 600}},
      Case{{1920, -200, 2560, 1400}, 2.0, {1944, -176, 1536, 840}},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay_start_bounds(c.area, c.scale), c.expected);
  EXPECT_EQ(margin_for_scale(std::nan("")), 0);
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so the helper must
  // settle both before it casts.
  EXPECT_EQ(round_to_i32(std::nan("")), 0);
  EXPECT_EQ(round_to_i32(1e12), std::numeric_limits<std::int32_t>::max());
}

TEST(OverlayGeometry, SmallestSizeFollowsTheTextScale) {
  struct Case {
    double text_scale;
    Extent expected;
  };
  // The base is 480 by 320 and the factor is held between 0.5 and 4: 0.25 gives 240, 9.0 gives
  // 1920. NaN and infinity count as 1 instead of being clamped.
  const std::array cases{
      Case{1.0, {480, 320}},
      Case{2.0, {960, 640}},
      Case{1.25, {600, 400}},
      Case{1.1, {528, 352}},
      Case{1.333, {640, 427}},  // rounded up: the page never gets less than it is laid out for
      Case{0.25, {240, 160}},   // the smallest text scale counted
      Case{9.0, {1920, 1280}},  // the largest
      Case{std::nan(""), {480, 320}},
      Case{std::numeric_limits<double>::infinity(), {480, 320}},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay_min_size(c.text_scale), c.expected) << c.text_scale;
}

TEST(OverlayGeometry, NudgeClampsEachStepAndRoundsHalfAwayFromZero) {
  struct Case {
    std::int32_t dx, dy;
    double scale;
    Point expected;
  };
  const std::array cases{
      Case{50, -3, 1.25, {113, 96}},   // 50 → 10 → 12.5 → 13; −3.75 → −4
      Case{25, -3, 1.5, {115, 95}},    // 15 and −4.5 → −5
      Case{-11, 11, 1.0, {90, 110}},
  };
  for (const auto& c : cases) EXPECT_EQ(nudged({100, 100}, c.dx, c.dy, c.scale), c.expected);
  // The sum would pass the 32-bit limit by 9, so it has to stop at the maximum instead of wrapping
  // to a negative place.
  EXPECT_EQ(nudged({std::numeric_limits<std::int32_t>::max() - 1, 0}, 10, 0, 1.0).x,
            std::numeric_limits<std::int32_t>::max());
}

TEST(OverlayGeometry, EveryJumpEndsInACornerOfTheWorkArea) {
  const Rect area{0, 0, 1920, 1040};
  struct Case {
    Rect window;
    JumpDirection direction;
    Point expected;
  };
  // The direction fixes one axis and the window's centre picks the nearer end of the other. In the
  // first case the centre is at 700 + 150 = 850, below the middle at 520, so y is 1040 − 300 − 12
  // = 728.
  const std::array cases{
      Case{{100, 700, 400, 300}, JumpDirection::right, {1508, 728}},
      Case{{1508, 728, 400, 300}, JumpDirection::up, {1508, 12}},
      Case{{1508, 12, 400, 300}, JumpDirection::left, {12, 12}},
      Case{{12, 12, 400, 300}, JumpDirection::down, {12, 728}},
      // A tie of the halves counts as right and bottom.
      Case{{760, 370, 400, 300}, JumpDirection::left, {12, 728}},
      // Larger than the area: stays at the left and top margin.
      Case{{0, 0, 4000, 3000}, JumpDirection::right, {12, 12}},
  };
  for (const auto& c : cases) EXPECT_EQ(jump_target(area, c.window, c.direction, 12), c.expected);
}

TEST(OverlayGeometry, TheEasingLandsExactlyOnTheTarget) {
  const Point from{0, 0};
  const Point to{1000, -500};
  EXPECT_EQ(eased(from, to, 0.0), from);
  EXPECT_EQ(eased(from, to, 0.5), (Point{875, -438}));  // 1 − 0.5³ = 0.875
  EXPECT_EQ(eased(from, to, 1.0), to);
  // Progress past the end counts as 1, so a late animation step cannot overshoot.
  EXPECT_EQ(eased(from, to, 7.0), to);
}

TEST(OverlayGeometry, ParkingGoesBeyondTheRightmostMonitorAtTheHighestTop) {
  const std::array two{Rect{0, 0, 1920, 1080}, Rect{1920, -200, 2560, 1440}};
  // The right edge 1920 + 2560 = 4480, plus the width 1152 and a gap of 200, gives 5832. Without
  // monitors the edge and top count as 0.
  EXPECT_EQ(park_position(two, 1152), (Point{5832, -200}));
  EXPECT_EQ(park_position({}, 1152), (Point{1352, 0}));
}

}  // namespace
}  // namespace olvarn::window
