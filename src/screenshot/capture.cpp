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

namespace olvarn::screenshot {
namespace {

namespace ops = shell::gtk::window_ops;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Time for the windows under a withdrawn overlay to repaint before the grab.
constexpr auto kRepaintWait = 120ms;

std::uint64_t ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Where the grab looks, and where the main window was when it was taken off the screen for it.
struct GrabPlace {
  platform::x11::ScreenRect rect;
  std::optional<window::Point> withdrawn_from;
};

tl::expected<GrabPlace, std::string> prepare_grab(shell::gtk::Window& w) {
  auto monitor = ops::current_monitor(w);
  if (!monitor || !*monitor) return tl::unexpected(std::string("no-monitor"));
  const auto& g = (*monitor)->geometry;
  GrabPlace place{{g.x, g.y, g.width, g.height}, std::nullopt};
  auto id = ops::native_handle(w);
  if (id && window::is_window_excluded(*id)) {
    auto bounds = ops::outer_bounds(w);
    auto monitors = ops::all_monitors(w);
    if (bounds && monitors) {
      std::vector<window::Rect> rects;
      for (const auto& m : *monitors) {
        rects.push_back({m.geometry.x, m.geometry.y, static_cast<std::uint32_t>(std::max(m.geometry.width, 0)),
                         static_cast<std::uint32_t>(std::max(m.geometry.height, 0))});
      }
      const auto away = window::park_position(rects, static_cast<std::uint32_t>(std::max(bounds->width, 0)));
      if (ops::set_outer_position(w, away.x, away.y)) place.withdrawn_from = window::Point{bounds->x, bounds->y};
    }
  }
  return place;
}

struct Grabbed {
  Picture picture;
  std::uint64_t capture_ms = 0;
  std::uint64_t encode_ms = 0;
};

tl::expected<Grabbed, std::string> grab_and_encode(platform::x11::ScreenRect rect) {
  const auto t0 = Clock::now();
  auto frame = platform::x11::grab_screen(rect);
  if (!frame) {
    switch (frame.error()) {
      case platform::x11::GrabError::no_screen: return tl::unexpected(std::string("no-screen"));
      case platform::x11::GrabError::bad_size: return tl::unexpected(std::string("bad-size"));
      case platform::x11::GrabError::grab_failed: return tl::unexpected(std::string("blit-failed"));
    }
  }
  const std::uint64_t capture_ms = ms_since(t0);
  const auto t1 = Clock::now();
  auto picture = encode_within_limits(frame->pixels, frame->width, frame->height);
  if (!picture) return tl::unexpected(picture.error());
  return Grabbed{std::move(*picture), capture_ms, ms_since(t1)};
}

}  // namespace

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
  const std::string trigger(trigger_view);
  const auto started = Clock::now();
  const auto fail = [&trigger](std::string_view kind) -> tl::expected<Screenshot, ScreenshotError> {
    OLVARN_INFO(kTarget, "screenshot.capture status={} trigger={}", kind, trigger);
    return tl::unexpected(screenshot_error(kind));
  };
  auto controls = app.states().try_get<window::WindowControlsState>();
  if (!controls || !controls->meeting_overlay.load()) co_return fail("not-overlay");
  auto capture = app.states().try_get<window::CaptureExclusionState>();
  bool excluded = false;
  if (capture) {
    std::lock_guard lock(capture->mutex);
    const auto* hidden = std::get_if<window::CaptureHidden>(&capture->outcome);
    excluded = hidden && hidden->hidden;
  }
  if (!excluded) co_return fail("not-excluded");
  auto state = app.states().try_get<ScreenshotState>();
  if (!state) co_return fail("task-failed");
  if (state->capturing.exchange(true)) co_return fail("busy");
  struct Release {
    ScreenshotState& s;
    ~Release() { s.capturing.store(false); }
  } release{*state};
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state->mutex);
    generation = state->generation;
  }
  auto preparing = window::on_main_window(app, &prepare_grab);
  auto place = co_await std::move(preparing);
  if (!place) co_return fail("no-monitor");
  if (place->withdrawn_from) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(kRepaintWait);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  auto grabbed = co_await app.runtime().run_blocking(&grab_and_encode, place->rect);
  if (place->withdrawn_from) {
    const window::Point back = *place->withdrawn_from;
    auto put_back = [back](shell::gtk::Window& w) { return ops::set_outer_position(w, back.x, back.y); };
    auto returning = window::on_main_window(app, std::move(put_back));
    (void)co_await std::move(returning);
  }
  if (!grabbed) co_return fail(screenshot_error(grabbed.error()).kind);
  Screenshot shot;
  const std::size_t bytes = grabbed->picture.png.size();
  {
    std::lock_guard lock(state->mutex);
    if (state->generation != generation) co_return fail("ended");
    shot.id = "shot-" + std::to_string(++state->last_shot_number);
    state->shots.push_back(
        {shot.id, std::make_shared<const std::vector<std::uint8_t>>(std::move(grabbed->picture.png))});
    while (state->shots.size() > kKeptShots) state->shots.pop_front();
  }
  shot.width = grabbed->picture.width;
  shot.height = grabbed->picture.height;
  shot.thumbnail = std::move(grabbed->picture.thumbnail);
  OLVARN_INFO(kTarget,
              "screenshot.capture status=ok trigger={} width={} height={} png_kb={} capture_ms={} encode_ms={} "
              "total_ms={}",
              trigger, shot.width, shot.height, bytes / 1024, grabbed->capture_ms, grabbed->encode_ms, ms_since(started));
  co_return shot;
}

std::string screenshot_json(const Screenshot& shot) {
  using Json = nlohmann::json;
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
