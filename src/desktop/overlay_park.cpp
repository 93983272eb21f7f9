/*
 * Moves the overlay off all monitors while another program gets the focus, and later puts it back
 * where it was. One record for the whole process, guarded by its mutex, holds the place to return
 * to: park_overlay fills it and unpark_overlay uses it up. Positions are read and set through
 * overlay_bounds and place_overlay, which also work while a screenshot has the window off the
 * screen.
 */
#include "desktop/overlay_park.hpp"

#include <unistd.h>

#include <mutex>
#include <vector>

#include "logging/log.hpp"
#include "platform/x11/x11.hpp"
#include "shell/gtk/window_ops.hpp"
#include "window/geometry.hpp"
#include "window/window_states.hpp"
#include "window/withdrawal.hpp"

namespace olvarn::desktop {
namespace {

namespace ops = shell::gtk::window_ops;

// The position means something only while parked is true.
struct OverlayPark {
  std::mutex mutex;
  bool parked = false;
  window::Point position;
};

OverlayPark& park_record() {
  static OverlayPark record;
  return record;
}

}  // namespace

tl::expected<ops::Box, std::string> overlay_bounds(shell::gtk::Window& window) {
  auto bounds = ops::outer_bounds(window);
  if (!bounds) return bounds;
  // A withdrawn window isn't at its own place, so its home position replaces the measured one;
  // width and height stay as measured.
  if (const auto back = window::withdrawn()) {
    bounds->x = back->home.x;
    bounds->y = back->home.y;
  }
  return bounds;
}

tl::expected<void, std::string> place_overlay(shell::gtk::Window& window, std::int32_t x, std::int32_t y) {
  // True means the window is withdrawn and the position was taken as the one to return to, so the
  // window itself must not move now.
  if (window::move_withdrawn({x, y})) return {};
  return ops::set_outer_position(window, x, y);
}

tl::expected<bool, std::string> park_overlay(shell::AppHandle& app, shell::gtk::Window& window) {
  // Looked up before anything moves: with no other program to take the focus, the overlay stays
  // where it is and the answer is false.
  const auto target = platform::x11::find_focus_target(static_cast<int>(::getpid()));
  if (!target) {
    OLVARN_INFO(kParkTarget, "overlay.park status=no-app");
    return false;
  }
  auto bounds = overlay_bounds(window);
  if (!bounds) return tl::unexpected(bounds.error());
  auto monitors = ops::all_monitors(window);
  if (!monitors) return tl::unexpected(monitors.error());
  if (auto controls = app.states().try_get<window::WindowControlsState>()) controls->move_generation.fetch_add(1);
  std::vector<window::Rect> rects;
  for (const auto& m : *monitors) {
    // A negative size would wrap when made unsigned, -1 becoming 4294967295, so it is raised to 0
    // first.
    rects.push_back(window::Rect{m.geometry.x, m.geometry.y, static_cast<std::uint32_t>(std::max(m.geometry.width, 0)),
                         static_cast<std::uint32_t>(std::max(m.geometry.height, 0))});
  }
  const window::Point away = window::park_position(rects, static_cast<std::uint32_t>(std::max(bounds->width, 0)));
  if (auto moved = place_overlay(window, away.x, away.y); !moved) {
    return tl::unexpected("Could not move the overlay: " + moved.error());
  }
  {
    // Written only after the move succeeded. The block ends the lock before unpark_overlay below,
    // which takes the same mutex and would otherwise wait for ever.
    auto& record = park_record();
    std::lock_guard lock(record.mutex);
    record.parked = true;
    record.position = {bounds->x, bounds->y};
  }
  // While a screenshot has it off the screen it is to return unfocused; said before the request, so
  // that a return waiting for the focus sees the focus go elsewhere.
  (void)window::focus_withdrawn(false);
  if (platform::x11::activate_window(*target)) {
    OLVARN_INFO(kParkTarget, "overlay.park status=parked");
    return true;
  }
  // The focus didn't move, so the overlay goes back to the position just recorded.
  unpark_overlay(window);
  OLVARN_INFO(kParkTarget, "overlay.park status=no-focus");
  return false;
}

// Does nothing unless the overlay is parked, so show_overlay can call it each time. The record is
// copied and cleared under the lock, and the move follows outside it; a failed move is only
// logged, and the overlay no longer counts as parked.
void unpark_overlay(shell::gtk::Window& window) {
  bool was = false;
  window::Point position;
  {
    auto& record = park_record();
    std::lock_guard lock(record.mutex);
    was = record.parked;
    position = record.position;
    record.parked = false;
  }
  if (!was) return;
  if (auto moved = place_overlay(window, position.x, position.y); !moved) {
    OLVARN_WARN(kParkTarget, "Could not bring the overlay back from off-screen: {}", moved.error());
  }
}

// Gives the focus away without moving the overlay. If the other window can't be activated, a
// withdrawn overlay is set to return focused again.
bool unfocus_overlay() {
  const auto target = platform::x11::find_focus_target(static_cast<int>(::getpid()));
  if (!target) return false;
  (void)window::focus_withdrawn(false);
  if (platform::x11::activate_window(*target)) return true;
  (void)window::focus_withdrawn(true);
  return false;
}

}  // namespace olvarn::desktop
