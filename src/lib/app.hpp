// Program entry: assembles the desktop application and runs it.
//
//   int main(int argc, char** argv) { return olvarn::lib::run(argc, argv); }
//
// `run` adds the shell plugins (single instance, log, deep links, URL opener, updates), registers the six
// managed states that exist before any window, the window-event handler, the command handler and
// the setup hook, builds the application context on a thread with an 8 MiB stack, builds the
// application and hands the main thread to the shell's event loop.
//
// Threads: main thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace olvarn::shell::gtk {
class Shell;
}
namespace olvarn::commands {
class CommandTable;
}

namespace olvarn::lib {

// The log target of the program's own modules; everything below it is logged from Info up.
inline constexpr std::string_view kLogTarget = "vyr_lib";
// The update plugin's own log target, which is never written.
inline constexpr std::string_view kUpdaterLogTarget = "shell::updater";

// Runs the program; returns the process's exit code.
int run(int argc, char** argv);
// The same with a command table of the caller's in place of the program's (test hosts).
int run(int argc, char** argv, const commands::CommandTable* commands);
// The same against a server origin other than the build's (test hosts with a stand-in server).
int run(int argc, char** argv, const commands::CommandTable* commands, std::optional<std::string> server_origin);

// The log settings of the program: standard error and "vyr.log" in `log_dir`, Warn by default,
// Info for the program's modules, nothing from the update plugin, 5,242,880 bytes at most.
[[nodiscard]] log::Settings log_settings(const std::string& log_dir);

// Called on the main thread when the program is started again while it runs.
void on_second_launch(shell::gtk::Shell& shell, const std::vector<std::string>& args, const std::string& working_folder);

}  // namespace olvarn::lib
