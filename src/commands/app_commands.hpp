// The application's own commands answered on the main thread: where the log is kept
// ("get_log_dir") and showing that folder in the file manager ("open_log_folder").
//
//   auto rows = commands::app_command_rows();  // joined into the program's table
//
// Thread safety: the rows are constant; their bodies run on the shell's main thread.
#pragma once

#include <span>

#include "commands/command_table.hpp"

namespace olvarn::commands {

// Rows of "get_log_dir" and "open_log_folder", both synchronous and without arguments.
[[nodiscard]] std::span<const CommandRow> app_command_rows();

}  // namespace olvarn::commands
