// The waits for the hidden overlay to leave the screen before a screenshot's grab and to be back
// after it, on a real X server (the test's Xvfb, with no window manager): a parent window of the
// root stands in for the window manager's frame, as openbox reparents the windows it manages, and
// the test names the active window on the root as a window manager would.
#include "platform/x11/x11.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace olvarn::platform::x11 {
namespace {

using namespace std::chrono_literals;

// A bound that passes when nothing changes: the wait must answer false after it.
constexpr auto kShortBound = 200ms;
// A bound no correct wait comes near: a change during the wait must end it with true.
constexpr auto kLongBound = 60s;

class OffScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr) << "cannot open the X display";
  }
  void TearDown() override {
    if (display_ == nullptr) return;
    XDeleteProperty(display_, root(), active_atom());
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) XDestroyWindow(display_, *it);
    XSync(display_, False);
    XCloseDisplay(display_);
  }

  Window make_window(Window parent, bool map) {
    const Window w = XCreateSimpleWindow(display_, parent, 0, 0, 40, 30, 0, 0, 0);
    windows_.push_back(w);
    if (map) XMapWindow(display_, w);
    XSync(display_, False);
    return w;
  }
  Window root() const { return DefaultRootWindow(display_); }
  Atom active_atom() const { return XInternAtom(display_, "_NET_ACTIVE_WINDOW", False); }
  void set_active(Window w) {
    const unsigned long value = w;
    XChangeProperty(display_, root(), active_atom(), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
    XSync(display_, False);
  }

  Display* display_ = nullptr;
  std::vector<Window> windows_;
};

TEST_F(OffScreen, AnswersWhetherTheWindowOrItsFrameIsOnTheScreen) {
  struct Case {
    std::string name;
    bool framed;
    bool frame_mapped;
    bool window_mapped;
    bool off;
  };
  const Case cases[] = {
      {"a shown window without a frame", false, false, true, false},
      {"a hidden window without a frame", false, false, false, true},
      {"a shown window in its frame", true, true, true, false},
      // The frame still covers the window's place until the window manager takes it down.
      {"a hidden window in a frame still shown", true, true, false, false},
      {"a shown window in a hidden frame", true, false, true, true},
      {"a hidden window in a hidden frame", true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Window parent = c.framed ? make_window(root(), c.frame_mapped) : root();
    const Window w = make_window(parent, c.window_mapped);
    EXPECT_EQ(wait_off_screen(w, kShortBound), c.off);
  }
}

TEST_F(OffScreen, AGoneWindowIsOffTheScreen) {
  const Window w = XCreateSimpleWindow(display_, root(), 0, 0, 40, 30, 0, 0, 0);
  XMapWindow(display_, w);
  XDestroyWindow(display_, w);
  XSync(display_, False);
  EXPECT_TRUE(wait_off_screen(w, kShortBound));
}

// Each change that takes the hidden window's place off the screen ends a running wait: the frame
// taken down, the window taken out of its frame to the root as a window manager lets a window go,
// or the frame destroyed with the window.
TEST_F(OffScreen, AWaitEndsWhenTheWindowManagerTakesTheFrameDown) {
  enum class Step { unmap_frame, reparent_to_root, destroy_frame };
  for (const Step step : {Step::unmap_frame, Step::reparent_to_root, Step::destroy_frame}) {
    SCOPED_TRACE(static_cast<int>(step));
    const Window frame = make_window(root(), true);
    const Window w = make_window(frame, true);
    XUnmapWindow(display_, w);
    XSync(display_, False);
    auto waiting = std::async(std::launch::async, [w] { return wait_off_screen(w, kLongBound); });
    // The wait is running (or about to): it must see the change whichever comes first.
    ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "the wait ended with the frame still shown";
    switch (step) {
      case Step::unmap_frame: XUnmapWindow(display_, frame); break;
      case Step::reparent_to_root: XReparentWindow(display_, w, root(), 0, 0); break;
      case Step::destroy_frame:  // and the window in it
        XDestroyWindow(display_, frame);
        std::erase(windows_, frame);
        std::erase(windows_, w);
        break;
    }
    XSync(display_, False);
    EXPECT_TRUE(waiting.get());
  }
}

TEST_F(OffScreen, AnswersWhetherTheWindowIsBackWithTheFocusAsked) {
  struct Case {
    std::string name;
    bool mapped;
    bool want_active;
    enum { none, self, other } active;
    bool back;
  };
  const Case cases[] = {
      {"hidden", false, false, Case::none, false},
      {"shown, no focus asked", true, false, Case::other, true},
      {"shown and active", true, true, Case::self, true},
      {"shown, another window active", true, true, Case::other, false},
      // A window manager that names no active window cannot confirm the focus: not waited for.
      {"shown, no window manager naming one", true, true, Case::none, true},
  };
  const Window other = make_window(root(), true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Window w = make_window(root(), c.mapped);
    if (c.active == Case::none) {
      XDeleteProperty(display_, root(), active_atom());
      XSync(display_, False);
    } else {
      set_active(c.active == Case::self ? w : other);
    }
    EXPECT_EQ(wait_on_screen(w, [&c] { return c.want_active; }, kShortBound), c.back);
  }
}

// The wait ends with the change that brings the window back: its frame shown, the window manager
// naming it active, or the focus no longer wanted (asked again after the root's next change).
TEST_F(OffScreen, AWaitForTheReturnEndsWithTheChangeThatCompletesIt) {
  enum class Step { map_frame, activate, stop_wanting_focus };
  for (const Step step : {Step::map_frame, Step::activate, Step::stop_wanting_focus}) {
    SCOPED_TRACE(static_cast<int>(step));
    const Window other = make_window(root(), true);
    const Window frame = make_window(root(), step != Step::map_frame);
    const Window w = make_window(frame, true);
    set_active(step == Step::map_frame ? w : other);
    std::atomic<bool> want{true};
    auto waiting = std::async(std::launch::async, [w, &want] {
      return wait_on_screen(w, [&want] { return want.load(); }, kLongBound);
    });
    ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "the wait ended before the window was back";
    switch (step) {
      case Step::map_frame: XMapWindow(display_, frame); break;
      case Step::activate: set_active(w); break;
      case Step::stop_wanting_focus:
        want = false;
        set_active(other);  // the focus handed to another window: the root's property changes
        break;
    }
    XSync(display_, False);
    EXPECT_TRUE(waiting.get());
  }
}

}  // namespace
}  // namespace olvarn::platform::x11
