#include "lib/shutdown.hpp"

#include "chat/chat_tasks.hpp"
#include "meetings/meeting_queue.hpp"
#include "shell/gtk/shell.hpp"
#include "voice_follow/end_voice_follow.hpp"
#include "vyrs/vyr_tasks.hpp"

namespace olvarn::lib {
namespace {

boost::asio::awaitable<void> shutdown_task(shell::AppHandle* app, runtime::Runtime* rt,
                                    std::shared_ptr<listening::ListeningState> listening_state,
                                    std::shared_ptr<meetings::MeetingsState> meetings_state,
                                    session_quit::ExitControl* control, runtime::Clock* clock) {
  auto shutdown =
      graceful_shutdown(*app, *rt, std::move(listening_state), std::move(meetings_state), *control, *clock);
  co_await std::move(shutdown);
}

}  // namespace

void stop_running_work(shell::AppHandle& app, listening::StopReason reason, runtime::Clock& clock) {
  (void)clock;
  listening::end_listening_session(app, reason);
  voice_follow::end_voice_follow(app);
  chat::abort_chat_tasks(app);
  vyrs::stop_vyr_tasks(app);
}

void handle_exit_request(shell::AppHandle& app, int code, bool& prevent, session_quit::ExitControl& control,
                         runtime::Clock& clock) {
  chat::abort_chat_tasks(app);
  vyrs::stop_vyr_tasks(app);
  if (control.flags.exit_allowed.load()) return;
  if (!listening::is_listening_busy(app) && !meetings::has_unsaved_meetings(app)) return;
  if (code != shell::gtk::kRestartExitCode) prevent = true;
  // The states are taken here, on the main thread, while the shell surely exists.
  auto listening_state = app.states().try_get<listening::ListeningState>();
  auto meetings_state = app.states().try_get<meetings::MeetingsState>();
  runtime::Runtime& rt = app.runtime();
  rt.spawn_detached(shutdown_task(&app, &rt, std::move(listening_state), std::move(meetings_state), &control, &clock),
                    "graceful-shutdown");
}

void handle_exit(shell::AppHandle& app, session_quit::ExitControl& control, runtime::Clock& clock) {
  control.gate.close();
  stop_running_work(app, listening::StopReason::exit, clock);
}

boost::asio::awaitable<void> graceful_shutdown(shell::AppHandle& app, runtime::Runtime& rt,
                                               std::shared_ptr<listening::ListeningState> listening_state,
                                               std::shared_ptr<meetings::MeetingsState> meetings_state,
                                               session_quit::ExitControl& control, runtime::Clock& clock) {
  if (listening_state) {
    auto stopped = listening::stop_listening_with_timeout(std::move(listening_state), rt, clock);
    co_await std::move(stopped);
  }
  if (meetings_state) {
    auto flushed = meetings::finish_meetings(std::move(meetings_state), clock);
    co_await std::move(flushed);
  }
  control.flags.exit_allowed.store(true);
  control.gate.request_exit(app, 0);
}

}  // namespace olvarn::lib
