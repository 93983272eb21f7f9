// The four update commands: "get_update_status", "check_for_update", "download_update" and
// "install_update". Each answers with the update status record, or with one error sentence.
//
//   auto rows = commands::updater_command_rows();  // joined into the program's table
//
// Thread safety: the rows are constant; `check_for_update` runs as a task on the runtime's workers.
#pragma once

#include <span>

#include "commands/command_table.hpp"

namespace olvarn::commands {

[[nodiscard]] std::span<const CommandRow> updater_command_rows();

}  // namespace olvarn::commands
