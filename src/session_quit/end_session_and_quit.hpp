// End session and quit: the overlay's one-step end of a meeting session and of the program.
//
//   auto done = co_await session_quit::end_session_and_quit(app, "main", exit_control(), clock);
//   if (!done) reply.reject(done.error());       // "End and quit works only during a session."
//
// Accepted only while the window is in meeting-overlay mode, and at most once per process: the
// calling window is hidden, listening, chat and cards stop, the open meeting record is queued for
// its final upload, then the call waits at most 12 s for the listening wind-down and at most 15 s
// for the meeting records, logs "session.quit status=exiting|restarting ms=…" and asks the shell
// to exit with code 0, or to restart when the program was started again meanwhile.
//
// Thread safety: a task on the runtime; any number of calls may overlap (the first one runs the
// sequence). The clock must outlive the call.
#pragma once

#include "runtime/clock.hpp"

#include <tl/expected.hpp>

#include <string>

#include "session_quit/exit_control.hpp"

namespace olvarn::shell {
class AppHandle;
}

namespace olvarn::session_quit {

inline constexpr std::string_view kOnlyDuringSession = "End and quit works only during a session.";

// Nothing when accepted (the program then ends), or kOnlyDuringSession. `window_label` is the
// calling window, which is hidden.
boost::asio::awaitable<tl::expected<void, std::string>> end_session_and_quit(shell::AppHandle& app,
                                                                            std::string window_label,
                                                                            ExitControl& control,
                                                                            runtime::Clock& clock);

}  // namespace olvarn::session_quit
