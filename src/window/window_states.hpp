// Managed states of the main window's desktop integration that exist before any window does:
// capture exclusion, focus shortcuts and the overlay window controls.
//
// Thread safety: each state's fields sit behind its own mutex, held only to read or swap values;
// the atomics are read by other subsystems without any lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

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

  friend bool operator==(const GlobalBindings&, const GlobalBindings&) = default;
};

// The starting bindings, replaced by the bindings file when one exists.
[[nodiscard]] GlobalBindings default_global_bindings();

// The outcome of the last change of the window's capture exclusion during a session.
struct CaptureHidden {
  bool hidden = false;  // true: excluded from capture; false: the user made it visible
  friend bool operator==(const CaptureHidden&, const CaptureHidden&) = default;
};
struct CaptureFailed {
  std::string text;
  bool lost = false;  // a refresh could not restore the exclusion (the capture-lost text)
  // The desktop cannot keep the window out of other programs' captures; Olvarn's own screenshots
  // still leave it out.
  bool own_captures_only = false;
  friend bool operator==(const CaptureFailed&, const CaptureFailed&) = default;
};
// monostate: no session.
using CaptureOutcome = std::variant<std::monostate, CaptureHidden, CaptureFailed>;

// Whether Olvarn's own screenshots leave the window out under this outcome.
[[nodiscard]] inline bool own_captures_exclude(const CaptureOutcome& outcome) {
  if (const auto* hidden = std::get_if<CaptureHidden>(&outcome)) return hidden->hidden;
  const auto* failed = std::get_if<CaptureFailed>(&outcome);
  return failed != nullptr && failed->own_captures_only;
}

struct CaptureExclusionState {
  std::mutex mutex;
  CaptureOutcome outcome;  // behind mutex
};

struct FocusShortcutState {
  std::mutex mutex;
  GlobalBindings bindings = default_global_bindings();
  // Where "keybindings.json" lives; none until the settings folder has been found.
  std::optional<std::filesystem::path> bindings_path;
  bool session_active = false;     // the window is in meeting-overlay mode
  bool toggle_registered = false;  // the focus shortcut is held by this program
};

// Mirrors `FocusShortcutState::session_active` for the shortcut handlers, which take no lock.
inline std::atomic<bool> session_toggle_active{false};

struct WindowControlsState {
  // Moves on with every nudge, jump and park; a running jump stops when it sees it move.
  std::atomic<std::uint64_t> move_generation{0};
  std::mutex mutex;                   // guards `opacity`
  std::uint8_t opacity = 100;         // percent, 40..100
};

}  // namespace olvarn::window
