/*
 * Keeps one process-wide list of window ids behind a mutex: an id is added at most once, and can
 * be removed, looked up or copied out with the rest.
 */
#include "window/capture_model.hpp"

#include <algorithm>
#include <mutex>

namespace olvarn::window {
namespace {

struct Model {
  std::mutex mutex;
  std::vector<std::uint64_t> ids;
};

Model& model() {
  static Model m;
  return m;
}

}  // namespace

void exclude_window(std::uint64_t id) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  if (std::find(m.ids.begin(), m.ids.end(), id) == m.ids.end()) m.ids.push_back(id);
}

void include_window(std::uint64_t id) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  std::erase(m.ids, id);
}

bool is_window_excluded(std::uint64_t id) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  return std::find(m.ids.begin(), m.ids.end(), id) != m.ids.end();
}

std::vector<std::uint64_t> excluded_windows() {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  // The copy is made under the lock, so later changes do not touch the caller's list.
  return m.ids;
}

}  // namespace olvarn::window
