// The program's command table: any name with any arguments, from a page of the main window. A name
// the table has is taken and answered exactly once (now, or by its task), with JSON text and, for
// a refusal, a reason that is not the catch-all of a body that broke; any other name is left
// unanswered and starts nothing.
//
// The application holds the managed states the program's start-up registers, made as it makes
// them, so every body runs behind its state arguments. What they reach on the network is the
// stand-in server on 127.0.0.1 (signed in, with the account, workspace, meeting, chat, billing and
// update routes), through one client that trusts it; what they reach on disk is a private home. The
// window's own toolkit calls are not here: the host has no window, and says so.
//
// Input: the first byte picks a row of the table, or (the row plus 128) the same row with the main
// window in meeting-overlay mode for the call; any other value names the command in the input
// before the first separator. The rest is the argument text; for a row, two pieces are instead the
// call's headers ("Name: value" lines) and a raw body, as an upload sends them.
//
// Making an application costs threads (the runtime's blocking pool), which under the sanitizers
// cost far more than a call, so one application serves every input that leaves it as it found it:
// nothing queued on its executors and no task alive. An input that leaves work behind gets its
// application shut down, and must still have been answered exactly once after that. Every 1,024
// inputs the stand-in and the home start afresh, so that what the routes and files keep stays
// bounded over a long run.
#include "shell/args_test_host.hpp"  // first: it brings in Asio

#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "asr/http_server_link.hpp"
#include "chat/chat_state.hpp"
#include "commands/command_table.hpp"
#include "commands/commands.hpp"
#include "desktop_auth/auth_state.hpp"
#include "desktop_auth/saved_session.hpp"
#include "desktop_auth/server_session.hpp"
#include "device/device_id.hpp"
#include "fuzz/fuzz_support.hpp"
#include "library/library_state.hpp"
#include "listening/listening_state.hpp"
#include "listening/session_stop.hpp"
#include "meetings/meeting_queue.hpp"
#include "meetings/meetings_state.hpp"
#include "platform/credentials/memory_store.hpp"
#include "screenshot/screenshot_state.hpp"
#include "server_api/api_state.hpp"
#include "server_stream/server_client.hpp"
#include "session/session_life.hpp"
#include "session_state/overlay_session.hpp"
#include "session_quit/exit_control.hpp"
#include "settings/settings.hpp"
#include "shell/gtk/shell.hpp"
#include "support/chat_script.hpp"
#include "support/meeting_routes.hpp"
#include "support/stand_in_accounts.hpp"
#include "support/stand_in_client.hpp"
#include "support/stand_in_server.hpp"
#include "support/update_routes.hpp"
#include "support/workspace_routes.hpp"
#include "updater/update_state.hpp"
#include "updater/updater.hpp"
#include "voice_follow/voice_follow_state.hpp"
#include "vyrs/vyrs_state.hpp"
#include "desktop/window_controls.hpp"
#include "window/focus_behavior_state.hpp"
#include "window/window_states.hpp"

namespace {

using namespace olvarn;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The release's identity: updates are decided for it, and its settings folder is under the home.
constexpr std::string_view kIdentifier = "com.vyr.app";
constexpr std::string_view kProductName = "Olvarn";
constexpr std::string_view kVersion = "1.5.0";
constexpr std::size_t kRenewEvery = 1024;
// A call's answer may take this long; the clients give up on the stand-in well before.
constexpr auto kAnswerLimit = 10s;
// How long the tasks a call leaves running (a chat run reading its stream) may take to end on their
// own before the application is shut down under them.
constexpr auto kLingerLimit = 100ms;
constexpr std::size_t kHeaderLimit = 32;

// Commands that reach files find them under a private home, never the user's.
const fs::path& private_home() {
  static const fuzz::ScratchFolder home("olvarn-fuzz-home");
  static const bool done = [] {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      ::setenv(name, home.path().c_str(), 1);
    }
    return true;
  }();
  (void)done;
  return home.path();
}

// Everything in the home goes; the folder itself stays.
void empty_home() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(private_home(), ec)) {
    fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(entry.path(), ec);
  }
}

// An update-signing key that parses (no package ever verifies against it): a minisign public-key
// file, base64 as the build setting carries it.
std::string update_key() {
  std::string raw = "Ed";
  raw += std::string(8, '\x11');   // key id
  raw += std::string(32, '\x22');  // Ed25519 public key
  return test_support::base64_text("untrusted comment: minisign public key 1111111111111111\n" +
                                   test_support::base64_text(raw) + "\n");
}

