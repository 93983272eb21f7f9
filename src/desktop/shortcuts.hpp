// The nine global shortcuts: loading their bindings at start-up, registering them with the X11
// key grabs while the window is in meeting-overlay mode, what each press does, the status the
// front end asks for, and changing or resetting bindings as transactions that undo their
// registrations when a later step fails.
//
//   init_global_shortcuts(app, identifier);        // setup: the service and keybindings.json
//   register_session_shortcuts(app, assistant);    // entering meeting-overlay mode
//   release_session_shortcuts(app);                // back to main mode
//
// Thread safety: main thread, but the key handlers run on the service's thread and only post
// (the overlay toggle), spawn (the screenshot) or emit (the actions).
#pragma once

#include <tl/expected.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "platform/x11/x11.hpp"
#include "shell/ipc.hpp"

namespace olvarn::desktop {

inline constexpr std::string_view kShortcutsTarget = "vyr_lib::shortcuts";

// The global-shortcut service, registered by `init_global_shortcuts` when it could start.
struct ShortcutService {
  std::unique_ptr<platform::x11::GlobalKeys> keys;
};

// Starts the service, then reads "keybindings.json" from the settings folder (repairing it in
// memory; the file is not rewritten). Fails with a sentence; the program runs on without shortcuts.
tl::expected<void, std::string> init_global_shortcuts(shell::AppHandle& app, std::string_view identifier);

void register_session_shortcuts(shell::AppHandle& app, bool assistant);
void release_session_shortcuts(shell::AppHandle& app);
[[nodiscard]] bool is_toggle_registered(shell::AppHandle& app);

// The overlay toggle's action: show and focus the overlay, or send it away. Main thread.
void toggle_overlay(shell::AppHandle& app);

// The commands' bodies.
[[nodiscard]] std::string get_global_shortcuts(shell::AppHandle& app);
tl::expected<void, std::string> get_focus_shortcut_status(shell::AppHandle& app);
[[nodiscard]] std::string_view get_transcript_shortcut_status();
// The session shortcuts wanted now that another program holds (the grab was refused), as a JSON
// list of their action ids in binding order, e.g. ["copyAnswer"]; empty without the service.
[[nodiscard]] std::string get_taken_shortcuts(shell::AppHandle& app);
tl::expected<void, std::string> set_global_shortcut(shell::AppHandle& app, std::string_view action,
                                                    std::string_view binding);
tl::expected<void, std::string> reset_global_shortcuts(shell::AppHandle& app);

}  // namespace olvarn::desktop
