// "set_meeting" and "record_chat_exchange": saving the session's meeting record on and off, and
// chat exchanges recorded into it.
//
//   auto rows = commands::meeting_command_rows();  // joined into the program's table
//
// Thread safety: the rows are constant; their bodies run synchronously on the main thread.
#pragma once

#include <span>

#include "commands/command_table.hpp"

namespace olvarn::commands {

[[nodiscard]] std::span<const CommandRow> meeting_command_rows();

}  // namespace olvarn::commands
