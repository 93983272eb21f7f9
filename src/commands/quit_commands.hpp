// "end_session_and_quit": ends the meeting session and the program in one step (a task).
//
//   auto rows = commands::quit_command_rows();  // joined into the program's table
//
// Thread safety: the row is constant; its body runs as a task on the runtime's workers.
#pragma once

#include <span>

#include "commands/command_table.hpp"

namespace olvarn::commands {

[[nodiscard]] std::span<const CommandRow> quit_command_rows();

}  // namespace olvarn::commands
