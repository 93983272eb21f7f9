#include "lib/handlers.hpp"

#include "lib/shutdown.hpp"

#include "lib/app.hpp"
#include "logging/log.hpp"
#include "session_quit/close_question.hpp"
#include "session_quit/exit_control.hpp"
#include "shell/gtk/deep_link.hpp"
#include "shell/gtk/window_ops.hpp"
#include "desktop/capture_exclusion.hpp"
#include "desktop/window_controls.hpp"

namespace olvarn::lib {
namespace {
constexpr std::string_view kRecoveryTarget = "vyr_lib::window_recovery";
}

// A closing window ends the session at once; the end runs again, without effect, when its
// destruction follows. Three things hold a close the user asked for back: text the page has not
// written yet (the page is asked first), a chat answer being written into a meeting (the page
// hands the stopped answer in), and meeting records still unsent (the close waits the exit's bound
// for them, then asks). A launch of the program during an exit restarts it after the exit.
void on_window_event(shell::gtk::Window& window, shell::gtk::WindowEvent& event) {
  switch (event.kind) {
    case shell::gtk::WindowEventKind::CloseRequested:
      // Text the page has not written yet comes first: the page is asked, and the session goes on
      // until it agrees.
      // Keys the web view still holds for a page that is behind the typing go to the page before
      // the question is answered (see send_input_mark).
      if (event.prevent_close &&
          session_quit::hold_close(window.shell(), session_quit::close_question(), window.label(), runtime::system_clock(),
                                   [&window] { return shell::gtk::window_ops::send_input_mark(window).has_value(); })) {
        *event.prevent_close = true;
        return;
      }
      if (auto hold = handle_window_close(window.shell(), runtime::system_clock()); hold && event.prevent_close) {
        *event.prevent_close = true;
        close_soon(window.shell(), window.label(), std::move(*hold), runtime::system_clock());
        return;
      }
      // The records the session's end handed over: the close waits for them, and asks when they
      // are still unsent after the exit's bound.
      if (event.prevent_close && session_quit::hold_close_for_meetings(window.shell(), session_quit::close_question(),
                                                                        window.label(), runtime::system_clock())) {
        session_quit::exit_control().flags.exit_under_way.store(true);
        *event.prevent_close = true;
      }
      return;
    case shell::gtk::WindowEventKind::Destroyed:
      (void)handle_window_close(window.shell(), runtime::system_clock());
      return;
    case shell::gtk::WindowEventKind::Focused:
      if (auto through = desktop::apply_click_through(window.shell(), window); !through) {
        OLVARN_WARN(kLogTarget, "Click-through mode unavailable: {}", through.error());
      }
      return;
  }
}

void on_run_event(shell::gtk::Shell& shell, shell::gtk::RunEvent& event) {
  auto& control = session_quit::exit_control();
  switch (event.kind) {
    case shell::gtk::RunEventKind::ExitRequested: {
      bool prevent = false;
      handle_exit_request(shell, event.code, prevent, control, runtime::system_clock());
      if (prevent && event.prevent_exit) *event.prevent_exit = true;
      return;
    }
    case shell::gtk::RunEventKind::Exit:
      handle_exit(shell, control, runtime::system_clock());
      return;
    case shell::gtk::RunEventKind::Ready:
      return;
  }
}

void on_second_launch(shell::gtk::Shell& shell, const std::vector<std::string>& args, const std::string&) {
  auto* links = shell.plugin<shell::gtk::DeepLinkPlugin>();
  auto& flags = session_quit::exit_control().flags;
  if (flags.quit_started.load() || flags.exit_under_way.load()) {
    // The program restarts once the exit is over, with the link this launch carries; the page
    // that is ending never sees it.
    if (links) shell.set_restart_args(links->restart_args(args));
    flags.relaunch_requested.store(true);
    OLVARN_INFO(kRecoveryTarget, "window.second_launch status=relaunch link={}",
                links && links->launch_link(args) ? "yes" : "no");
    return;
  }
  if (links) links->offer_second_launch(args);
  if (auto* main = shell.window("main")) {
    if (desktop::show_overlay(shell, *main)) {
      OLVARN_INFO(kRecoveryTarget, "window.second_launch status=shown");
    } else {
      OLVARN_WARN(kRecoveryTarget, "window.second_launch status=failed");
    }
  }
}

}  // namespace olvarn::lib
