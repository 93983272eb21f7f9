// The update flow: checks of the update feed, the background schedule, the download with its
// signature check, and the install that replaces the program and restarts it.
//
//   auto services = std::make_shared<UpdateServices>();   // in setup: what the flow uses of the program
//   services->component.pubkey = std::string(app_config::updater_pubkey());
//   state->services = services;
//   start_update_checks(app);                              // the background task, when updates are on
//   auto record = co_await run_update_check(app, state, UpdateCheckTrigger::Manual);
//   auto started = start_update_download(app, state);      // the record, or a sentence
//   auto install = start_update_install(app, state);       // the record, or a sentence
//
// The feed is asked at the endpoint with "{{target}}", "{{arch}}" and "{{current_version}}" (also
// in their "%7B%7B…%7D%7D" form) replaced by `target`, `arch` and the running version. A reply
// with status 204 offers nothing; otherwise it is a JSON object with "version", optional "notes"
// and "pub_date" (RFC 3339), and either "platforms" keyed "<target>-<arch>" (or with a further
// "-<kind>") or "url" and "signature" directly. A release is offered only when its version is a
// newer semantic version than the running one.
//
// The package is the program's new executable. Installing first checks its headers and asks the
// system's loader whether it can start it (every library and C library version it needs is on
// this computer); one it cannot start is refused as "format", with the running program kept and
// no retry offered. Then it writes it beside `component.program`,
// makes it executable, syncs it and renames it over the program in one step, then restarts the
// program through the shell's restart, which starts the file now at that path. The install job is
// bounded by `component.install_limit`; one that does not end in time is reported as hung.
//
// Thread safety: every function may be called from any thread; the tasks run on the runtime.
#pragma once

#include "runtime/asio.hpp"  // before any other Asio header

#include <tl/expected.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "updater/update_state.hpp"

namespace olvarn::shell {
class AppHandle;
}
namespace olvarn::runtime {
class Clock;
}

namespace olvarn::updater {

namespace asio = boost::asio;

inline constexpr std::string_view kUpdateStatusEvent = "vyr:update-status";
inline constexpr std::uint64_t kMaxPackageBytes = 268'435'456;

enum class UpdateCheckTrigger : std::uint8_t { Launch, Periodic, Manual };
[[nodiscard]] std::string_view trigger_word(UpdateCheckTrigger trigger);

struct UpdateComponentConfig {
  std::string pubkey;  // base64 of a minisign public-key file
  bool require_signed_version = true;
  std::optional<std::filesystem::path> extra_ca_file;
  std::string target = "linux";
  std::string arch = "x86_64";
  // The installed program file that an install replaces.
  std::filesystem::path program;
  std::chrono::milliseconds connect_limit{10'000};
  std::chrono::milliseconds read_limit{30'000};
  std::chrono::milliseconds check_limit{30'000};
  std::chrono::milliseconds download_limit{900'000};
  std::chrono::milliseconds install_limit{120'000};
  std::chrono::milliseconds progress_interval{250};
  // The background schedule.
  std::chrono::milliseconds first_wait{5'000};
  std::chrono::milliseconds wake_interval{1'800'000};
};

// What the flow uses of the rest of the program. Empty functions: false, or nothing to do.
struct UpdateServices {
  UpdateComponentConfig component;
  std::function<bool(shell::AppHandle&)> is_overlay;        // the main window is in meeting-overlay mode
  std::function<bool(shell::AppHandle&)> listening_busy;    // a session runs or winds down
  std::function<bool(shell::AppHandle&)> meetings_pending;  // meeting saves are still pending
  // Ends what is left of the last session for the install, at once; the task waits at most 12 s
  // for a listening wind-down, then 6 s for the meeting records.
  std::function<asio::awaitable<void>(shell::AppHandle&)> end_session;
  // The shell's restart of the application; the new process starts from `component.program`.
  std::function<void(shell::AppHandle&)> restart;
  runtime::Clock* clock = nullptr;  // none: the system clock
};

[[nodiscard]] UpdateStatus snapshot_update_status(const UpdateState& state);
// Applies the event and sends the record as kUpdateStatusEvent to every page.
UpdateStatus apply_update_event(shell::AppHandle& app, UpdateState& state, const UpdateEvent& event);

// One check; never fails (failures become the record's error state).
asio::awaitable<UpdateStatus> run_update_check(shell::AppHandle& app, std::shared_ptr<UpdateState> state,
                                               UpdateCheckTrigger trigger);
// Spawns the background schedule when the state is registered and updates are on.
void start_update_checks(shell::AppHandle& app);
// The body of `download_update`: starts the download task, or refuses with a sentence.
[[nodiscard]] tl::expected<UpdateStatus, std::string> start_update_download(shell::AppHandle& app,
                                                                            const std::shared_ptr<UpdateState>& state);
// The body of `install_update`: starts the install task, or refuses with a sentence.
[[nodiscard]] tl::expected<UpdateStatus, std::string> start_update_install(shell::AppHandle& app,
                                                                           const std::shared_ptr<UpdateState>& state);

// The parts of the flow, for tests and the benchmark, are declared with their files: the feed in
// `feed.hpp`, versions in `versions.hpp`, the package's checks and the replacement in `package.hpp`.

}  // namespace olvarn::updater
