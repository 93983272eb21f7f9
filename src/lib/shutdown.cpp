#include "lib/shutdown.hpp"

#include "chat/chat_tasks.hpp"
#include "meetings/meeting_queue.hpp"
#include "session/session_life.hpp"
#include "shell/gtk/shell.hpp"
#include "vyrs/vyr_tasks.hpp"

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

void stop_running_work(shell::AppHandle& app, listening::StopReason reason, runtime::Clock& clock) {
  // The window closing ends the overlay session as the return to the main window does; the
  // exit's own waits are the exit request's.
  const auto end = reason == listening::StopReason::window ? session::SessionEnd::mainMode : session::SessionEnd::quit;
  (void)session::end_session(app, end, clock);
}

void handle_exit_request(shell::AppHandle& app, int code, bool& prevent, session_quit::ExitControl& control,
                         runtime::Clock& clock) {
  chat::abort_chat_tasks(app);
  vyrs::stop_vyr_tasks(app);
  if (control.flags.exit_allowed.load()) return;
  if (!listening::is_listening_busy(app) && !meetings::has_unsaved_meetings(app)) return;
  if (code != shell::gtk::kRestartExitCode) prevent = true;
  // Ended here, on the main thread, while the shell surely exists; the waits hold the states.
  auto ending = session::end_session(app, session::SessionEnd::quit, clock);
  app.runtime().spawn_detached(graceful_shutdown(&app, std::move(ending), &control), "graceful-shutdown");
}

void handle_exit(shell::AppHandle& app, session_quit::ExitControl& control, runtime::Clock& clock) {
  control.gate.close();
  stop_running_work(app, listening::StopReason::exit, clock);
}

}  // namespace olvarn::lib
