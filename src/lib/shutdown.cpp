#include "lib/shutdown.hpp"

#include "listening/session_stop.hpp"
#include "meetings/meeting_queue.hpp"
#include "session/session_life.hpp"
#include "shell/gtk/shell.hpp"

namespace olvarn::lib {
namespace {

// Waits for the session's end, then lets the exit pass and asks for it with code 0.
boost::asio::awaitable<void> graceful_shutdown(shell::AppHandle* app, boost::asio::awaitable<void> ending,
                                               session_quit::ExitControl* control) {
  co_await std::move(ending);
  control->flags.exit_allowed.store(true);
  control->gate.request_exit(*app, 0);
}

}  // namespace

void handle_window_close(shell::AppHandle& app, runtime::Clock& clock) {
  // The exit request that follows the last window waits for what this end hands over.
  (void)session::end_session(app, session::SessionEnd::windowClose, clock);
}

void handle_exit_request(shell::AppHandle& app, int code, bool& prevent, session_quit::ExitControl& control,
                         runtime::Clock& clock) {
  // Ended here, on the main thread, while the shell surely exists; the waits hold the states.
  auto ending = session::end_session(app, session::SessionEnd::exit, clock);
  if (control.flags.exit_allowed.load()) return;
  if (!listening::is_listening_busy(app) && !meetings::has_unsaved_meetings(app)) return;
  if (code != shell::gtk::kRestartExitCode) prevent = true;
  app.runtime().spawn_detached(graceful_shutdown(&app, std::move(ending), &control), "graceful-shutdown");
}

void handle_exit(shell::AppHandle& app, session_quit::ExitControl& control, runtime::Clock& clock) {
  control.gate.close();
  (void)session::end_session(app, session::SessionEnd::exit, clock);
}

}  // namespace olvarn::lib
