#include "window/withdrawal.hpp"

#include <mutex>

namespace olvarn::window {
namespace {

struct Withdrawal {
  std::mutex mutex;
  std::optional<Point> home;
};

Withdrawal& record() {
  static Withdrawal w;
  return w;
}

}  // namespace

bool begin_withdrawal(Point home) {
  auto& w = record();
  std::lock_guard lock(w.mutex);
  if (w.home) return false;
  w.home = home;
  return true;
}

std::optional<Point> withdrawn_home() {
  auto& w = record();
  std::lock_guard lock(w.mutex);
  return w.home;
}

bool move_withdrawn(Point to) {
  auto& w = record();
  std::lock_guard lock(w.mutex);
  if (!w.home) return false;
  w.home = to;
  return true;
}

std::optional<Point> end_withdrawal() {
  auto& w = record();
  std::lock_guard lock(w.mutex);
  auto home = w.home;
  w.home.reset();
  return home;
}

}  // namespace olvarn::window
