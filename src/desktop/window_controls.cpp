/*
 * Moves the window between a framed main mode and a pinned, frameless overlay mode, and carries
 * out the pin, opacity, nudge and jump requests made in between. The overlay session's flag, read
 * through overlay_on, decides which requests are allowed, while the stored opacity and a move
 * counter live in a state object shared through the app. A mode switch settles capture exclusion,
 * parking and click-through first and only then takes the branch for its mode. Start-up runs the
 * main-mode switch before it shows the window, then lets session events register and release the
 * shortcuts. Failures that end a request are returned as text; lesser ones are logged and the work
 * goes on.
 */
#include "desktop/window_controls.hpp"

#include <chrono>

#include "logging/log.hpp"
#include "session/session_life.hpp"
#include "shell/gtk/window_ops.hpp"
#include "updater/update_state.hpp"
#include "desktop/capture_exclusion.hpp"
#include "desktop/main_thread.hpp"
#include "window/geometry.hpp"
#include "desktop/overlay_park.hpp"
#include "desktop/shortcuts.hpp"
#include "desktop/web_recovery.hpp"
#include "window/window_states.hpp"
#include "window/withdrawal.hpp"

namespace olvarn::desktop {
namespace {

namespace ops = shell::gtk::window_ops;
using namespace std::chrono_literals;

constexpr std::string_view kAppTarget = "vyr_lib";
// Channels run from 0 to 1, so 247 out of 255 becomes about 0.969. The main window is opaque; the
// overlay's zero alpha leaves just what the page itself paints.
constexpr ops::Rgba kMainBackground{247.0 / 255.0, 249.0 / 255.0, 252.0 / 255.0, 1.0};
constexpr ops::Rgba kOverlayBackground{0.0, 0.0, 0.0, 0.0};

// Empty when the state was never registered, and callers settle that themselves: set_opacity
// stores nothing, get_window_controls reports 100, and a jump ends as a success without moving.
std::shared_ptr<window::WindowControlsState> controls_of(shell::AppHandle& app) {
  return app.states().try_get<window::WindowControlsState>();
}

bool overlay_on(shell::AppHandle& app) { return session::overlay_session_on(app); }

// Stores the value without a range check; set_window_opacity checks what callers ask for, and the
// mode switches pass the constants 95 and 100. Nothing is applied to the window here.
void set_opacity(shell::AppHandle& app, std::uint8_t value) {
  if (auto controls = controls_of(app)) {
    std::lock_guard lock(controls->mutex);
    controls->opacity = value;
  }
}

tl::unexpected<std::string> prefixed(std::string_view prefix, const std::string& error) {
  return tl::unexpected(std::string(prefix) + error);
}

// Negative sizes are raised to 0 before the cast, since -1 as an unsigned 32-bit number would turn
// into a width of 4294967295.
window::Rect rect_of(const ops::Box& b) {
  return window::Rect{b.x, b.y, static_cast<std::uint32_t>(std::max(b.width, 0)), static_cast<std::uint32_t>(std::max(b.height, 0))};
}

// A nudge or jump acts only on a focused, pinned, unmaximized overlay; while a screenshot has it
// off the screen, focused as it is to come back.
tl::expected<bool, std::string> movable(shell::AppHandle& app, shell::gtk::Window& window) {
  // False makes the nudge or jump do nothing and still answer success; an error is returned just
  // when asking the window fails.
  if (!overlay_on(app)) return false;
  const auto back = window::withdrawn();
  auto focused = back ? tl::expected<bool, std::string>(back->focused) : ops::is_focused(window);
  if (!focused) return tl::unexpected(focused.error());
  auto pinned = ops::is_always_on_top(window);
  if (!pinned) return tl::unexpected(pinned.error());
  auto maximized = ops::is_maximized(window);
  if (!maximized) return tl::unexpected(maximized.error());
  return *focused && *pinned && !*maximized;
}

// Ending the session is also what releases the shortcuts, through the handler that
// init_main_window sets. A failure to restore Alt+Tab is logged, so the switch to main mode still
// goes on.
void end_session_side(shell::AppHandle& app, shell::gtk::Window& window) {
  // Back to the main window nothing waits for the session's end.
  (void)session::end_session(app, session::SessionEnd::mainMode);
  if (auto shown = set_alt_tab_hidden(window, false); !shown) {
    OLVARN_WARN(kControlsTarget, "Could not restore Alt+Tab visibility: {}", shown.error());
  }
}

Done enter_overlay(shell::AppHandle& app, shell::gtk::Window& window, bool assistant) {
  // A maximized window has its size and place set by the window manager, so it must be unmaximized
  // before the start bounds can hold.
  if (auto done = ops::unmaximize(window); !done) return tl::unexpected(done.error());
  if (auto done = set_window_chrome(window, true); !done) return done;
  auto primary = ops::primary_monitor(window);
  // Two different outcomes: the query itself can fail, or it can succeed and find no primary
  // monitor.
  if (!primary) return tl::unexpected(primary.error());
  if (!*primary) return tl::unexpected(std::string("Could not find the primary monitor"));
  const ops::MonitorInfo& monitor = **primary;
  // The overlay is laid out to be whole at its smallest page; with larger text the page is
  // zoomed, and the window's smallest size grows with it (set first, so that the start bounds
  // keep to it).
  const window::Extent smallest = window::overlay_min_size(window.text_scale());
  window.set_min_size(smallest.width, smallest.height);
  const window::Rect bounds = window::overlay_start_bounds(rect_of(monitor.work_area), monitor.scale);
  if (auto placed = ops::set_outer_bounds(window, {bounds.x, bounds.y, static_cast<int>(bounds.width),
                                                   static_cast<int>(bounds.height)});
      !placed) {
    return prefixed("Could not set startup window bounds: ", placed.error());
  }
  if (auto done = ops::set_always_on_top(window, true); !done) return tl::unexpected(done.error());
  set_opacity(app, 95);
  // Opened after the bounds and the pin have succeeded, so an earlier error starts no session. It
  // must come before the next two steps: opening runs the handler that registers the shortcuts,
  // which is_toggle_registered then asks about, and apply_click_through reads the session flag.
  session::open_overlay_session(app, assistant);
  // The window leaves Alt+Tab only if the toggle shortcut is registered, because that shortcut can
  // then bring the overlay back; without it, Alt+Tab stays as a way to reach the window.
  if (auto hidden = set_alt_tab_hidden(window, is_toggle_registered(app)); !hidden) {
    OLVARN_WARN(kControlsTarget, "Alt+Tab exclusion unavailable: {}", hidden.error());
  }
  return apply_click_through(app, window);
}

}  // namespace

bool is_main_window_overlay(shell::AppHandle& app) { return main_window(app) != nullptr && overlay_on(app); }

Done set_window_chrome(shell::gtk::Window& window, bool overlay) {
  if (auto done = ops::set_decorations(window, !overlay); !done) return done;
  // The window manager draws (or leaves out) the frame's shadow with the frame itself.
  if (auto done = ops::set_resizable(window, !overlay); !done) return done;
  return ops::set_background(window, overlay ? kOverlayBackground : kMainBackground);
}

// Focus is asked for only in overlay mode; in main mode the answer is always to take the mouse.
// The focus is read once per call, so a later focus change takes effect only when this runs again.
Done apply_click_through(shell::AppHandle& app, shell::gtk::Window& window) {
  bool ignore = false;
  if (overlay_on(app)) {
    auto focused = ops::is_focused(window);
    if (!focused) return tl::unexpected(focused.error());
    ignore = !*focused;
  }
  if (auto done = ops::set_ignore_cursor_events(window, ignore); !done) {
    return prefixed("Could not change click-through mode: ", done.error());
  }
  return {};
}

Done set_window_mode(shell::AppHandle& app, shell::gtk::Window& window, bool overlay, bool assistant) {
  if (overlay) {
    // Checked before anything has been changed, so a refusal leaves the window as it was. Going
    // back to main mode is not refused during an update.
    if (auto update = app.states().try_get<updater::UpdateState>(); update && update->installing.load()) {
      return tl::unexpected(std::string("Olvarn is installing an update and will reopen in a moment."));
    }
  }
  if (auto capture = app.states().try_get<window::CaptureExclusionState>()) {
    if (overlay) {
      // The result is stored whether it succeeded or not, and a failure does not stop the switch.
      // The window call is made before the lock is taken, so the mutex covers just the assignment.
      auto excluded = exclude_from_capture(window);
      std::lock_guard lock(capture->mutex);
      capture->outcome = std::move(excluded);
    } else {
      if (auto included = include_in_capture(window); !included) {
        OLVARN_WARN(kCaptureTarget, "Could not make Olvarn capturable again: {}", included.error());
      }
      std::lock_guard lock(capture->mutex);
      capture->outcome = std::monostate{};
    }
  }
  unpark_overlay(window);
  // The main-mode branch does not set click-through again, so this is what makes the window take
  // the mouse after an overlay. The overlay branch sets it afresh as its last step.
  if (auto done = ops::set_ignore_cursor_events(window, false); !done) {
    return prefixed("Could not change click-through mode: ", done.error());
  }
  if (overlay) return enter_overlay(app, window, assistant);
  end_session_side(app, window);
  // Drops the smallest size that enter_overlay set for the overlay page.
  window.set_min_size(0, 0);
  if (auto done = set_window_chrome(window, false); !done) return done;
  if (auto done = ops::set_always_on_top(window, false); !done) return done;
  set_opacity(app, 100);
  return ops::maximize(window);
}

Done init_main_window(shell::gtk::Shell& shell) {
  OLVARN_DEBUG(kAppTarget, "Olvarn setup: initializing main window");
  shell::gtk::Window* main = shell.window("main");
  if (!main) return tl::unexpected(std::string("Olvarn's main window was not created"));
  main->set_title(shell.context().product_name);
  // Done while the window is still hidden, so that it first appears framed and maximized.
  if (auto done = set_window_mode(shell, *main, false, false); !done) return done;
  OLVARN_DEBUG(kAppTarget, "Olvarn setup: main window ready");
  if (auto keys = init_global_shortcuts(shell, shell.context().identifier); !keys) {
    OLVARN_WARN(kAppTarget, "Shortcut settings unavailable: {}", keys.error());
  }
  // The session shortcuts live exactly as long as the overlay session, however it ends.
  if (auto session = shell.states().try_get<session::OverlaySessionState>()) {
    // The handlers keep a plain pointer, so the shell must outlive every session event.
    shell::AppHandle* app = &shell;
    session->on_open([app](bool assistant) { register_session_shortcuts(*app, assistant); });
    session->on_end([app](session::SessionEnd) { release_session_shortcuts(*app); });
  }
  if (auto shown = ops::show(*main); !shown) return shown;
  watch_webview(shell, *main);
  if (auto through = apply_click_through(shell, *main); !through) {
    OLVARN_WARN(kAppTarget, "Click-through mode unavailable: {}", through.error());
  }
  return {};
}

// Unpinning is allowed in both modes. It also stops nudges and jumps, since movable requires the
// pin.
Done set_window_pinned(shell::AppHandle& app, shell::gtk::Window& window, bool pinned) {
  if (pinned && !overlay_on(app)) return tl::unexpected(std::string("Pinning is available in meeting overlay mode."));
  if (auto done = ops::set_always_on_top(window, pinned); !done) {
    return prefixed("Could not change window pin: ", done.error());
  }
  return {};
}

Done set_window_opacity(shell::AppHandle& app, std::uint8_t opacity) {
  // The range is checked before the mode: 39 is refused everywhere, 80 only outside the overlay,
  // and 100 is accepted in both modes.
  if (opacity < 40 || opacity > 100) return tl::unexpected(std::string("Opacity must be between 40% and 100%."));
  if (opacity != 100 && !overlay_on(app)) {
    return tl::unexpected(std::string("Opacity changes are available in meeting overlay mode."));
  }
  set_opacity(app, opacity);
  return {};
}

tl::expected<std::string, std::string> get_window_controls(shell::AppHandle& app, shell::gtk::Window& window) {
  auto controls = controls_of(app);
  std::uint8_t opacity = 100;
  if (controls) {
    std::lock_guard lock(controls->mutex);
    opacity = controls->opacity;
  }
  // The pin is asked of the window itself rather than remembered, while the opacity is the stored
  // one. Just after entering the overlay the answer is normally [true,95].
  auto pinned = ops::is_always_on_top(window);
  if (!pinned) return tl::unexpected(pinned.error());
  return std::string("[") + (*pinned ? "true" : "false") + "," + std::to_string(opacity) + "]";
}

Done move_pinned_window(shell::AppHandle& app, shell::gtk::Window& window, std::int32_t dx, std::int32_t dy) {
  auto can = movable(app, window);
  if (!can) return tl::unexpected(can.error());
  if (!*can) return {};
  // Raising the counter makes a running jump animation stop at its next check, so the two do not
  // fight over the position. A nudge refused above leaves the animation alone.
  if (auto controls = controls_of(app)) controls->move_generation.fetch_add(1);
  auto bounds = overlay_bounds(window);
  if (!bounds) return tl::unexpected(bounds.error());
  auto scale = ops::scale_factor(window);
  if (!scale) return tl::unexpected(scale.error());
  const window::Point to = window::nudged({bounds->x, bounds->y}, dx, dy, *scale);
  if (auto done = place_overlay(window, to.x, to.y); !done) return prefixed("Could not move window: ", done.error());
  return {};
}

namespace {

// Carries the main thread's findings back to the jump task by value. The default, with move false,
// means there is nothing to do.
struct JumpPlan {
  bool move = false;
  window::Point from;
  window::Point to;
};

// The checks and the target, on the main thread.
tl::expected<JumpPlan, std::string> plan_jump(shell::AppHandle& app, shell::gtk::Window& window,
                                              window::JumpDirection direction) {
  auto can = movable(app, window);
  if (!can) return tl::unexpected(can.error());
  if (!*can) return JumpPlan{};
  auto monitor = ops::current_monitor(window);
  if (!monitor) return tl::unexpected(monitor.error());
  // A window that is on no known monitor is measured against the primary one; the check after this
  // catches the case where neither exists.
  if (!*monitor) {
    monitor = ops::primary_monitor(window);
    if (!monitor) return tl::unexpected(monitor.error());
  }
  if (!*monitor) return tl::unexpected(std::string("Could not find the monitor Olvarn is on"));
  auto bounds = overlay_bounds(window);
  if (!bounds) return tl::unexpected(bounds.error());
  const std::int32_t margin = window::margin_for_scale((*monitor)->scale);
  const window::Point to = window::jump_target(rect_of((*monitor)->work_area), rect_of(*bounds), direction, margin);
  return JumpPlan{true, {bounds->x, bounds->y}, to};
}

}  // namespace

boost::asio::awaitable<Done> jump_pinned_window(shell::AppHandle& app, window::JumpDirection direction, bool animate) {
  auto planner = [&app, direction](shell::gtk::Window& w) { return plan_jump(app, w, direction); };
  auto planning = on_main_window(app, std::move(planner));
  auto plan = co_await std::move(planning);
  if (!plan) co_return tl::unexpected(plan.error());
  if (!plan->move) co_return Done{};
  auto controls = controls_of(app);
  if (!controls) co_return Done{};
  // fetch_add returns the old value, so adding 1 gives this jump's own number. With the counter at
  // 7, this jump is 8; a later nudge or jump makes it 9 and the loop below ends. Even an
  // unanimated jump stops an earlier animation this way.
  const std::uint64_t generation = controls->move_generation.fetch_add(1) + 1;
  const auto move_to = [&app](window::Point p) {
    return on_main_window(app, [p](shell::gtk::Window& w) -> Done {
      if (auto done = place_overlay(w, p.x, p.y); !done) return prefixed("Could not move window: ", done.error());
      return {};
    });
  };
  if (!animate || plan->from == plan->to) {
    auto move = move_to(plan->to);
    auto moved = co_await std::move(move);
    co_return moved;
  }
  const auto start = std::chrono::steady_clock::now();
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  while (true) {
    // Tested before each step, because the awaits let other moves or the session's end come in
    // between. Being overtaken counts as success.
    if (controls->move_generation.load() != generation || !overlay_on(app)) co_return Done{};
    // Progress comes from the clock, not from counting steps, so slow window moves make the motion
    // coarser rather than longer. The jump lasts 0.2 seconds: 50 ms in, p is 0.25, and a late step
    // can exceed 1, as 210 ms gives 1.05.
    const double p = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 0.2;
    auto move = move_to(window::eased(plan->from, plan->to, p));
    auto moved = co_await std::move(move);
    if (!moved) co_return moved;
    // Tested after the move, so a step with p at 1 or more is placed before the task ends.
    if (p >= 1.0) co_return Done{};
    // The wait starts once the move has finished, so steps are at least 8 ms apart, roughly 25 in
    // the 200 ms at most.
    timer.expires_after(8ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace olvarn::desktop
