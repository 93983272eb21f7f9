// Recovering from the web view's web process: a crash, a memory-limit kill or a hang reloads the
// page and brings the window forward; an end we asked for ourselves is left alone.
//
//   watch_webview(app, *main);   // once, after the window is first shown
//
// Thread safety: main thread; the handler runs there too.
#pragma once

#include "shell/gtk/shell.hpp"
#include "shell/ipc.hpp"

namespace olvarn::desktop {

inline constexpr std::string_view kRecoveryTarget = "vyr_lib::window_recovery";

void watch_webview(shell::AppHandle& app, shell::gtk::Window& window);

}  // namespace olvarn::desktop