// The stand-in server with its routes and the one client every state talks to it through.
struct StandIn {
  test_support::StandInServer server;
  std::shared_ptr<test_support::StandInAccounts> accounts;
  std::unique_ptr<test_support::MeetingRoutes> meetings;
  std::optional<http::Client> client;
  std::string origin;
};

std::unique_ptr<StandIn> start_stand_in() {
  auto made = std::make_unique<StandIn>();
  auto& server = made->server;
  if (auto started = server.start(); !started) {
    std::fprintf(stderr, "the stand-in did not start: %s\n", started.error().c_str());
    std::abort();
  }
  made->origin = server.base_url();
  test_support::AccountFixture fixture;
  fixture.agents = {{"3f0c8a52-7d1e-4b6a-9c2d-5e8f1a2b3c4d", "Interview coach", "Short answers.", "auto"}};
  made->accounts = test_support::add_account_routes(server, fixture);
  made->accounts->sign_in();
  test_support::add_workspace_routes(server, made->accounts);
  made->meetings = std::make_unique<test_support::MeetingRoutes>(server);
  test_support::add_scripted_chat(server);
  test_support::serve_update_feed(server, {}, 204);  // up to date
  const std::string gateway = nlohmann::json{{"url", made->origin + "/api/billing/go/session-1"}}.dump();
  for (const char* path : {"/api/billing/checkout", "/api/billing/portal"}) {
    server.reply("POST", path, 200, {{"Content-Type", "application/json"}}, gateway);
  }
  // Shorter than the call's limit, so a body that waits on the stand-in ends inside it.
  http::ClientOptions options;
  options.connect_limit = 2s;
  options.total_limit = 5s;
  options.idle_close = 90s;
  auto client = test_support::client_for(server, options);
  if (!client) {
    std::fprintf(stderr, "no client for the stand-in: %s\n", client.error().c_str());
    std::abort();
  }
  made->client.emplace(std::move(*client));
  return made;
}

// The installed program an update would replace: a file of the home's own.
fs::path installed_program() {
  const fs::path program = private_home() / "opt" / "olvarn" / "olvarn";
  std::error_code ec;
  fs::create_directories(program.parent_path(), ec);
  if (!fs::exists(program, ec)) std::ofstream(program) << "#!/bin/sh\n";
  return program;
}

// The folder picker's stand-in: it answers at once, by turns with a folder of the home and with a
// cancel.
shell::FolderPicker folder_picker() {
  auto turn = std::make_shared<std::size_t>(0);
  return [turn](shell::FolderPickRequest, shell::FolderPicked done) {
    if ((*turn)++ % 2 == 1) {
      done(std::nullopt);
      return true;
    }
    const fs::path chosen = private_home() / "Chosen";
    std::error_code ec;
    fs::create_directories(chosen, ec);
    done(chosen);
    return true;
  };
}

// The application the calls run against, with the states the program's start-up registers.
struct Host {
  test_host::TestApp app;
  std::shared_ptr<credentials::InMemoryCredentialStore> store = std::make_shared<credentials::InMemoryCredentialStore>();
};

