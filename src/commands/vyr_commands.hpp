// The card commands: the cards and status of the session, the Answer button, dismissal, the
// detection mode and the session's agent, usage limits and render samples.
//
//   auto rows = commands::vyr_command_rows();  // joined into the program's table
//
// Thread safety: the rows are constant; asynchronous bodies run as tasks on the runtime.
#pragma once

#include <span>

#include "commands/command_table.hpp"

namespace olvarn::commands {

[[nodiscard]] std::span<const CommandRow> vyr_command_rows();

}  // namespace olvarn::commands
