// Keeping the overlay out of screen captures during a session, bringing it forward, and keeping it
// out of Alt+Tab and the taskbar.
//
// X11 has no capture exclusion that other programs must honour. What this layer can do honestly:
// it keeps a per-window exclusion model, and Olvarn's own screenshots (screenshot/) take every
// window of the model off the screen for the moment of the grab. Other programs' captures still
// see the overlay. Alt+Tab and the taskbar follow the EWMH skip-taskbar and skip-pager hints.
//
//   capture->outcome = exclude_from_capture(*main);  // failed, own captures only: in the model
//   show_overlay(app, *main);                        // unpark, show, unminimize, focus, renew
//
// While a screenshot has the overlay off the screen, `show_overlay` makes it come back shown and
// focused instead of showing it during the grab.
//
// Thread safety: main thread. The model itself (window/capture_model.hpp) takes any thread.
#pragma once

#include <tl/expected.hpp>

#include <atomic>
#include <string>

#include "shell/gtk/shell.hpp"
#include "shell/ipc.hpp"
#include "window/window_states.hpp"

namespace olvarn::desktop {

inline constexpr std::string_view kCaptureTarget = "vyr_lib::capture_exclusion";

// The window is kept out of Alt+Tab and the taskbar.
inline std::atomic<bool> alt_tab_hidden{false};

// What the user is told once the window is in the model: X11 keeps no window out of other
// programs' captures.
inline constexpr std::string_view kCaptureSeenText = "Screen-capture programs can see the overlay on this desktop.";

// Puts the window in the model. The outcome says honestly what that achieved: on X11 a failure
// with `kCaptureSeenText` that keeps Olvarn's own screenshots working (`own_captures_only`), or
// the failure to find the window.
[[nodiscard]] window::CaptureOutcome exclude_from_capture(shell::gtk::Window& window);
[[nodiscard]] tl::expected<void, std::string> include_in_capture(shell::gtk::Window& window);

// The failure stored when a refresh could not restore the exclusion; names the bound toggle.
[[nodiscard]] std::string capture_lost_text(shell::AppHandle& app);

tl::expected<void, std::string> show_overlay(shell::AppHandle& app, shell::gtk::Window& window);
tl::expected<void, std::string> set_alt_tab_hidden(shell::gtk::Window& window, bool hidden);

// The commands' bodies.
tl::expected<bool, std::string> set_capture_exclusion(shell::AppHandle& app, shell::gtk::Window& window, bool hidden);
tl::expected<bool, std::string> apply_capture_exclusion(shell::AppHandle& app);

}  // namespace olvarn::desktop
