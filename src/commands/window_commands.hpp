// The window, overlay, capture-exclusion, focus-behaviour, shortcut, screenshot and clipboard
// commands; their bodies are the desktop integration's (src/desktop).
//
//   auto rows = commands::window_command_rows();  // joined into the program's table
//
// Thread safety: the rows are constant; synchronous bodies run on the main thread, the jump, the
// focus-behaviour save, the screenshot and the clipboard as tasks.
#pragma once

#include <span>

#include "commands/command_table.hpp"

namespace olvarn::commands {

[[nodiscard]] std::span<const CommandRow> window_command_rows();

}  // namespace olvarn::commands
