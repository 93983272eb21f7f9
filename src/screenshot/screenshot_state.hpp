// The managed state of the screenshots kept for chat. Created empty at start-up.
//
// Thread safety: `shots`, `last_shot_number` and `generation` sit behind `mutex`;
// `shortcut_registration` behind `shortcut_mutex`; each held only to read or swap values, never
// both at once. `capturing` and `shortcut_wanted` are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace olvarn::screenshot {

inline constexpr std::size_t kKeptShots = 8;

// A session shortcut's registration: not wanted, held by us, or wanted but refused.
enum class ShortcutRegistration : std::uint8_t { off, registered, unavailable };

struct StoredScreenshot {
  std::string id;  // "shot-1", "shot-2", ...
  std::shared_ptr<const std::vector<std::uint8_t>> png;
};

struct ScreenshotState {
  std::mutex mutex;
  std::deque<StoredScreenshot> shots;  // oldest first, at most kKeptShots
  std::uint64_t last_shot_number = 0;  // never reset: ids are not reused within a run
  std::uint64_t generation = 0;  // moves on every clear; a capture that sees it move drops its result

  std::atomic<bool> capturing{false};

  std::atomic<bool> shortcut_wanted{false};
  std::mutex shortcut_mutex;
  ShortcutRegistration shortcut_registration = ShortcutRegistration::off;  // behind shortcut_mutex
};

}  // namespace olvarn::screenshot
