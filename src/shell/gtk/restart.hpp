// Starting the program again, with the same arguments, once the process has exited.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/restart_handover.hpp"

namespace olvarn::shell::gtk {

// At process exit, after main has returned and its clean-up has run, replaces the process with a
// new copy of the program started with `args` (argv[0] first; empty: "/proc/self/exe" alone).
// A later call replaces the arguments; the exit hook is registered once.
void restart_at_exit(const std::vector<std::string>& args);

// Replaces the process with `program` (argv null-terminated). When a previous program lies beside
// it, the new one starts as a child instead and has `started_limit_ms` to report that it runs
// (`report_started`); one that ends first is replaced by the previous program, which is started
// with kRolledBackVariable set. Returns only when this process is to end: true when the new
// program runs on, false when nothing could be started (errno says why).
bool start_again(const std::string& program, char* const* argv, int started_limit_ms);

// In a program started by `start_again`: tells the process that started it that this one runs.
// Does nothing otherwise.
void report_started();

}  // namespace olvarn::shell::gtk
