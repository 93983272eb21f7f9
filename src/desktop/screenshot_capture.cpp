#include "desktop/screenshot_capture.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>

#include "logging/log.hpp"
#include "platform/x11/x11.hpp"
#include "runtime/clock.hpp"
#include "screenshot/frame.hpp"
#include "shell/gtk/window_ops.hpp"
#include "window/capture_model.hpp"
#include "window/geometry.hpp"
#include "desktop/main_thread.hpp"
#include "window/window_states.hpp"
#include "window/withdrawal.hpp"
#include "session_state/overlay_session.hpp"

namespace olvarn::desktop {
namespace {

namespace ops = shell::gtk::window_ops;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Time for the windows under a withdrawn overlay to repaint before the grab.
constexpr auto kRepaintWait = 120ms;
// How long the X server and the window manager may take to take the hidden overlay off the screen,
// and to show (and focus) it again.
constexpr auto kWindowManagerBound = 2000ms;

// Where the grab looks, and the X11 window of the overlay when it was hidden for it.
struct GrabPlace {
  platform::x11::ScreenRect rect;
  std::optional<std::uint64_t> withdrawn;
};

// Hides the overlay when it is in the capture exclusion model and on the screen, remembering how
// it stood: its place and whether it had the focus (window/withdrawal.hpp). Meanwhile parking,
// nudges, jumps and the focus shortcut change that record instead, and the move generation
// advances so that a running jump stops. A window moved off the screen would not do: the window
// manager keeps a strip of it in view.
tl::expected<GrabPlace, std::string> prepare_grab(shell::AppHandle& app, shell::gtk::Window& w) {
  auto monitor = ops::current_monitor(w);
  if (!monitor || !*monitor) return tl::unexpected(std::string("no-monitor"));
  const auto& g = (*monitor)->geometry;
  GrabPlace place{{g.x, g.y, g.width, g.height}, std::nullopt};
  auto id = ops::native_handle(w);
  if (!id || !window::is_window_excluded(*id)) return place;
  auto minimized = ops::is_minimized(w);
  if (!minimized) return tl::unexpected(std::string("not-withdrawn"));
  if (!w.is_visible() || *minimized) return place;  // not on the screen
  auto bounds = ops::outer_bounds(w);
  auto focused = ops::is_active_window(w);
  if (!bounds || !focused) return tl::unexpected(std::string("not-withdrawn"));
  if (!window::begin_withdrawal({{bounds->x, bounds->y}, *focused, true})) return tl::unexpected(std::string("busy"));
  if (auto controls = app.states().try_get<window::WindowControlsState>()) controls->move_generation.fetch_add(1);
  if (!ops::hide(w)) {
    (void)window::end_withdrawal();
    return tl::unexpected(std::string("not-withdrawn"));
  }
  place.withdrawn = *id;
  return place;
}

// Shows the overlay as `back` says: at the place it returns to, which a park, nudge or jump may
// have changed meanwhile (out of meeting-overlay mode the window keeps the place the mode gave
// it); on top as before; shown unless it was hidden meanwhile; with the focus it had, or was given
// since, and otherwise without taking it from the application that has it.
void show_as(shell::AppHandle& app, shell::gtk::Window& w, const window::WithdrawnOverlay& back) {
  if (session::overlay_session_on(app)) {
    if (auto moved = ops::set_outer_position(w, back.home.x, back.home.y); !moved) {
      OLVARN_WARN(kTarget, "screenshot.return status=failed");
    }
  }
  if (!back.shown) return;
  // The window manager drops the states of a window it lets go, and the toolkit follows it: the
  // keep-above this program last asked for goes out again with the map.
  if (auto above = ops::is_always_on_top(w); !above || !ops::set_always_on_top(w, *above)) {
    OLVARN_WARN(kTarget, "screenshot.return status=not-on-top");
  }
  const bool shown = back.focused ? ops::show(w) && ops::focus(w) : ops::show_unfocused(w).has_value();
  if (!shown) OLVARN_WARN(kTarget, "screenshot.return status=not-shown");
}

// Puts the overlay back as the withdrawal record says, which stays until the window manager has
// it on the screen again; what it answers is what was applied.
tl::expected<window::WithdrawnOverlay, std::string> start_return(shell::AppHandle& app, shell::gtk::Window& w) {
  const auto back = window::withdrawn();
  if (!back) return tl::unexpected(std::string("not-withdrawn"));
  show_as(app, w, *back);
  return *back;
}

// Ends the withdrawal, applying what the focus shortcut, a park or a move changed in the record
// since `applied` was put on the screen.
void finish_return(shell::AppHandle& app, shell::gtk::Window& w, const window::WithdrawnOverlay& applied) {
  const auto back = window::end_withdrawal();
  if (!back || *back == applied) return;
  if (back->home != applied.home && session::overlay_session_on(app)) {
    if (auto moved = ops::set_outer_position(w, back->home.x, back->home.y); !moved) {
      OLVARN_WARN(kTarget, "screenshot.return status=failed");
    }
  }
  if (back->shown != applied.shown) {
    if (back->shown) {
      show_as(app, w, *back);
    } else if (!ops::hide(w)) {
      OLVARN_WARN(kTarget, "screenshot.return status=not-hidden");
    }
    return;
  }
  // Handing the focus away has already given it to another application.
  if (back->shown && back->focused && !applied.focused && !ops::focus(w)) {
    OLVARN_WARN(kTarget, "screenshot.return status=not-focused");
  }
}

// Puts the overlay back and ends the withdrawal. Until the window manager has shown it again (and
// focused it, when it is to be), the focus shortcut, parking and moves keep judging and changing
// the record, not the window: right after the map the window manager does not yet name it the
// active window, and the focus shortcut would take a focused overlay for one in the background.
boost::asio::awaitable<void> put_back(shell::AppHandle& app, std::uint64_t id) {
  auto starting = desktop::on_main_window(app, [&app](shell::gtk::Window& w) { return start_return(app, w); });
  auto applied = co_await std::move(starting);
  if (!applied) {
    (void)window::end_withdrawal();  // no window to put back
    co_return;
  }
  if (applied->shown) {
    const std::function<bool()> want_focus = [] {
      const auto back = window::withdrawn();
      return back && back->shown && back->focused;
    };
    auto waiting = app.runtime().run_blocking(&platform::x11::wait_on_screen, id, want_focus, kWindowManagerBound);
    if (!co_await std::move(waiting)) OLVARN_INFO(kTarget, "screenshot.return status=unconfirmed");
  }
  auto finishing = desktop::on_main_window(app, [&app, done = *applied](shell::gtk::Window& w) {
    finish_return(app, w, done);
    return tl::expected<void, std::string>{};
  });
  if (!co_await std::move(finishing)) (void)window::end_withdrawal();
}

tl::expected<platform::x11::BgraFrame, std::string> grab(platform::x11::ScreenRect rect) {
  auto frame = platform::x11::grab_screen(rect);
  if (frame) return std::move(*frame);
  switch (frame.error()) {
    case platform::x11::GrabError::no_screen: return tl::unexpected(std::string("no-screen"));
    case platform::x11::GrabError::bad_size: return tl::unexpected(std::string("bad-size"));
    case platform::x11::GrabError::grab_failed: break;
  }
  return tl::unexpected(std::string("blit-failed"));
}

}  // namespace

ScreenshotError screenshot_error(std::string_view kind) {
  if (kind == "not-overlay") return {"not-overlay", "Screenshots are available during a session."};
  if (kind == "not-excluded") {
    return {"not-excluded", "Screenshots need Olvarn hidden from screen capture, so Olvarn is never in them."};
  }
  if (kind == "busy") return {"busy", "A screenshot is already being taken."};
  if (kind == "ended") return {"ended", "The session ended before the screenshot was ready."};
  static constexpr std::string_view kKinds[] = {"no-monitor", "not-withdrawn", "bad-size",  "no-screen",
                                                "blit-failed", "bad-frame",   "encode-failed", "too-large",
                                                "task-failed"};
  for (auto k : kKinds) {
    if (k == kind) return {k, "Could not take a screenshot. Try again."};
  }
  return {"task-failed", "Could not take a screenshot. Try again."};
}

boost::asio::awaitable<tl::expected<Screenshot, ScreenshotError>> capture_screenshot(shell::AppHandle& app,
                                                                                     std::string_view trigger_view) {
  const std::string trigger(trigger_view);
  const auto started = Clock::now();
  const auto fail = [&trigger](std::string_view kind) -> tl::expected<Screenshot, ScreenshotError> {
    OLVARN_INFO(kTarget, "screenshot.capture status={} trigger={}", kind, trigger);
    return tl::unexpected(screenshot_error(kind));
  };
  if (!session::overlay_session_on(app)) co_return fail("not-overlay");
  auto capture = app.states().try_get<window::CaptureExclusionState>();
  bool excluded = false;
  if (capture) {
    std::lock_guard lock(capture->mutex);
    excluded = window::own_captures_exclude(capture->outcome);
  }
  if (!excluded) co_return fail("not-excluded");
  auto state = app.states().try_get<screenshot::ScreenshotState>();
  if (!state) co_return fail("task-failed");
  if (state->capturing.exchange(true)) co_return fail("busy");
  struct Release {
    screenshot::ScreenshotState& s;
    ~Release() { s.capturing.store(false); }
  } release{*state};
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state->mutex);
    generation = state->generation;
  }
  auto withdraw = [&app](shell::gtk::Window& w) { return prepare_grab(app, w); };
  auto preparing = desktop::on_main_window(app, std::move(withdraw));
  auto place = co_await std::move(preparing);
  if (!place) co_return fail(screenshot_error(place.error()).kind);
  bool off_screen = true;
  if (place->withdrawn) {
    auto leaving = app.runtime().run_blocking(&platform::x11::wait_off_screen, *place->withdrawn, kWindowManagerBound);
    off_screen = co_await std::move(leaving);
    if (off_screen) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      timer.expires_after(kRepaintWait);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }
  const auto t0 = Clock::now();
  tl::expected<platform::x11::BgraFrame, std::string> frame = tl::unexpected(std::string("not-withdrawn"));
  if (off_screen) {
    auto grabbing = app.runtime().run_blocking(&grab, place->rect);
    frame = co_await std::move(grabbing);
  }
  const std::uint64_t capture_ms = runtime::ms_since(t0);
  // The overlay comes back as soon as the screen is read, before the encoding.
  if (place->withdrawn) co_await put_back(app, *place->withdrawn);
  if (!frame) co_return fail(screenshot_error(frame.error()).kind);
  const auto t1 = Clock::now();
  auto encode = [pixels = std::move(frame->pixels), width = frame->width, height = frame->height] {
    return screenshot::encode_within_limits(pixels, width, height);
  };
  auto encoding = app.runtime().run_blocking(std::move(encode));
  auto picture = co_await std::move(encoding);
  if (!picture) co_return fail(screenshot_error(picture.error()).kind);
  const std::uint64_t encode_ms = runtime::ms_since(t1);
  Screenshot shot;
  const std::size_t bytes = picture->png.size();
  {
    std::lock_guard lock(state->mutex);
    if (state->generation != generation) co_return fail("ended");
    shot.id = "shot-" + std::to_string(++state->last_shot_number);
    state->shots.push_back(
        {shot.id, std::make_shared<const std::vector<std::uint8_t>>(std::move(picture->png))});
    while (state->shots.size() > screenshot::kKeptShots) state->shots.pop_front();
  }
  shot.width = picture->width;
  shot.height = picture->height;
  shot.thumbnail = std::move(picture->thumbnail);
  OLVARN_INFO(kTarget,
              "screenshot.capture status=ok trigger={} width={} height={} png_kb={} capture_ms={} encode_ms={} "
              "total_ms={}",
              trigger, shot.width, shot.height, bytes / 1024, capture_ms, encode_ms, runtime::ms_since(started));
  co_return shot;
}

