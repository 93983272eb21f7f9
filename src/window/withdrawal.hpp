// The overlay taken off the screen for the moment of one of Olvarn's own screenshots. While it is
// away, its place for everything else that moves it (park, unpark, nudge, jump) is the place it
// returns to: those change that place instead of moving the window, so the grab never sees the
// overlay and the window never stays where the grab put it.
//
//   if (begin_withdrawal(home)) { move away; grab; }
//   if (auto back = end_withdrawal()) set_outer_position(*back);   // the place, moved or not
//   if (!move_withdrawn({x, y})) set_outer_position(x, y);          // anyone else's move
//
// Thread safety: any thread; one lock, held only for the change or the copy.
#pragma once

#include <optional>

#include "window/geometry.hpp"

namespace olvarn::window {

// Starts a withdrawal from `home`; false when one is already running.
[[nodiscard]] bool begin_withdrawal(Point home);
// The place the overlay returns to; none when it is not withdrawn.
[[nodiscard]] std::optional<Point> withdrawn_home();
// While withdrawn: `to` becomes the place it returns to, and the answer is true. Otherwise false,
// and the caller moves the window itself.
[[nodiscard]] bool move_withdrawn(Point to);
// Ends the withdrawal; the place to put the window back, none when none was running.
[[nodiscard]] std::optional<Point> end_withdrawal();

}  // namespace olvarn::window
