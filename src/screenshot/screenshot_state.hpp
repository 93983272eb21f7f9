// The managed state of the screenshots kept for chat. Created empty at start-up.
//
// Thread safety: fields behind `mutex`; hold it only to read or swap values.
#pragma once

#include <cstdint>
#include <mutex>

namespace olvarn::screenshot {

struct ScreenshotState {
  std::mutex mutex;
  std::uint64_t generation = 0;  // moves on every clear; a capture that sees it move drops its result
  std::uint64_t taken = 0;
  bool shortcut_registered = false;
};

}  // namespace olvarn::screenshot
