#include "session_quit/end_session_and_quit.hpp"

#include "listening/session_stop.hpp"

#include <chrono>

#include "chat/chat_tasks.hpp"
#include "logging/log.hpp"
#include "meetings/meeting_queue.hpp"
#include "shell/gtk/shell.hpp"
#include "vyrs/vyr_tasks.hpp"
#include "window/window_states.hpp"

namespace olvarn::session_quit {
namespace {

constexpr std::string_view kTarget = "vyr_lib::session_quit";
constexpr std::chrono::seconds kMeetingsLimit{15};

bool in_meeting_overlay(shell::AppHandle& app) {
  auto controls = app.states().try_get<window::WindowControlsState>();
  if (!controls) return false;
  std::lock_guard lock(controls->mutex);
  return controls->meeting_overlay;
}

// Hiding goes through the main thread; a window that is gone by then stays gone.
void hide_window(shell::AppHandle& app, const std::string& label) {
  auto* desktop = dynamic_cast<shell::gtk::Shell*>(&app);
  if (!desktop) return;
  desktop->post([desktop, label] {
    if (auto* window = desktop->window(label)) window->hide();
  });
}

}  // namespace

boost::asio::awaitable<tl::expected<void, std::string>> end_session_and_quit(shell::AppHandle& app,
                                                                            std::string window_label,
                                                                            ExitControl& control,
                                                                            runtime::Clock& clock) {
  if (!in_meeting_overlay(app)) co_return tl::make_unexpected(std::string(kOnlyDuringSession));
  if (control.flags.quit_started.exchange(true)) co_return tl::expected<void, std::string>{};
  const auto started = clock.now();

  hide_window(app, window_label);
  // The states are held here: the waits below may outlast the shell.
  auto listening_state = app.states().try_get<listening::ListeningState>();
  auto meetings_state = app.states().try_get<meetings::MeetingsState>();
  runtime::Runtime& rt = app.runtime();

  if (listening_state) listening::end_listening_session(listening_state, rt, listening::StopReason::user, &app);
  chat::abort_chat_tasks(app);
  vyrs::stop_vyr_tasks(app);
  if (meetings_state) meetings::end_current_meeting(*meetings_state, clock);

  if (listening_state) {
    auto stopped = listening::stop_listening_with_timeout(listening_state, rt, clock);
    co_await std::move(stopped);
  }
  if (meetings_state) {
    auto flushed = meetings::wait_meetings_flushed(meetings_state, clock, kMeetingsLimit);
    (void)co_await std::move(flushed);
  }

  const bool relaunch = control.flags.relaunch_requested.load();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
  OLVARN_INFO(kTarget, "session.quit status={} ms={}", relaunch ? "restarting" : "exiting", ms);
  control.flags.exit_allowed.store(true);
  control.gate.request_exit(app, relaunch ? shell::gtk::kRestartExitCode : 0);
  co_return tl::expected<void, std::string>{};
}

}  // namespace olvarn::session_quit
