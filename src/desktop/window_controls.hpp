// The one window's two modes and the overlay's controls.
//
// Main mode: a framed, resizable, maximized window that screen capture sees. Meeting-overlay mode:
// frameless, transparent, always on top, 60 % of the primary work area, kept out of our screen
// captures and, while unfocused, transparent to the mouse. `set_window_mode` switches between
// them; the overlay controls pin it, store the opacity the page paints with, nudge it and jump it
// to a corner.
//
//   set_window_mode(app, *main, /*overlay=*/true, /*assistant=*/true);
//
// Thread safety: everything but `jump_pinned_window` runs on the main thread; the jump is a task
// whose window requests wait for the main thread.
#pragma once

#include "runtime/asio.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <string>

#include "shell/gtk/shell.hpp"
#include "shell/ipc.hpp"
#include "window/geometry.hpp"

namespace olvarn::desktop {

inline constexpr std::string_view kControlsTarget = "vyr_lib::window_controls";

using Done = tl::expected<void, std::string>;

// False without a main window, else the meeting-overlay flag.
[[nodiscard]] bool is_main_window_overlay(shell::AppHandle& app);

Done set_window_mode(shell::AppHandle& app, shell::gtk::Window& window, bool overlay, bool assistant);
Done set_window_chrome(shell::gtk::Window& window, bool overlay);
// Ignores the mouse exactly while the overlay is up and not focused.
Done apply_click_through(shell::AppHandle& app, shell::gtk::Window& window);

// The setup steps on the main window, from the title to click-through. Fails when start-up must end.
Done init_main_window(shell::gtk::Shell& shell);

Done set_window_pinned(shell::AppHandle& app, shell::gtk::Window& window, bool pinned);
Done set_window_opacity(shell::AppHandle& app, std::uint8_t opacity);
// [pinned, opacity] as JSON text.
tl::expected<std::string, std::string> get_window_controls(shell::AppHandle& app, shell::gtk::Window& window);
Done move_pinned_window(shell::AppHandle& app, shell::gtk::Window& window, std::int32_t dx, std::int32_t dy);
boost::asio::awaitable<Done> jump_pinned_window(shell::AppHandle& app, window::JumpDirection direction, bool animate);

}  // namespace olvarn::desktop
