#include "lib/setup.hpp"

#include <chrono>
#include <cstdlib>

#include "app_config/app_context.hpp"
#include "chat/chat_state.hpp"
#include "asr/http_server_link.hpp"
#include "audio/capture.hpp"
#include "desktop_auth/auth_state.hpp"
#include "desktop_auth/server_session.hpp"
#include "desktop_auth/saved_session.hpp"
#include "device/device_id.hpp"
#include "listening/listening_state.hpp"
#include "platform/pulse/pulse_capture.hpp"
#include "desktop_auth/sign_in.hpp"
#include "http/http.hpp"
#include "lib/app.hpp"
#include "lib/origin.hpp"
#include "library/library_state.hpp"
#include "logging/log.hpp"
#include "meetings/meetings_state.hpp"
#include "platform/credentials/secret_service_store.hpp"
#include "runtime/runtime.hpp"
#include "server_api/api_state.hpp"
#include "session/session_life.hpp"
#include "settings/settings.hpp"
#include "shell/gtk/deep_link.hpp"
#include "shell/gtk/folder_picker.hpp"
#include "lib/update_setup.hpp"
#include "voice_follow/voice_follow_state.hpp"
#include "vyrs/vyrs_state.hpp"
#include "desktop/window_controls.hpp"
#include "window/focus_behavior_state.hpp"

