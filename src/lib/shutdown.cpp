#include "lib/shutdown.hpp"

#include "chat/chat_state.hpp"
#include "listening/session_stop.hpp"
#include "meetings/meeting_queue.hpp"
#include "meetings/meetings_state.hpp"
#include "runtime/timeout.hpp"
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

std::optional<CloseHold> handle_window_close(shell::AppHandle& app, runtime::Clock& clock) {
  std::optional<CloseHold> hold;
  auto chat_state = app.states().try_get<chat::ChatState>();
  auto meetings_state = app.states().try_get<meetings::MeetingsState>();
  if (chat_state && meetings_state) {
    bool answering = false;
    {
      std::lock_guard lock(chat_state->chat_mutex);
      answering = chat_state->chat_run.has_value();
    }
    bool recording = false;
    {
      std::lock_guard lock(meetings_state->mutex);
      recording = meetings_state->current != nullptr;
    }
    if (answering && recording) hold = meetings_state->exchanges_handed_in.reader();
  }
  // The exit request that follows the last window waits for what this end hands over.
  (void)session::end_session(app, session::SessionEnd::windowClose, clock);
  return hold;
}

void close_soon(shell::gtk::Shell& shell, std::string label, CloseHold hold, runtime::Clock& clock) {
  auto later = [](shell::gtk::Shell* desktop, std::string name, CloseHold handed,
                  runtime::Clock* timer) -> boost::asio::awaitable<void> {
    // Handed in, timed out or closed: the window goes either way.
    (void)co_await runtime::with_timeout(*timer, kCloseWaitForChat, handed.changed_quietly());
    desktop->post([desktop, name] {
      if (auto* window = desktop->window(name)) window->close();
    });
  };
  shell.runtime().spawn_detached(later(&shell, std::move(label), std::move(hold), &clock), "close-soon");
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
