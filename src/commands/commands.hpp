// The program's command handler, installed once into the desktop shell at start-up, and the
// command table it runs (command_table.hpp).
//
//   builder.invoke_handler(commands::invoke_handler);
//
// Every call of the main window whose name is not one of the shell's own comes here. The handler
// keeps no state between calls: it looks the name up in the program's command table and runs the
// row (see command_table.hpp); an unknown name is declined and the shell answers
// "Command {name} not found".
//
// Thread safety: called by the shell on its main thread, one call at a time. Asynchronous
// commands continue on the task executor's worker threads.
#pragma once

#include "commands/command_table.hpp"
#include "shell/ipc.hpp"

namespace olvarn::commands {

// The program's commands: every command whose body exists. Built on first use; never changes.
[[nodiscard]] const CommandTable& program_commands();

// Runs `call` through the program's table. False when the name is not a program command (the
// call is left unanswered for the shell); true when a command took it.
bool invoke_handler(shell::InvokeCall&& call);

}  // namespace olvarn::commands
