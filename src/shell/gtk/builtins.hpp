// The shell's own commands ("plugin:event|listen", "plugin:app|version", "plugin:window|close" ...).
// Main thread only. The access check has already passed when these run.
#pragma once

#include "shell/gtk/shell.hpp"

namespace olvarn::shell::gtk {

// Runs a built-in command; false when the shell has no command of that name.
bool dispatch_builtin(Shell& shell, Window& window, InvokeCall&& call);

}  // namespace olvarn::shell::gtk
