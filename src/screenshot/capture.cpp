/*
 * Takes a picture of the monitor that holds the main window and keeps the newest PNGs in shared
 * state, to be looked up by id. capture_screenshot drives it: it checks the session and the
 * capture exclusion, claims the single capture slot, prepares the window, grabs, encodes and
 * stores. An overlay that was withdrawn for the grab is put back between the grab and the
 * encoding. The state's generation is read at the start and compared again at the store, so that a
 * clear in between drops the picture.
 */
#include "screenshot/capture.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

#include "logging/log.hpp"
#include "platform/x11/x11.hpp"
#include "screenshot/frame.hpp"
#include "shell/gtk/window_ops.hpp"
#include "window/capture_model.hpp"
#include "window/geometry.hpp"
#include "window/main_thread.hpp"
#include "window/window_states.hpp"
#include "window/withdrawal.hpp"
#include "session/state/overlay_session.hpp"

namespace olvarn::screenshot {
namespace {

namespace ops = shell::gtk::window_ops;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Time for the windows under a withdrawn overlay to repaint before the grab.
constexpr auto kRepaintWait = 120ms;

// Rounds down to whole milliseconds, so 1.9 ms counts as 1. The clock is steady, so a change of
// the system time cannot make the difference negative.
std::uint64_t ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Where the grab looks, and whether the main window was taken off the screen for it.
struct GrabPlace {
  platform::x11::ScreenRect rect;
  bool withdrawn = false;
};

// Takes the overlay off the screen when it is in the capture exclusion model, remembering where it
// stood (window/withdrawal.hpp): meanwhile parking, nudges and jumps move that place instead, and
// the move generation advances so that a running jump stops.
tl::expected<GrabPlace, std::string> prepare_grab(shell::AppHandle& app, shell::gtk::Window& w) {
  auto monitor = ops::current_monitor(w);
  // The lookup can fail, or succeed without finding a monitor; both end as no-monitor.
  if (!monitor || !*monitor) return tl::unexpected(std::string("no-monitor"));
  const auto& g = (*monitor)->geometry;
  // The flag turns true only once the window has really been moved; while it is false,
  // capture_screenshot skips both the repaint wait and the return trip.
  GrabPlace place{{g.x, g.y, g.width, g.height}, false};
  auto id = ops::native_handle(w);
  if (id && window::is_window_excluded(*id)) {
    auto bounds = ops::outer_bounds(w);
    auto monitors = ops::all_monitors(w);
    // begin_withdrawal comes last in the condition, so nothing has been started when the bounds or
    // the monitors could not be read.
    if (bounds && monitors && window::begin_withdrawal({bounds->x, bounds->y})) {
      if (auto controls = app.states().try_get<window::WindowControlsState>()) controls->move_generation.fetch_add(1);
      std::vector<window::Rect> rects;
      for (const auto& m : *monitors) {
        // Negative sizes are clamped before the cast, since -1 would turn into 4294967295.
        rects.push_back({m.geometry.x, m.geometry.y, static_cast<std::uint32_t>(std::max(m.geometry.width, 0)),
                         static_cast<std::uint32_t>(std::max(m.geometry.height, 0))});
      }
      const auto away = window::park_position(rects, static_cast<std::uint32_t>(std::max(bounds->width, 0)));
      if (ops::set_outer_position(w, away.x, away.y)) {
        place.withdrawn = true;
      } else {
        (void)window::end_withdrawal();
      }
    }
  }
  return place;
}

// Ends the withdrawal: the overlay goes to the place it returns to, which a park, nudge or jump
// may have changed meanwhile. Out of meeting-overlay mode the window stays where the mode put it.
void return_from_grab(shell::AppHandle& app, shell::gtk::Window& w) {
  // Called before the session check, so the withdrawal is over even when the window is then left
  // where it is.
  const auto home = window::end_withdrawal();
  if (!home || !session::overlay_session_on(app)) return;
  if (auto moved = ops::set_outer_position(w, home->x, home->y); !moved) {
    OLVARN_WARN(kTarget, "screenshot.return status=failed");
  }
}

// Turns the platform's error codes into the kind strings that screenshot_error knows.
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

// Pairs a kind with the message for the user. A kind it does not know comes back as task-failed,
// so callers can also use it to normalise an error string.
ScreenshotError screenshot_error(std::string_view kind) {
  if (kind == "not-overlay") return {"not-overlay", "Screenshots are available during a session."};
  if (kind == "not-excluded") {
    return {"not-excluded", "Screenshots need Olvarn hidden from screen capture, so Olvarn is never in them."};
  }
  if (kind == "busy") return {"busy", "A screenshot is already being taken."};
  if (kind == "ended") return {"ended", "The session ended before the screenshot was ready."};
  static constexpr std::string_view kKinds[] = {"no-monitor", "bad-size",      "no-screen", "blit-failed",
                                                "bad-frame",  "encode-failed", "too-large", "task-failed"};
  for (auto k : kKinds) {
    if (k == kind) return {k, "Could not take a screenshot. Try again."};
  }
  return {"task-failed", "Could not take a screenshot. Try again."};
}

boost::asio::awaitable<tl::expected<Screenshot, ScreenshotError>> capture_screenshot(shell::AppHandle& app,
                                                                                     std::string_view trigger_view) {
  // The coroutine outlives the call expression across its suspensions, so it keeps its own copy of
  // the text behind the view.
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
  auto state = app.states().try_get<ScreenshotState>();
  if (!state) co_return fail("task-failed");
  // exchange tests and claims in one atomic step, so of two triggers arriving together only one
  // reads false. Release is declared after this check because the busy path must not clear the
  // flag of the capture that is still running.
  if (state->capturing.exchange(true)) co_return fail("busy");
  struct Release {
    ScreenshotState& s;
    ~Release() { s.capturing.store(false); }
  } release{*state};
  // Read before the first suspension. If it is 4 here and a sign-out clears the screenshots during
  // the grab, the store below finds 5 and gives up with ended.
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state->mutex);
    generation = state->generation;
  }
  auto withdraw = [&app](shell::gtk::Window& w) { return prepare_grab(app, w); };
  auto preparing = window::on_main_window(app, std::move(withdraw));
  auto place = co_await std::move(preparing);
  if (!place) co_return fail("no-monitor");
  // Without a withdrawal nothing on the screen has changed, so there is no repaint to wait for.
  if (place->withdrawn) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(kRepaintWait);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  // Started after the repaint wait, so capture_ms covers the grab alone while total_ms includes
  // the wait.
  const auto t0 = Clock::now();
  auto grabbing = app.runtime().run_blocking(&grab, place->rect);
  auto frame = co_await std::move(grabbing);
  const std::uint64_t capture_ms = ms_since(t0);
  // The overlay comes back as soon as the screen is read, before the encoding.
  if (place->withdrawn) {
    auto put_back = [&app](shell::gtk::Window& w) -> tl::expected<void, std::string> {
      return_from_grab(app, w);
      return {};
    };
    auto returning = window::on_main_window(app, std::move(put_back));
    if (!co_await std::move(returning)) (void)window::end_withdrawal();  // no window to put back
  }
  // Checked only after the overlay has been sent back, so a failed grab does not skip the return.
  // Going through screenshot_error first makes the logged kind the same as the returned one.
  if (!frame) co_return fail(screenshot_error(frame.error()).kind);
  const auto t1 = Clock::now();
  // The lambda owns the pixels because encode_within_limits only takes a view of them.
  auto encode = [pixels = std::move(frame->pixels), width = frame->width, height = frame->height] {
    return encode_within_limits(pixels, width, height);
  };
  auto encoding = app.runtime().run_blocking(std::move(encode));
  auto picture = co_await std::move(encoding);
  if (!picture) co_return fail(screenshot_error(picture.error()).kind);
  const std::uint64_t encode_ms = ms_since(t1);
  Screenshot shot;
  // Read now, as the PNG is moved into the list below.
  const std::size_t bytes = picture->png.size();
  {
    // The comparison and the insertion share one lock with clear_screenshots: a clear comes either
    // before, and the generations differ, or after, and it removes the new entry.
    std::lock_guard lock(state->mutex);
    if (state->generation != generation) co_return fail("ended");
    // clear_screenshots leaves this counter alone, so ids from before a clear are not handed out
    // again.
    shot.id = "shot-" + std::to_string(++state->last_shot_number);
    state->shots.push_back(
        {shot.id, std::make_shared<const std::vector<std::uint8_t>>(std::move(picture->png))});
    while (state->shots.size() > kKeptShots) state->shots.pop_front();
  }
  shot.width = picture->width;
  shot.height = picture->height;
  shot.thumbnail = std::move(picture->thumbnail);
  OLVARN_INFO(kTarget,
              "screenshot.capture status=ok trigger={} width={} height={} png_kb={} capture_ms={} encode_ms={} "
              "total_ms={}",
              trigger, shot.width, shot.height, bytes / 1024, capture_ms, encode_ms, ms_since(started));
  co_return shot;
}

