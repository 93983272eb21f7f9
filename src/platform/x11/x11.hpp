// The X11 facilities the desktop integration needs beyond the toolkit: the window that should get
// the focus when the overlay steps aside and its activation (EWMH), a grab of a screen rectangle,
// the wait for a window to leave the screen, and global keyboard shortcuts grabbed on the root
// window.
//
//   if (auto target = find_focus_target(getpid())) activate_window(*target);
//   if (wait_off_screen(xid, 2000ms)) ...              // after the window was hidden
//   wait_on_screen(xid, [] { return true; }, 2000ms);  // after it was shown and focused
//   auto frame = grab_screen({0, 0, 1600, 1000});      // BGRA rows, top to bottom
//   auto keys = GlobalKeys::start();                   // own connection and thread
//   (*keys)->register_key("Ctrl+Shift+Space", [](bool pressed) { ... });
//
// Each function opens its own connection to the display named by $DISPLAY; the errors of that
// connection are absorbed by the connection and never reach the process-wide X error handler,
// which the toolkit owns.
//
// Thread safety: the free functions may run on any thread (the grab and the wait, which block, on
// the blocking pool). A
// `GlobalKeys` may be used from any thread; its handlers run on its own thread and must not wait
// for the caller of `register_key`.
#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace olvarn::platform::x11 {

// The topmost top-level window (in the window manager's stacking order) of another process that
// is viewable, not hidden, not transient for another window, titled and of an ordinary type.
[[nodiscard]] std::optional<std::uint64_t> find_focus_target(int own_pid);
// Asks the window manager to activate the window; false when the request could not be sent.
[[nodiscard]] bool activate_window(std::uint64_t window);

// One property of a window as Xlib hands it over: its format (8, 16 or 32 bits per item; 0 when
// the window has no such property) and its items. Xlib widens each format-32 item to a C long,
// sign-extending it.
struct WindowProperty {
  int format = 0;
  std::span<const unsigned char> bytes;

  [[nodiscard]] std::size_t count() const {
    switch (format) {
      case 8: return bytes.size();
      case 16: return bytes.size() / 2;
      case 32: return bytes.size() / sizeof(long);
      default: return 0;
    }
  }
  // Item `i` (below count()) of a format-32 value.
  [[nodiscard]] unsigned long item32(std::size_t i) const {
    unsigned long value = 0;
    std::memcpy(&value, bytes.data() + i * sizeof value, sizeof value);
    return value;
  }
};

// What the focus search reads from another program's window, apart from the X calls: whether its
// _NET_WM_PID names the process `pid`, whether its _NET_WM_STATE holds `state`, and whether its
// _NET_WM_WINDOW_TYPE makes it an ordinary window (untyped, or one of its types is `normal` or
// `dialog`).
[[nodiscard]] bool names_process(const WindowProperty& net_wm_pid, long pid);
[[nodiscard]] bool holds_state(const WindowProperty& net_wm_state, unsigned long state);
[[nodiscard]] bool ordinary_window(const WindowProperty& net_wm_window_type, unsigned long normal, unsigned long dialog);

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct BgraFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // blue, green, red and a fourth byte per pixel
};

// Waits until the top-level window `window` covers no part of the screen: the X server reports
// neither it nor the window manager's frame around it viewable (or the window is gone). Follows the
// structure events of the window and its frame; false when `bound` passed first or the display
// cannot be reached. Blocks for `bound` at most.
[[nodiscard]] bool wait_off_screen(std::uint64_t window, std::chrono::milliseconds bound);
// Waits until `window` is back on the screen: viewable, and, for as long as `want_active` answers
// true, the window manager's active window (_NET_ACTIVE_WINDOW; a window manager that names none
// is not waited for). Follows the structure events of the window and its frame and the root's
// property changes, asking `want_active` (on this thread) again after each. False when `bound`
// passed first or the display cannot be reached. Blocks for `bound` at most.
[[nodiscard]] bool wait_on_screen(std::uint64_t window, const std::function<bool()>& want_active,
                                  std::chrono::milliseconds bound);

enum class GrabError : std::uint8_t { no_screen, bad_size, grab_failed };
[[nodiscard]] tl::expected<BgraFrame, GrabError> grab_screen(ScreenRect rect);

class GlobalKeys {
 public:
  using Handler = std::function<void(bool pressed)>;

  // Opens the connection and starts the event thread; fails with a sentence.
  [[nodiscard]] static tl::expected<std::unique_ptr<GlobalKeys>, std::string> start();
  ~GlobalKeys();
  GlobalKeys(const GlobalKeys&) = delete;
  GlobalKeys& operator=(const GlobalKeys&) = delete;

  // Whether the accelerator ("Ctrl+Shift+Space", modifiers Ctrl, Alt, Shift, Super) names a key
  // of this keyboard; fails with the reason.
  [[nodiscard]] tl::expected<void, std::string> parse(std::string_view accelerator);
  // Grabs the accelerator on the root window (with and without Caps Lock and Num Lock); fails
  // with "held by another application" when another client has it.
  [[nodiscard]] tl::expected<void, std::string> register_key(std::string_view accelerator, Handler handler);
  [[nodiscard]] tl::expected<void, std::string> unregister(std::string_view accelerator);
  [[nodiscard]] tl::expected<void, std::string> unregister_all();

  struct Impl;

 private:
  explicit GlobalKeys(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace olvarn::platform::x11