void manage_states(Host& host, const StandIn& stand_in) {
  auto& states = host.app.registry;
  const http::Client& client = *stand_in.client;

  // The seven that exist before any window.
  states.manage(std::make_shared<session::OverlaySessionState>());
  states.manage(std::make_shared<window::CaptureExclusionState>());
  states.manage(std::make_shared<window::FocusShortcutState>());
  states.manage(std::make_shared<window::WindowControlsState>());
  auto listening = std::make_shared<listening::ListeningState>();
  states.manage(listening);
  states.manage(std::make_shared<screenshot::ScreenshotState>());
  states.manage(std::make_shared<voice_follow::VoiceFollowState>());

  // Sign-in, signed in; the cards' view of it.
  auto auth = std::make_shared<desktop_auth::DesktopAuthState>(stand_in.origin, std::string(kIdentifier), client,
                                                               host.store);
  states.manage(auth);
  states.manage(std::make_shared<server_stream::ServerSession>(desktop_auth::server_session(*auth)));
  // Listening's server link, as the program connects it. It gets no capture devices: a session
  // then fails to start with its sentence, where the program would open the sound server's.
  const desktop_auth::SessionEntry entry{auth->store, auth->identifier, auth->origin};
  runtime::Runtime* rt = &host.app.runtime();
  auto link = asr::make_http_server_link(
      auth->client, auth->origin,
      [rt, entry]() -> boost::asio::awaitable<tl::expected<std::optional<std::string>, std::string>> {
        co_return co_await rt->run_blocking(&desktop_auth::load_session_token, entry);
      },
      [] { return device::load_device_id(); });
  listening->services.server_link = [link] { return link; };

  // Updates, decided from the origin, a key and the installed program as at start-up.
  auto services = std::make_shared<updater::UpdateServices>();
  services->component.pubkey = update_key();
  services->component.extra_ca_file = stand_in.server.ca_file();
  services->component.program = installed_program();
  const updater::UpdateBuild build{services->component.pubkey, services->component.program};
  auto updates = std::make_shared<updater::UpdateState>(updater::decide_updates(kIdentifier, auth->origin, build),
                                                        std::string(kVersion), std::string(40, '0'));
  services->is_overlay = [](shell::AppHandle& app) { return desktop::is_main_window_overlay(app); };
  services->listening_busy = [](shell::AppHandle& app) { return listening::is_listening_busy(app); };
  services->meetings_pending = [](shell::AppHandle& app) { return meetings::has_unsaved_meetings(app); };
  services->end_session = [](shell::AppHandle& app) {
    return session::end_session(app, session::SessionEnd::updateInstall, runtime::system_clock());
  };
  services->restart = [](shell::AppHandle& app) {
    auto& control = session_quit::exit_control();
    control.flags.exit_allowed.store(true);
    control.gate.request_exit(app, shell::gtk::kRestartExitCode);
  };
  updates->services = std::move(services);
  states.manage(std::move(updates));

  // Chat and the server tunnels.
  states.manage(std::make_shared<chat::ChatState>(client));
  states.manage(std::make_shared<server_api::ApiState>(client));

  // Cards, from the saved detection mode.
  auto dir = settings::settings_dir(kIdentifier);
  FUZZ_CHECK(dir && dir->string().starts_with(private_home().string()));
  const auto detection_file = *dir / settings::kQuestionDetectionFile;
  states.manage(std::make_shared<vyrs::VyrsState>(detection_file, settings::read_detection_mode(detection_file), client));

  // Meetings, joined to listening.
  auto meetings_state = std::make_shared<meetings::MeetingsState>(client);
  session::join_meetings_to_listening(*meetings_state, listening);
  states.manage(std::move(meetings_state));

  // The library.
  const auto folders_file = *dir / settings::kLibraryFoldersFile;
  auto library_state = std::make_shared<library::LibraryState>(settings::library_root(kIdentifier, kProductName),
                                                               folders_file, settings::read_library_folders(folders_file));
  FUZZ_CHECK(library_state->root.string().starts_with(private_home().string()));
  library_state->picker = folder_picker();
  states.manage(std::move(library_state));

  // Focus behaviour.
  const auto focus_file = *dir / settings::kFocusBehaviorFile;
  states.manage(std::make_shared<window::FocusBehaviorState>(focus_file, settings::read_focus_behavior(focus_file)));
}

// Runs what is ready on the application's two executors (its task executor and its runtime's
// workers, which the test drives); how many handlers ran.
std::size_t poll_once(test_host::TestApp& app) {
  std::size_t ran = 0;
  app.io.restart();
  ran += app.io.poll();
  auto& workers = app.tasks.context();
  workers.restart();
  ran += workers.poll();
  return ran;
}

// Drives both executors until `done` or the time limit.
template <class Done>
void drive_until(test_host::TestApp& app, std::chrono::steady_clock::duration limit, Done done) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    if (poll_once(app) == 0) std::this_thread::sleep_for(100us);
  }
}

// Whether nothing is queued on the task executor and no task is alive.
bool idle(test_host::TestApp& app) {
  app.io.restart();
  app.io.poll();
  // poll() stops the context only when it has no outstanding work left.
  return app.io.stopped() && app.tasks.live_tasks() == 0;
}

// The stand-in, the home and the application, made afresh after an input left work behind (the
// application) or every kRenewEvery inputs (all three).
class Shared {
 public:
  Host& host() {
    if (inputs_++ % kRenewEvery == 0) renew();
    if (!host_) {
      host_ = std::make_unique<Host>();
      manage_states(*host_, *stand_in_);
    }
    return *host_;
  }

