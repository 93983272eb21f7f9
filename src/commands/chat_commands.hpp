// The chat commands: "send_chat" (the answer streams over its reply channel "onEvent"),
// "cancel_chat", "summarize_chat" (a task), "cancel_chat_memory" and "record_chat_lengths".
//
//   auto rows = commands::chat_command_rows();  // joined into the program's table
//
// Thread safety: the rows are constant; "summarize_chat" runs as a task on the runtime's workers,
// the others on the dispatching thread.
#pragma once

#include <span>

#include "commands/command_table.hpp"

namespace olvarn::commands {

[[nodiscard]] std::span<const CommandRow> chat_command_rows();

}  // namespace olvarn::commands
