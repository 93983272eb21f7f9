// Sign-in commands answered on the main thread: "cancel_desktop_sign_in" drops the pending
// browser sign-in attempt.
//
// Thread safety: the rows are constant; their bodies run on the shell's main thread.
#pragma once

#include <span>

#include "commands/command_table.hpp"

namespace olvarn::commands {

[[nodiscard]] std::span<const CommandRow> auth_command_rows();

}  // namespace olvarn::commands
