// Starting the program again, with the same arguments, once the process has exited.
#pragma once

#include <string>
#include <vector>

namespace olvarn::shell::gtk {

// At process exit, after main has returned and its clean-up has run, replaces the process with a
// new copy of the program started with `args` (argv[0] first; empty: "/proc/self/exe" alone).
// A later call replaces the arguments; the exit hook is registered once.
void restart_at_exit(const std::vector<std::string>& args);

}  // namespace olvarn::shell::gtk
