// The X11 facilities the desktop integration needs beyond the toolkit: the window that should get
// the focus when the overlay steps aside and its activation (EWMH), a grab of a screen rectangle,
// and global keyboard shortcuts grabbed on the root window.
//
//   if (auto target = find_focus_target(getpid())) activate_window(*target);
//   auto frame = grab_screen({0, 0, 1600, 1000});      // BGRA rows, top to bottom
//   auto keys = GlobalKeys::start();                   // own connection and thread
//   (*keys)->register_key("Ctrl+Shift+Space", [](bool pressed) { ... });
//
// Each function opens its own connection to the display named by $DISPLAY; the errors of that
// connection are absorbed by the connection and never reach the process-wide X error handler,
// which the toolkit owns.
//
// Thread safety: the free functions may run on any thread (the grab on the blocking pool). A
// `GlobalKeys` may be used from any thread; its handlers run on its own thread and must not wait
// for the caller of `register_key`.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace olvarn::platform::x11 {

// The topmost top-level window (in the window manager's stacking order) of another process that
// is viewable, not hidden, not transient for another window, titled and of an ordinary type.
[[nodiscard]] std::optional<std::uint64_t> find_focus_target(int own_pid);
// Asks the window manager to activate the window; false when the request could not be sent.
[[nodiscard]] bool activate_window(std::uint64_t window);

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
