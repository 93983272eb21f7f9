// The orderly end of the program: what a closing window and the end of the event loop stop, and
// the graceful shutdown that an exit request starts while work is still pending.
//
//   stop_running_work(app, listening::StopReason::window, clock);   // the window closes
//   handle_exit_request(app, code, prevent, exit_control(), clock); // the shell asks to exit
//
// An exit request is held back while listening is busy or meeting records are unsent; the graceful
// shutdown then ends the session (`session::end_session` with quit: the channels get 3 s, a stop
// still winding down at most 12 s, the meetings' flush 5 s, waited for at most 6 s), sets
// `exit_allowed` and asks the shell to exit with code 0, which now passes. A request carrying the shell's restart exit code is never held back,
// though a graceful shutdown still starts alongside it. Once `exit_allowed` is set, every request
// passes.
//
// Thread safety: `stop_running_work`, `handle_exit_request` and `handle_exit` run on the main
// thread and never block; the graceful shutdown is a task on the runtime. The clock must outlive
// the tasks started with it.
#pragma once

#include "listening/session_stop.hpp"

#include <memory>

#include "session_quit/exit_control.hpp"
#include "shell/ipc.hpp"

namespace olvarn::lib {

// Ends the session as `session::end_session` does: with `window` as the return to the main window
// does, otherwise as the exit does, without its waits. Returns at once; missing states are skipped.
void stop_running_work(shell::AppHandle& app, listening::StopReason reason, runtime::Clock& clock);

// The shell's exit request with `code`: sets `prevent` when the exit must wait, and starts the
// graceful shutdown whenever work is pending.
void handle_exit_request(shell::AppHandle& app, int code, bool& prevent, session_quit::ExitControl& control,
                         runtime::Clock& clock);

// The event loop has ended: closes the exit gate and stops everything with `exit`.
void handle_exit(shell::AppHandle& app, session_quit::ExitControl& control, runtime::Clock& clock);

}  // namespace olvarn::lib