std::string screenshot_json(const Screenshot& shot) {
  using Json = nlohmann::json;
  // dump() adds the quotes and escapes to the two strings; the numbers need neither.
  return "{\"id\":" + Json(shot.id).dump() + ",\"width\":" + std::to_string(shot.width) +
         ",\"height\":" + std::to_string(shot.height) + ",\"thumbnail\":" + Json(shot.thumbnail).dump() + "}";
}

std::string screenshot_status_json(ScreenshotState& state) {
  ShortcutRegistration registration = ShortcutRegistration::off;
  {
    std::lock_guard lock(state.shortcut_mutex);
    registration = state.shortcut_registration;
  }
  const char* word = registration == ShortcutRegistration::off          ? "off"
                     : registration == ShortcutRegistration::registered ? "registered"
                                                                        : "unavailable";
  return std::string("{\"supported\":true,\"shortcut\":\"") + word + "\"}";
}

void discard_screenshot(ScreenshotState& state, std::string_view id) {
  std::lock_guard lock(state.mutex);
  std::erase_if(state.shots, [id](const StoredScreenshot& s) { return s.id == id; });
}

// Results follow the order of ids, not the order of capture. Unknown or dropped ids are skipped,
// so the result can be shorter than the request: with shot-1 to shot-3 kept, asking for shot-3,
// shot-9 and shot-1 gives two pictures. The shared pointers keep a PNG alive after it leaves the
// list.
std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> resolve_screenshots(ScreenshotState& state,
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

}  // namespace olvarn::screenshot
