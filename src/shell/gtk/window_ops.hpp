// The desktop window operations that the window modes, the overlay controls, parking and recovery
// ask of the shell's window: stacking, frame, background, taskbar and pager hints, input
// pass-through, geometry in physical pixels, monitors, the X11 window id, the web view's process
// end and reload, and the clipboard.
//
//   auto pos = window_ops::outer_position(*main);
//   if (pos) window_ops::set_outer_position(*main, pos->x + 10, pos->y);
//
// Each operation fails with a sentence when the window is gone. No toolkit type appears here.
//
// Thread safety: main thread only.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/gtk/shell.hpp"

namespace olvarn::shell::gtk::window_ops {

// The toolkit window's data key of a placement still being watched (set_outer_bounds); a move, a
// maximize or a size asked for later clears it, so that request wins.
inline constexpr const char* kPendingBoundsKey = "olvarn-pending-bounds";

using Done = tl::expected<void, std::string>;
template <class T>
using Result = tl::expected<T, std::string>;

struct Box {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct MonitorInfo {
  std::string name;
  Box geometry;   // physical pixels
  Box work_area;  // the monitor minus panels and docks
  double scale = 1.0;
};

struct Rgba {
  double red = 0, green = 0, blue = 0, alpha = 1;
};

Done set_always_on_top(Window& w, bool on);
// The keep-above property as this program last set it.
Result<bool> is_always_on_top(Window& w);
Done set_decorations(Window& w, bool on);
Done set_resizable(Window& w, bool on);
// The window's and its web view's background.
Done set_background(Window& w, Rgba colour);
// Keeps the window out of the taskbar and the pager (EWMH skip-taskbar and skip-pager).
Done set_skip_taskbar(Window& w, bool skip);
// An empty input shape: pointer events pass to the windows below.
Done set_ignore_cursor_events(Window& w, bool ignore);

Result<bool> is_focused(Window& w);
// The window manager's active window (_NET_ACTIVE_WINDOW) is this one. Unlike `is_focused` it
// stays true while a global shortcut's key grab has taken the keyboard for a moment.
Result<bool> is_active_window(Window& w);
Result<bool> is_minimized(Window& w);
Result<bool> is_maximized(Window& w);
Done show(Window& w);
// Shows the window without the window manager giving it the keyboard focus as it maps it.
Done show_unfocused(Window& w);
Done hide(Window& w);
Done minimize(Window& w);
Done unminimize(Window& w);
Done maximize(Window& w);
Done unmaximize(Window& w);
Done focus(Window& w);

// The frame's top-left corner and size (physical pixels).
Result<Box> outer_bounds(Window& w);
Done set_outer_position(Window& w, int x, int y);
// Places the frame's top-left at (x, y) with that outer size, without raising or focusing.
Done set_outer_bounds(Window& w, Box bounds);
Result<double> scale_factor(Window& w);

Result<std::optional<MonitorInfo>> current_monitor(Window& w);
Result<std::optional<MonitorInfo>> primary_monitor(Window& w);
Result<std::vector<MonitorInfo>> all_monitors(Window& w);

// The X11 id of the toplevel window.
Result<std::uint64_t> native_handle(Window& w);

// What happened to the web view's web process: it ended (crashed, killed over its memory limit,
// or ended on our own request), or it stopped answering.
enum class ProcessEnd : std::uint8_t { crashed, exceeded_memory, terminated_by_api, unresponsive };
// Calls `on_end` on the main thread each time the web process ends or stops answering; stays for
// the web view's life.
Done watch_web_process(Window& w, std::function<void(ProcessEnd)> on_end);
Done reload(Window& w);
// The web view's input mark: a press and release of F24 (a key that types nothing), put into the
// view's keyboard input behind the keys it still holds for its page, which handles keys one at a
// time. The page sees the mark once it has handled every key before it.
inline constexpr std::string_view kInputMarkKey = "F24";
Done send_input_mark(Window& w);

// Puts `text` on the desktop's clipboard (and the primary selection is left alone).
Done set_clipboard_text(std::string_view text);

}  // namespace olvarn::shell::gtk::window_ops
