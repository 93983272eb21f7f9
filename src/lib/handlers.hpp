// The handlers that `run` registers with the shell. Main thread only.
#pragma once

#include "shell/gtk/shell.hpp"

namespace olvarn::lib {

// Window events of every window (close requests, destruction, focus).
void on_window_event(shell::gtk::Window& window, shell::gtk::WindowEvent& event);
// Run events of the application (ready, exit requested, exit).
void on_run_event(shell::gtk::Shell& shell, shell::gtk::RunEvent& event);

}  // namespace olvarn::lib
