// The overlay taken off the screen for the moment of one of Olvarn's own screenshots, and how it
// comes back. While it is away, everything else that would move, focus or hide it (park, unpark,
// nudge, jump, the focus shortcut) changes the record of how it returns instead of the window, so
// the grab never sees the overlay and the window comes back as the user last asked.
//
//   if (begin_withdrawal({home, focused})) { hide; grab; }
//   if (auto back = withdrawn()) { show as *back says; wait for the window manager; }
//   if (auto now = end_withdrawal(); now != back) { apply what changed meanwhile; }
//   if (!move_withdrawn({x, y})) set_outer_position(x, y);          // anyone else's move
//
// Thread safety: any thread; one lock, held only for the change or the copy.
#pragma once

#include <optional>

#include "window/geometry.hpp"

namespace olvarn::window {

// How the overlay returns from a screenshot.
struct WithdrawnOverlay {
  Point home;            // the frame's top-left corner, physical pixels
  bool focused = false;  // it gets the keyboard focus back
  bool shown = true;     // it is shown again (false once it was hidden meanwhile)
  friend bool operator==(const WithdrawnOverlay&, const WithdrawnOverlay&) = default;
};

// Starts a withdrawal; false when one is already running.
[[nodiscard]] bool begin_withdrawal(WithdrawnOverlay back);
// How the overlay would return now; none when it is not withdrawn.
[[nodiscard]] std::optional<WithdrawnOverlay> withdrawn();
// While withdrawn each of these changes how it returns and answers true: `to` becomes its place,
// it comes back with or without the focus (coming back focused also means shown), or it stays
// hidden. Otherwise they answer false, and the caller acts on the window itself.
[[nodiscard]] bool move_withdrawn(Point to);
[[nodiscard]] bool focus_withdrawn(bool focused);
[[nodiscard]] bool hide_withdrawn();
// Ends the withdrawal; how to put the window back, none when none was running.
[[nodiscard]] std::optional<WithdrawnOverlay> end_withdrawal();

}  // namespace olvarn::window