  // Clears what the previous call recorded and puts the signed-in session back (a call may have
  // signed out, on the stand-in and in the store).
  void reset_records() {
    auto& app = host_->app;
    {
      std::lock_guard lock(app.mutex);
      app.presented.clear();
      app.opened.clear();
      app.opened_urls.clear();
      app.emitted.clear();
      app.exit_codes.clear();
    }
    stand_in_->server.clear_requests();
    stand_in_->accounts->sign_in();
    const credentials::CredentialKey key{std::string(kIdentifier), desktop_auth::session_account(stand_in_->origin)};
    host_->store->put(key, stand_in_->accounts->fixture().token);
  }
  // The stand-in's own folder (its certificate authority) goes when the process ends; the stand-in
  // itself is left running then, as the application is.
  void remove_stand_in_folder() {
    if (!stand_in_) return;
    std::error_code ec;
    fs::remove_all(stand_in_->server.ca_file().parent_path(), ec);
  }
  // Keeps the application when the call left it idle; else shuts it down (its tasks are aborted).
  bool settle() {
    if (idle(host_->app)) return true;
    host_.reset();
    return false;
  }

 private:
  void renew() {
    host_.reset();
    stand_in_.reset();
    empty_home();
    stand_in_ = start_stand_in();
  }

  std::size_t inputs_ = 0;
  std::unique_ptr<StandIn> stand_in_;
  std::unique_ptr<Host> host_;
};

Shared& shared() {
  static Shared* const made = [] {
    auto* fresh = new Shared();  // never destroyed: a task may outlive main
    std::atexit([] { shared().remove_stand_in_folder(); });
    return fresh;
  }();
  return *made;
}

// "Name: value" lines, at most kHeaderLimit of them.
std::vector<shell::Header> header_lines(std::string_view text) {
  std::vector<shell::Header> out;
  while (!text.empty() && out.size() < kHeaderLimit) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    out.push_back(shell::Header{std::string(line.substr(0, colon)), std::string(value)});
  }
  return out;
}

// Ends the overlay session as the window's return to main mode does, then says so.
boost::asio::awaitable<void> end_overlay(shell::AppHandle& app, std::shared_ptr<bool> ended) {
  co_await session::end_session(app, session::SessionEnd::mainMode);
  *ended = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  private_home();
  const commands::CommandTable& table = commands::program_commands();
  const auto rows = table.rows();

  const auto pieces = fuzz::split_messages(data + 1, size - 1);
  const std::size_t row = data[0] < 128 ? data[0] : data[0] - 128U;
  const bool overlay = data[0] >= 128;
  std::string name;
  shell::Payload payload;
  std::vector<shell::Header> headers;
  if (row < rows.size()) {
    name = std::string(rows[row].name);
    if (pieces.size() > 1) {
      headers = header_lines(pieces[0]);
      payload = shell::Bytes(pieces[1].begin(), pieces[1].end());
    } else {
      payload = shell::ArgsPayload::parse(pieces[0]);
    }
  } else {
    name = std::string(pieces[0]);
    payload = shell::ArgsPayload::parse(pieces.size() > 1 ? pieces[1] : std::string_view());
  }

  test_host::AnswerLog log;  // outlives the application's tasks, which may answer as they end
  Host& host = shared().host();
  shared().reset_records();
  test_host::TestApp& app = host.app;
  if (overlay && row < rows.size()) session::open_overlay_session(app, true);
  auto webview = std::make_shared<test_host::TestWebview>(app);
  auto call = test_host::make_call(name, std::move(payload), webview, log.reply());
  call.headers = std::move(headers);
  const bool taken = commands::dispatch(table, std::move(call));
  FUZZ_CHECK(taken == (table.find(name) != nullptr));

  // Asynchronous rows answer from their task on the app's executor.
  if (taken) drive_until(app, kAnswerLimit, [&log] { return !log.answers().empty(); });
  const auto answers = log.answers();
  FUZZ_CHECK(answers.size() == (taken ? 1U : 0U));
  for (const auto& answer : answers) {
    const auto value = nlohmann::json::parse(answer.json_text, nullptr, false);
    FUZZ_CHECK(!value.is_discarded());
    if (!answer.ok) {
      FUZZ_CHECK(value.is_string() && !value.get_ref<const std::string&>().empty());
      FUZZ_CHECK(value.get_ref<const std::string&>() != shell::kUnexpectedFailure);
    }
  }
  if (!taken) FUZZ_CHECK(poll_once(app) == 0U);

  // The window goes back to main mode, which ends the overlay session and what it holds.
  if (session::overlay_session_on(app)) {
    auto ended = std::make_shared<bool>(false);
    boost::asio::co_spawn(app.io, end_overlay(app, ended), boost::asio::detached);
    drive_until(app, kAnswerLimit, [&ended] { return *ended; });
  }
  drive_until(app, kLingerLimit, [&app] { return idle(app); });
  webview.reset();
  if (!shared().settle()) FUZZ_CHECK(log.answers().size() == answers.size());
  return 0;
}
