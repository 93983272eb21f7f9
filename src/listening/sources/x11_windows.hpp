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

#include <cstdint>
#include <memory>
#include <optional>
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

}  // namespace olvarn::listening::sources
