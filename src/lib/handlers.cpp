#include "lib/handlers.hpp"

#include "lib/app.hpp"
#include "logging/log.hpp"
#include "shell/gtk/deep_link.hpp"

namespace olvarn::lib {
namespace {
constexpr std::string_view kRecoveryTarget = "vyr_lib::window_recovery";
}

// Nothing runs yet that a closing window must stop: the window closes and the program exits.
void on_window_event(shell::gtk::Window&, shell::gtk::WindowEvent&) {}

void on_run_event(shell::gtk::Shell&, shell::gtk::RunEvent&) {}

void on_second_launch(shell::gtk::Shell& shell, const std::vector<std::string>& args, const std::string&) {
  if (auto* links = shell.plugin<shell::gtk::DeepLinkPlugin>()) links->offer_second_launch(args);
  if (exit_flags().quit_started.load()) {
    exit_flags().relaunch_requested.store(true);
    OLVARN_INFO(kRecoveryTarget, "window.second_launch status=relaunch");
    return;
  }
  if (auto* main = shell.window("main")) {
    main->present();
    OLVARN_INFO(kRecoveryTarget, "window.second_launch status=shown");
  }
}

}  // namespace olvarn::lib
