// The orderly end of the program: what a closing window and the end of the event loop end, and
// the graceful shutdown that an exit request starts while work is still pending.
//
//   handle_window_close(app, clock);                                 // the window closes
//   handle_exit_request(app, code, prevent, exit_control(), clock);  // the shell asks to exit
//
// Each ends the session through `session::end_session`, the one owner of that end: a closing
// window with `windowClose`, an exit request and the end of the event loop with `exit`. An exit
// request is held back while listening is busy or meeting records are unsent; the graceful
// shutdown then awaits that end's waits (a stop still winding down at most 12 s, then every record
// within 5 s, waited for at most 6 s), sets `exit_allowed` and asks the shell to exit with code 0,
// which now passes, or to restart when the program was started again meanwhile
// (`relaunch_requested`). A request carrying the shell's restart exit code is never held back,
// though a graceful shutdown still starts alongside it. Once `exit_allowed` is set, every request
// passes.
//
// A sign-out under way (its request not yet answered) holds the exit back too: the graceful
// shutdown signs out locally in its place once the session's waits are over, as the user asked,
// and the sign-out's own end then undoes nothing. At the end of the loop (an exit that did not
// wait), that local sign-out is waited for at most 5 s.
//
// A close the user asks for while a chat answer is being written into a meeting record is the one
// thing held back: until the page has handed the stopped answer in, or two seconds at most.
//
// Thread safety: the handlers run on the main thread and never block; the graceful shutdown is a
// task on the runtime. The clock must outlive the tasks started with it.
#pragma once

#include "runtime/clock.hpp"

#include <memory>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/watch.hpp"
#include "session_quit/exit_control.hpp"
#include "shell/ipc.hpp"

namespace olvarn::shell::gtk {
class Shell;
}

namespace olvarn::lib {

// What a held-back close waits for: the page handing in the chat exchange it stopped.
using CloseHold = runtime::WatchReader<std::uint64_t>;

// A window closes or is destroyed: the session ends at once and nothing waits. When a chat answer
// was being written while a meeting record was open, the page records it as stopped when it hears
// of the session's end; the returned hold lets a close the user asked for wait for that through
// `close_soon`. Missing states are skipped.
[[nodiscard]] std::optional<CloseHold> handle_window_close(shell::AppHandle& app, runtime::Clock& clock);

// The longest a close waits for the page to hand a stopped chat answer in.
inline constexpr std::chrono::seconds kCloseWaitForChat{2};

// Closes the window `label` through the main thread once `hold` has moved on, or after
// kCloseWaitForChat; nothing when the window is gone by then.
void close_soon(shell::gtk::Shell& shell, std::string label, CloseHold hold, runtime::Clock& clock);

// The shell's exit request with `code`: ends the session for the exit, sets `prevent` when the
// exit must wait, and starts the graceful shutdown whenever work is pending.
void handle_exit_request(shell::AppHandle& app, int code, bool& prevent, session_quit::ExitControl& control,
                         runtime::Clock& clock);

// The event loop has ended: closes the exit gate and ends what is left for the exit.
void handle_exit(shell::AppHandle& app, session_quit::ExitControl& control, runtime::Clock& clock);

}  // namespace olvarn::lib
