// The commands of the library and teleprompter: the folder commands answered on the main thread ("library_folders",
// "library_reset_folder", "library_open_folder") and the nine whose file work runs on the
// blocking pool ("library_choose_folder", "library_list", "library_read", "library_write",
// "library_create", "library_rename", "library_delete", "library_save_image",
// "library_read_image"), and the teleprompter's "voice_follow_start" and "voice_follow_stop".
//
//   auto rows = commands::library_command_rows();  // joined into the program's table
//
// Thread safety: the rows are constant; see command_table.hpp for where bodies run.
#pragma once

#include <span>

#include "commands/command_table.hpp"

namespace olvarn::commands {

[[nodiscard]] std::span<const CommandRow> library_command_rows();

}  // namespace olvarn::commands
