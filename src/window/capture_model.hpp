// The per-window capture exclusion model: the X11 windows that Olvarn's own screen captures
// leave out. X11 has no exclusion that other programs must honour; this model is what ours do.
//
//   exclude_window(xid);  ...  for (auto id : excluded_windows()) ...;  include_window(xid);
//
// Thread safety: any thread; one lock, held only for the change or the copy.
#pragma once

#include <cstdint>
#include <vector>

namespace olvarn::window {

void exclude_window(std::uint64_t id);
void include_window(std::uint64_t id);
[[nodiscard]] bool is_window_excluded(std::uint64_t id);
[[nodiscard]] std::vector<std::uint64_t> excluded_windows();

}  // namespace olvarn::window
