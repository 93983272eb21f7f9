// Managed states of the main window's desktop integration that exist before any window does:
// capture exclusion, focus shortcuts and the overlay window controls.
//
// Thread safety: each state's fields sit behind its own mutex; hold it only to read or swap values.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace olvarn::window {

// The nine global shortcut accelerators, in field order.
struct GlobalBindings {
  std::string toggleVyr;
  std::string screenshot;
  std::string sendTranscript;
  std::string televyrPlay;
  std::string copyAnswer;
  std::string followUp;
  std::string switchView;
  std::string televyrSource;
  std::string togglePanels;
};

// The starting bindings, replaced by the bindings file when one exists.
[[nodiscard]] GlobalBindings default_global_bindings();

struct CaptureExclusionState {
  std::mutex mutex;
  // The last exclusion change applied to the window; none until one is made.
  std::optional<bool> hidden;
};

struct FocusShortcutState {
  std::mutex mutex;
  GlobalBindings bindings = default_global_bindings();
  bool registered = false;           // whether the accelerators are registered with the system
  bool transcript_shortcut = false;  // whether the send-transcript accelerator took
};

struct WindowControlsState {
  std::mutex mutex;
  bool meeting_overlay = false;  // main mode until a session shows the overlay
  bool pinned = false;
  unsigned opacity_percent = 100;
  bool click_through = false;
};

}  // namespace olvarn::window
