#include "lib/update_setup.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>

#include "app_config/app_context.hpp"
#include "listening/session_stop.hpp"
#include "meetings/meeting_queue.hpp"
#include "runtime/clock.hpp"
#include "session/session_life.hpp"
#include "session_quit/close_question.hpp"
#include "session_quit/exit_control.hpp"
#include "desktop/window_controls.hpp"
#include "logging/log.hpp"
#include "shell/gtk/restart.hpp"

namespace olvarn::lib {
namespace {

// The program file this process was started from, resolved now, before an update replaces it.
std::filesystem::path installed_program() {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

// An update installs once the meeting the session just ended is saved: listening winds down
// within its bound, then the records are waited for as a close waits for them, the user asked
// once the exit's bound has passed. `anyway` tells whether the user chose to install without them.
boost::asio::awaitable<void> wait_before_install(shell::AppHandle* app, std::shared_ptr<std::atomic<bool>> anyway,
                                                runtime::Clock* clock_in) {
  runtime::Clock& clock = clock_in ? *clock_in : runtime::system_clock();
  if (auto listening = app->states().try_get<listening::ListeningState>()) {
    auto stopped = listening::stop_listening_with_timeout(std::move(listening), app->runtime(), clock);
    co_await std::move(stopped);
  }
  auto meetings_state = app->states().try_get<meetings::MeetingsState>();
  if (!meetings_state) co_return;
  auto settling = session_quit::settle_meetings(*app, session_quit::close_question(), std::move(meetings_state), clock,
                                                session_quit::MeetingWaitFor::install, std::nullopt);
  anyway->store(co_await std::move(settling));
}

}  // namespace

tl::expected<void, std::string> UpdatePlugin::initialize(shell::gtk::Shell& shell) {
  const auto& settings = shell.context().plugin_settings;
  if (!settings.is_object() || !settings.contains("updater")) return {};
  const auto& updater = settings.at("updater");
  if (!updater.is_object()) return {};
  if (updater.contains("pubkey") && updater.at("pubkey").is_string()) pubkey = updater.at("pubkey").get<std::string>();
  if (updater.contains("requireSignedVersion") && updater.at("requireSignedVersion").is_boolean()) {
    require_signed_version = updater.at("requireSignedVersion").get<bool>();
  }
  return {};
}

void manage_update_state(shell::gtk::Shell& shell, const std::string& origin) {
  const auto& context = shell.context();
  auto services = std::make_shared<updater::UpdateServices>();
  if (auto* plugin = shell.plugin<UpdatePlugin>()) {
    services->component.pubkey = plugin->pubkey;
    services->component.require_signed_version = plugin->require_signed_version;
  }
  if (const char* ca = std::getenv("OLVARN_EXTRA_CA_FILE"); ca && *ca) services->component.extra_ca_file = ca;
  services->component.program = installed_program();
  const updater::UpdateBuild build{services->component.pubkey, services->component.program};
  auto state = std::make_shared<updater::UpdateState>(updater::decide_updates(context.identifier, origin, build),
                                                      context.version, std::string(app_config::build_commit()));
  // This program runs: the one an update replaced is no longer needed, and the restart that
  // started this one hears so. A program put back because its update did not start says why.
  shell::gtk::report_started();
  if (!services->component.program.empty()) {
    std::error_code ignored;
    std::filesystem::remove(services->component.program.string() + std::string(shell::kPreviousSuffix), ignored);
  }
  if (std::getenv(std::string(shell::kRolledBackVariable).c_str()) != nullptr) {
    ::unsetenv(std::string(shell::kRolledBackVariable).c_str());
    OLVARN_WARN("vyr_lib::updater", "update.install status=rolled-back");
    std::lock_guard lock(state->status_mutex);
    state->status.message = std::string(updater::kRolledBackSentence);
    state->status.retry = false;
  }
  services->is_overlay = [](shell::AppHandle& app) { return desktop::is_main_window_overlay(app); };
  services->listening_busy = [](shell::AppHandle& app) { return listening::is_listening_busy(app); };
  auto anyway = std::make_shared<std::atomic<bool>>(false);
  services->meetings_pending = [anyway](shell::AppHandle& app) {
    return !anyway->load() && meetings::has_unsaved_meetings(app);
  };
  services->end_session = [anyway, self = services.get()](shell::AppHandle& app) {
    anyway->store(false);
    runtime::Clock& clock = self->clock ? *self->clock : runtime::system_clock();
    // The session ends now, without the exit's waits, which would give its records 5 s; a record
    // still open is handed over as a quit hands it over.
    (void)session::end_session(app, session::SessionEnd::updateInstall, clock);
    meetings::end_current_meeting(app, clock);
    return wait_before_install(&app, anyway, &clock);
  };
  services->restart = [](shell::AppHandle& app) {
    auto& control = session_quit::exit_control();
    control.flags.exit_allowed.store(true);
    control.gate.request_exit(app, shell::gtk::kRestartExitCode);
  };
  state->services = std::move(services);
  shell.states().manage(std::move(state));
}

}  // namespace olvarn::lib