namespace olvarn::lib {
namespace {

using namespace std::chrono_literals;

struct ClientSpec {
  std::optional<std::chrono::milliseconds> connect;
  std::optional<std::chrono::milliseconds> read;
  std::optional<std::chrono::milliseconds> total;
  const char* failure;
};

// Every client follows no redirects and closes idle pooled connections after 90 s.
tl::expected<http::Client, std::string> make_client(const ClientSpec& spec) {
  http::ClientOptions options;
  options.connect_limit = spec.connect;
  options.read_limit = spec.read;
  options.total_limit = spec.total;
  options.idle_close = 90s;
  // Test servers and private deployments may sign with a CA of their own.
  if (const char* ca = std::getenv("OLVARN_EXTRA_CA_FILE"); ca && *ca) options.extra_ca_file = ca;
  auto client = http::Client::create(options);
  if (!client) return tl::make_unexpected(std::string(spec.failure));
  return client;
}

// The listening session's capture devices and its server link (tokens and settle notices) on the
// sign-in client, with the saved session token read afresh for every request.
// Makes this program the desktop's handler of its links, off the main thread; the outcome is
// logged, and a failure leaves the links to whatever the desktop already knows.
boost::asio::awaitable<void> register_link_handler(runtime::Runtime* rt, platform::SchemeHandler handler) {
  auto done = co_await rt->run_blocking(
      static_cast<tl::expected<platform::SchemeRegistration, std::string> (*)(const platform::SchemeHandler&)>(
          &platform::register_scheme_handler),
      std::move(handler));
  if (!done) {
    OLVARN_WARN("vyr_lib::desktop_auth", "deeplink.register status=failed reason={}", done.error());
    co_return;
  }
  constexpr std::string_view kEntry[] = {"written", "unchanged", "foreign"};
  OLVARN_INFO("vyr_lib::desktop_auth", "deeplink.register entry={} cache={} default={}",
              kEntry[static_cast<int>(done->entry)], done->cache_written ? "written" : "unchanged",
              done->default_written ? "written" : "unchanged");
}

void connect_listening(shell::gtk::Shell& shell, const std::shared_ptr<desktop_auth::DesktopAuthState>& auth) {
  auto listening = shell.states().try_get<listening::ListeningState>();
  if (!listening) return;
  listening->services.capture_backend = [] {
    static const auto platform = platform::pulse::make_pulse_capture_platform();
    return audio::make_live_capture_backend(platform);
  };
  // Voice follow opens microphone captures of its own on the same devices.
  if (auto voice = shell.states().try_get<voice_follow::VoiceFollowState>()) {
    voice->capture_backend = listening->services.capture_backend;
  }
  runtime::Runtime* rt = &shell.runtime();
  const desktop_auth::SessionEntry entry{auth->store, auth->identifier, auth->origin};
  auto link = asr::make_http_server_link(
      auth->client, auth->origin,
      [rt, entry]() -> boost::asio::awaitable<tl::expected<std::optional<std::string>, std::string>> {
        co_return co_await rt->run_blocking(&desktop_auth::load_session_token, entry);
      },
      [] { return device::load_device_id(); });
  listening->services.server_link = [link] { return link; };
}

}  // namespace

tl::expected<void, std::string> setup(shell::gtk::Shell& shell) { return setup_with_origin(shell, build_server_origin()); }

tl::expected<void, std::string> setup_with_origin(shell::gtk::Shell& shell, std::string_view origin_text) {
  const auto& context = shell.context();
  auto& states = shell.states();
  const std::string commit(app_config::build_commit());

  // Sign-in state on a checked origin.
  OLVARN_INFO(kLogTarget, "Olvarn {} ({}) starting", context.version, commit.substr(0, 7));
  OLVARN_DEBUG(kLogTarget, "Olvarn setup: initializing authentication");
  auto origin = check_server_origin(origin_text);
  if (!origin) return tl::make_unexpected(origin.error());
  auto auth_client = make_client({std::nullopt, std::nullopt, 20s, "Could not initialize the native auth client."});
  if (!auth_client) return tl::make_unexpected(auth_client.error());
  auto auth = std::make_shared<desktop_auth::DesktopAuthState>(*origin, context.identifier, std::move(*auth_client),
                                                               credentials::system_credential_store());
  states.manage(auth);
  // The tasks that call the server (cards) read the sign-in's session from here.
  states.manage(std::make_shared<server_stream::ServerSession>(desktop_auth::server_session(*auth)));
  connect_listening(shell, auth);

  // Whether this build looks for updates.
  manage_update_state(shell, auth->origin);

  // Chat and server clients.
  auto chat_client = make_client({10s, 20s, std::nullopt, "Could not initialize the chat client."});
  if (!chat_client) return tl::make_unexpected(chat_client.error());
  states.manage(std::make_shared<chat::ChatState>(std::move(*chat_client)));
  auto api_client = make_client({10s, std::nullopt, 20s, "Could not initialize the Olvarn server client."});
  if (!api_client) return tl::make_unexpected(api_client.error());
  states.manage(std::make_shared<server_api::ApiState>(std::move(*api_client)));

  // Cards, from the saved detection mode.
  auto dir = settings::settings_dir(context.identifier);
  if (!dir) return tl::make_unexpected(dir.error());
  const auto detection_file = *dir / settings::kQuestionDetectionFile;
  const auto mode = settings::read_detection_mode(detection_file);
  auto card_client = make_client({5s, 30s, std::nullopt, "Could not start vyrs. Restart Olvarn."});
  if (!card_client) return tl::make_unexpected(card_client.error());
  states.manage(std::make_shared<vyrs::VyrsState>(detection_file, mode, std::move(*card_client)));

  // Meetings.
  auto meetings_client = make_client({10s, std::nullopt, 30s, "Could not initialize the meetings client."});
  if (!meetings_client) return tl::make_unexpected(meetings_client.error());
  auto meetings_state = std::make_shared<meetings::MeetingsState>(std::move(*meetings_client));
  if (auto listening = states.try_get<listening::ListeningState>()) {
    session::join_meetings_to_listening(*meetings_state, std::move(listening));
  }
  states.manage(std::move(meetings_state));

  // The library; without a settings folder it keeps its choices in memory only.
  {
    auto library_dir = settings::settings_dir(context.identifier);
    std::optional<std::filesystem::path> folders_file;
    settings::FolderChoices choices;
    if (library_dir) {
      folders_file = *library_dir / settings::kLibraryFoldersFile;
      choices = settings::read_library_folders(*folders_file);
    }
    auto library_state = std::make_shared<library::LibraryState>(
        settings::library_root(context.identifier, context.product_name), folders_file, std::move(choices));
    library_state->picker = shell::gtk::make_folder_picker(shell);
    states.manage(std::move(library_state));
  }

  // Focus behaviour.
  auto focus_dir = settings::settings_dir(context.identifier);
  if (!focus_dir) return tl::make_unexpected(focus_dir.error());
  const auto focus_file = *focus_dir / settings::kFocusBehaviorFile;
  states.manage(std::make_shared<window::FocusBehaviorState>(focus_file, settings::read_focus_behavior(focus_file)));

  // Deep links: those that arrive from now on, then those the process was started with.
  if (auto* links = shell.plugin<shell::gtk::DeepLinkPlugin>()) {
    links->listen([&shell](const nlohmann::json& urls) { desktop_auth::listen_deep_links(shell, urls); });
    if (!links->start_links().empty()) desktop_auth::handle_deep_links(shell, links->start_links());
    shell.runtime().spawn_detached(register_link_handler(&shell.runtime(), links->desktop_handler()),
                                   "deep-link.register");
  }

  // The main window, in main mode, shown; shortcuts, the web-view watch, click-through.
  if (auto main = desktop::init_main_window(shell); !main) return main;

  // The background update checks.
  updater::start_update_checks(shell);
  return {};
}

}  // namespace olvarn::lib
