#include "lib/shutdown.hpp"

#include <chrono>
#include <future>
#include <memory>

#include "chat/chat_state.hpp"
#include "desktop_auth/auth_state.hpp"
#include "desktop_auth/sign_out.hpp"
#include "lib/app.hpp"
#include "logging/log.hpp"
#include "listening/session_stop.hpp"
#include "meetings/meeting_queue.hpp"
#include "meetings/meetings_state.hpp"
#include "runtime/timeout.hpp"
#include "session/session_life.hpp"
#include "shell/gtk/shell.hpp"

namespace olvarn::lib {
namespace {

constexpr auto kSignOutAtLoopEndLimit = std::chrono::seconds(5);

// The sign-in's state when a sign-out is under way that the exit has not yet signed out for;
// from then on the exit owns it.
std::shared_ptr<desktop_auth::DesktopAuthState> take_sign_out_under_way(shell::AppHandle& app) {
  auto auth = app.states().try_get<desktop_auth::DesktopAuthState>();
  if (!auth || auth->sign_outs_under_way.load() == 0 || auth->signed_out_at_exit.exchange(true)) return nullptr;
  return auth;
}

bool sign_out_under_way(shell::AppHandle& app) {
  auto auth = app.states().try_get<desktop_auth::DesktopAuthState>();
  return auth && auth->sign_outs_under_way.load() != 0 && !auth->signed_out_at_exit.load();
}

// The user asked to sign out and the program ends before the server answered: the sign-out
// happens here, locally, as the user asked.
boost::asio::awaitable<void> sign_out_at_exit(shell::AppHandle* app, std::shared_ptr<desktop_auth::DesktopAuthState> auth,
                                              runtime::Clock* clock) {
  auto signing_out = desktop_auth::local_sign_out(*app, *auth, *clock);
  auto done = co_await std::move(signing_out);
  if (done) {
    OLVARN_INFO(kLogTarget, "exit.sign_out status=done");
  } else {
    OLVARN_WARN(kLogTarget, "exit.sign_out status=failed error={}", done.error());
  }
}

// Waits for the session's end and a sign-out the exit overtook, then lets the exit pass and asks
// for it with code 0, or for the restart when the program was started again meanwhile.
boost::asio::awaitable<void> graceful_shutdown(shell::AppHandle* app, boost::asio::awaitable<void> ending,
                                               session_quit::ExitControl* control, runtime::Clock* clock) {
  co_await std::move(ending);
  if (auto auth = take_sign_out_under_way(*app)) {
    auto signing_out = sign_out_at_exit(app, std::move(auth), clock);
    co_await std::move(signing_out);
  }
  control->flags.exit_allowed.store(true);
  const bool relaunch = control->flags.relaunch_requested.load();
  control->gate.request_exit(*app, relaunch ? shell::gtk::kRestartExitCode : 0);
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
  if (!listening::is_listening_busy(app) && !meetings::has_unsaved_meetings(app) && !sign_out_under_way(app)) {
    // Nothing to wait for; a launch that came during the exit restarts the program instead.
    if (code == 0 && control.flags.relaunch_requested.load()) {
      prevent = true;
      control.gate.request_exit(app, shell::gtk::kRestartExitCode);
    }
    return;
  }
  control.flags.exit_under_way.store(true);
  if (code != shell::gtk::kRestartExitCode) prevent = true;
  app.runtime().spawn_detached(graceful_shutdown(&app, std::move(ending), &control, &clock), "graceful-shutdown");
}

void handle_exit(shell::AppHandle& app, session_quit::ExitControl& control, runtime::Clock& clock) {
  control.gate.close();
  (void)session::end_session(app, session::SessionEnd::exit, clock);
  // An exit that did not wait (a second signal) still signs out for a sign-out it overtook; the
  // loop has ended, so this thread waits for it, within a bound.
  if (auto auth = take_sign_out_under_way(app)) {
    auto finished = std::make_shared<std::promise<void>>();
    auto done = finished->get_future();
    auto task = [](shell::AppHandle* a, std::shared_ptr<desktop_auth::DesktopAuthState> state, runtime::Clock* c,
                   std::shared_ptr<std::promise<void>> signal) -> boost::asio::awaitable<void> {
      struct Told {
        std::shared_ptr<std::promise<void>> signal;
        ~Told() { signal->set_value(); }
      } told{std::move(signal)};
      auto signing_out = sign_out_at_exit(a, std::move(state), c);
      co_await std::move(signing_out);
    };
    app.runtime().spawn_detached(task(&app, std::move(auth), &clock, std::move(finished)), "sign-out-at-exit");
    if (done.wait_for(kSignOutAtLoopEndLimit) != std::future_status::ready) {
      OLVARN_WARN(kLogTarget, "exit.sign_out status=timed_out limit_s={}", kSignOutAtLoopEndLimit.count());
    }
  }
}

}  // namespace olvarn::lib