std::string screenshot_json(const Screenshot& shot) {
  using Json = nlohmann::json;
  return "{\"id\":" + Json(shot.id).dump() + ",\"width\":" + std::to_string(shot.width) +
         ",\"height\":" + std::to_string(shot.height) + ",\"thumbnail\":" + Json(shot.thumbnail).dump() + "}";
}

std::string screenshot_status_json(screenshot::ScreenshotState& state) {
  screenshot::ShortcutRegistration registration = screenshot::ShortcutRegistration::off;
  {
    std::lock_guard lock(state.shortcut_mutex);
    registration = state.shortcut_registration;
  }
  const char* word = registration == screenshot::ShortcutRegistration::off          ? "off"
                     : registration == screenshot::ShortcutRegistration::registered ? "registered"
                                                                        : "unavailable";
  return std::string("{\"supported\":true,\"shortcut\":\"") + word + "\"}";
}

void discard_screenshot(screenshot::ScreenshotState& state, std::string_view id) {
  std::lock_guard lock(state.mutex);
  std::erase_if(state.shots, [id](const screenshot::StoredScreenshot& s) { return s.id == id; });
}

std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> resolve_screenshots(screenshot::ScreenshotState& state,
                                                                                  const std::vector<std::string>& ids) {
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> out;
  std::lock_guard lock(state.mutex);
  for (const auto& id : ids) {
    for (const auto& s : state.shots) {
      if (s.id == id) out.push_back(s.png);
    }
  }
  return out;
}

}  // namespace olvarn::desktop
