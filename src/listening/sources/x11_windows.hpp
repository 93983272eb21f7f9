// The desktop's top-level application windows on X11, with the process that shows each and its
// icon, over a connection of our own.
//
//   if (auto desktop = DesktopWindows::open()) {          // none without $DISPLAY or a server
//     for (const auto& w : desktop->top_level_windows()) use(w.pid);
//     std::optional<IconImage> icon = desktop->icon(window.id);
//   }
//
// The windows are the window manager's client list (_NET_CLIENT_LIST) when it keeps one, else
// the root window's children (no window manager). A window counts when it is mapped or
// minimized, has no owner (WM_TRANSIENT_FOR), has a title, is not a panel, menu, tooltip,
// notification or other tool-like window by its first known _NET_WM_WINDOW_TYPE, is not an
// override-redirect popup, names its process (_NET_WM_PID, not 0) and, when it names its
// machine (WM_CLIENT_MACHINE), runs on this one. A window that goes away meanwhile is left out:
// X errors of this connection are absorbed by the connection itself and never reach the
// process-wide X error handler.
//
// Thread safety: one DesktopWindows belongs to one thread at a time.
#pragma once

#include "listening/sources/png_icon.hpp"
#include "platform/x11/x11.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace olvarn::listening::sources {

struct DesktopWindow {
  std::uint64_t id = 0;   // the X window
  std::uint32_t pid = 0;  // the process it names

  friend bool operator==(const DesktopWindow&, const DesktopWindow&) = default;
};

class DesktopWindows {
 public:
  // Connects to the X server of $DISPLAY; none without one.
  [[nodiscard]] static std::unique_ptr<DesktopWindows> open();
  ~DesktopWindows();
  DesktopWindows(const DesktopWindows&) = delete;
  DesktopWindows& operator=(const DesktopWindows&) = delete;

  // The qualifying windows in the window manager's order (bottom-most first without one).
  [[nodiscard]] std::vector<DesktopWindow> top_level_windows();
  // The window's icon (_NET_WM_ICON): its largest image of at most 256x256; none without one.
  [[nodiscard]] std::optional<IconImage> icon(std::uint64_t window);

 private:
  struct State;
  explicit DesktopWindows(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

using platform::x11::WindowProperty;

// What the listing reads from other programs' windows, apart from the X calls (a property the
// window lacks has format 0):
// - the process its _NET_WM_PID names (none for 0, or for a value with the top bit set, which
//   Xlib widens past 32 bits and no process has);
[[nodiscard]] std::optional<std::uint32_t> window_process(const WindowProperty& net_wm_pid);
// - whether its WM_STATE says it is minimized (iconic);
[[nodiscard]] bool minimized_state(const WindowProperty& wm_state);
// - whether its _NET_WM_NAME or WM_NAME gives it a title (text of at least one byte);
[[nodiscard]] bool title_text(const WindowProperty& name);
// - whether the first of its _NET_WM_WINDOW_TYPE types that is known is a tool-like one; `known`
//   holds the normal type, the dialog type, then every tool-like type;
[[nodiscard]] bool tool_like_types(const WindowProperty& net_wm_window_type, std::span<const unsigned long> known);
// - whether its WM_CLIENT_MACHINE names this machine, whose name is `host` (as host_part makes
//   it): a window that names none, or any window when `host` is empty, counts as this machine's.
[[nodiscard]] bool on_machine(const WindowProperty& wm_client_machine, std::string_view host);

// A machine name up to its first ".", in ASCII lower case.
[[nodiscard]] std::string host_part(std::string_view name);

}  // namespace olvarn::listening::sources
