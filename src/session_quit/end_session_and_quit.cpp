#include "session_quit/end_session_and_quit.hpp"

#include <chrono>

#include "logging/log.hpp"
#include "session/session_life.hpp"
#include "shell/gtk/shell.hpp"

namespace olvarn::session_quit {
namespace {

constexpr std::string_view kTarget = "vyr_lib::session_quit";

// Hiding goes through the main thread; a window that is gone by then stays gone.
void hide_window(shell::AppHandle& app, const std::string& label) {
  app.post([app = &app, label] {
    if (auto* window = app->window(label)) window->hide();
  });
}

}  // namespace

boost::asio::awaitable<tl::expected<void, std::string>> end_session_and_quit(shell::AppHandle& app,
                                                                            std::string window_label,
                                                                            ExitControl& control,
                                                                            runtime::Clock& clock) {
  // A quit under way has already ended the session it was asked from: a second call finds none.
  if (control.flags.quit_started.load()) co_return tl::expected<void, std::string>{};
  if (!session::overlay_session_on(app)) co_return tl::make_unexpected(std::string(kOnlyDuringSession));
  if (control.flags.quit_started.exchange(true)) co_return tl::expected<void, std::string>{};
  const auto started = clock.now();

  hide_window(app, window_label);
  auto ending = session::end_session(app, session::SessionEnd::endAndQuit, clock);
  co_await std::move(ending);

  const bool relaunch = control.flags.relaunch_requested.load();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
  OLVARN_INFO(kTarget, "session.quit status={} ms={}", relaunch ? "restarting" : "exiting", ms);
  control.flags.exit_allowed.store(true);
  control.gate.request_exit(app, relaunch ? shell::gtk::kRestartExitCode : 0);
  co_return tl::expected<void, std::string>{};
}

}  // namespace olvarn::session_quit
