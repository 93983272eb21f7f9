/*
 * Keeps one process-wide record of how the overlay returns, where an empty optional means that no
 * withdrawal is running. begin_withdrawal fills it, the move, focus and hide calls edit it through
 * change_withdrawn, and end_withdrawal hands it back and empties it.
 */
#include "window/withdrawal.hpp"

#include <mutex>

namespace olvarn::window {
namespace {

struct Withdrawal {
  std::mutex mutex;
  std::optional<WithdrawnOverlay> back;
};

Withdrawal& record() {
  static Withdrawal w;
  return w;
}

// Applies `change` to the running withdrawal; false when none is running.
template <class F>
bool change_withdrawn(F&& change) {
  auto& w = record();
  std::lock_guard lock(w.mutex);
  if (!w.back) return false;
  change(*w.back);
  return true;
}

}  // namespace

bool begin_withdrawal(WithdrawnOverlay back) {
  auto& w = record();
  std::lock_guard lock(w.mutex);
  // A second begin leaves the first record as it is, so the place to return to is not lost.
  if (w.back) return false;
  w.back = back;
  return true;
}

std::optional<WithdrawnOverlay> withdrawn() {
  auto& w = record();
  std::lock_guard lock(w.mutex);
  return w.back;
}

bool move_withdrawn(Point to) {
  return change_withdrawn([to](WithdrawnOverlay& back) { back.home = to; });
}

bool focus_withdrawn(bool focused) {
  return change_withdrawn([focused](WithdrawnOverlay& back) {
    back.focused = focused;
    if (focused) back.shown = true;
  });
}

bool hide_withdrawn() {
  return change_withdrawn([](WithdrawnOverlay& back) {
    back.shown = false;
    back.focused = false;
  });
}

std::optional<WithdrawnOverlay> end_withdrawal() {
  auto& w = record();
  std::lock_guard lock(w.mutex);
  // Copy and reset share one lock, so a concurrent change is either in the returned value or
  // answered with false.
  auto back = w.back;
  w.back.reset();
  return back;
}

}  // namespace olvarn::window
