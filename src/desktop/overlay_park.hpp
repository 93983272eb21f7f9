// Parking the overlay: the keyboard focus goes to the topmost window of another application and
// the overlay moves beyond the right edge of the rightmost monitor, remembering where it was, so
// that bringing it back puts it exactly there. The window stays shown throughout.
//
//   auto parked = park_overlay(app, *main);   // ok(false): nothing took the focus, it stays
//   unpark_overlay(*main);                    // back to the remembered place, if parked
//
// While a screenshot has the overlay off the screen, parking and unparking change the place it
// returns to instead of moving it, like every other move of the overlay (`place_overlay`), and
// handing the focus away makes it return unfocused.
//
// Thread safety: main thread; the park record has its own lock, never held across a window request.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <string>

#include "shell/gtk/shell.hpp"
#include "shell/gtk/window_ops.hpp"
#include "shell/ipc.hpp"

namespace olvarn::desktop {

inline constexpr std::string_view kParkTarget = "vyr_lib::overlay_park";

// The overlay's frame; while one of Olvarn's screenshots has it off the screen, at the place it
// returns to (window/withdrawal.hpp).
[[nodiscard]] tl::expected<shell::gtk::window_ops::Box, std::string> overlay_bounds(shell::gtk::Window& window);
// Moves the overlay; while a screenshot has it off the screen, moves the place it returns to.
tl::expected<void, std::string> place_overlay(shell::gtk::Window& window, std::int32_t x, std::int32_t y);

tl::expected<bool, std::string> park_overlay(shell::AppHandle& app, shell::gtk::Window& window);
void unpark_overlay(shell::gtk::Window& window);
// Gives the focus to the topmost ordinary window of another application; false when there is none
// or the window manager did not take the request. During a screenshot's withdrawal the overlay
// then returns unfocused.
[[nodiscard]] bool unfocus_overlay();

}  // namespace olvarn::desktop
