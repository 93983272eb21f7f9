/*
 * Collects the rows of the command groups into one table the first time it is needed, then passes
 * incoming calls to `dispatch` with that table.
 */
#include "commands/commands.hpp"

#include <vector>

#include "commands/app_commands.hpp"
#include "commands/auth_commands.hpp"
#include "commands/chat_commands.hpp"
#include "commands/library_commands.hpp"
#include "commands/listening_commands.hpp"
#include "commands/meeting_commands.hpp"
#include "commands/quit_commands.hpp"
#include "commands/updater_commands.hpp"
#include "commands/server_commands.hpp"
#include "commands/vyr_commands.hpp"
#include "commands/window_commands.hpp"

namespace olvarn::commands {

const CommandTable& program_commands() {
  // A local static is initialized once even if several threads arrive together, so building the
  // table needs no lock here.
  static const CommandTable table = [] {
    std::vector<CommandRow> rows;
    // The order of the groups has no effect, because the table sorts by name. A name used by two
    // groups trips the table's assertion in debug builds.
    for (auto rows_of : {app_command_rows, auth_command_rows, server_command_rows, quit_command_rows,
                          listening_command_rows, library_command_rows, window_command_rows,
                          vyr_command_rows, meeting_command_rows, chat_command_rows, updater_command_rows}) {
      const auto group = rows_of();
      rows.insert(rows.end(), group.begin(), group.end());
    }
    return CommandTable(std::move(rows));
  }();
  return table;
}

bool invoke_handler(shell::InvokeCall&& call) { return dispatch(program_commands(), std::move(call)); }

}  // namespace olvarn::commands
