// The updater's managed state and its status record, and the decision taken once at start-up
// whether this build looks for updates at all.
//
//   auto decision = decide_updates("com.vyr.app", auth ? std::optional(auth->origin) : std::nullopt);
//   states.manage(std::make_shared<UpdateState>(decision, "1.5.0", build_commit));
//
// The record changes only through `apply_update_event`, which follows the transition table, raises
// the revision when anything changed and sends the record as "vyr:update-status".
//
// Thread safety: `status` and `pending` sit behind short locks of their own, taken in the order
// `pending_mutex`, then `status_mutex`; the two flags are atomics set or cleared under
// `pending_mutex` and read without it; the decision is fixed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace olvarn::updater {

enum class UpdateDisabledReason : std::uint8_t {
  Development = 0,
  Platform = 1,
  InsecureEndpoint = 2,
  InvalidEndpoint = 3,
  SecondApp = 4,
  // The folder of the installed program cannot take the new program: the user cannot write there.
  ProgramFolder = 5,
};

// "development", "platform", "insecure-endpoint", "invalid-endpoint", "second-app", "program-folder".
[[nodiscard]] std::string_view reason_word(UpdateDisabledReason reason);
// The sentence shown to the user for the reason.
[[nodiscard]] std::string_view reason_sentence(UpdateDisabledReason reason);

// Where updates come from, or why there are none.
using UpdateEndpoint = std::variant<std::string, UpdateDisabledReason>;

// The endpoint path, resolved against the server origin; the placeholders stay as they are.
inline constexpr std::string_view kUpdateEndpointTemplate = "/api/updates/{{target}}/{{arch}}/{{current_version}}";

// What an update needs of the build and the installation: the update-signing key the build
// carries (the base64 of a minisign public-key file; empty in builds made without one) and the
// installed program file an install replaces.
struct UpdateBuild {
  std::string pubkey;
  std::filesystem::path program;
};

// Decides once, from the application identifier, the server origin (none when the sign-in state
// is not registered) and the build: a build without a usable signing key is a development build,
// whose packages could never be verified, and a program folder in which no file can be made could
// never take the new program. Logs "update.check status=disabled reason={}" when updates are off.
[[nodiscard]] UpdateEndpoint decide_updates(std::string_view identifier, const std::optional<std::string>& origin,
                                            const UpdateBuild& build);

enum class UpdatePhase : std::uint8_t {
  Disabled,
  Idle,
  Checking,
  UpToDate,
  Available,
  Downloading,
  Downloaded,
  Installing,
  Error,
};
[[nodiscard]] std::string_view phase_word(UpdatePhase phase);

struct AvailableUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::uint64_t> date;  // milliseconds since the Unix epoch
};

struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};

// The record the front end sees; JSON keys in this field order, absent values as null.
struct UpdateStatus {
  std::uint64_t revision = 0;
  UpdatePhase state = UpdatePhase::Idle;
  std::string currentVersion;
  std::string buildCommit;
  std::optional<AvailableUpdate> available;
  std::optional<DownloadProgress> progress;
  std::optional<std::string> message;
  std::optional<std::uint64_t> checkedAt;
  // False only after an install found that the new program cannot run on this computer: trying
  // the same package again cannot help, so the page offers no retry.
  bool retry = true;
};

[[nodiscard]] nlohmann::ordered_json update_status_json(const UpdateStatus& status);

enum class UpdateCheckFailure : std::uint8_t { Offline, Timeout, Server, BadResponse, InsecureUrl, Failed };
enum class UpdateDownloadFailure : std::uint8_t { Network, Timeout, BadSignature, TooLarge, Failed };
enum class UpdateInstallRefusal : std::uint8_t { Session, Saving };
// "offline", "timeout", "server", "bad-response", "insecure-url", "failed".
[[nodiscard]] std::string_view failure_word(UpdateCheckFailure failure);
// "network", "timeout", "bad-signature", "too-large", "failed".
[[nodiscard]] std::string_view failure_word(UpdateDownloadFailure failure);
// "session", "saving".
[[nodiscard]] std::string_view refusal_word(UpdateInstallRefusal refusal);
[[nodiscard]] std::string_view refusal_sentence(UpdateInstallRefusal refusal);

inline constexpr std::string_view kUpdatesOffSentence = "Updates are off in this build.";
// After an install that found the new program cannot run here; the running program stays.
inline constexpr std::string_view kCannotRunSentence =
    "This update can't run on this computer, so Olvarn kept the version you have.";
// At the start of a program put back because the update that replaced it did not start.
inline constexpr std::string_view kRolledBackSentence =
    "The update didn't start on this computer, so Olvarn went back to the version you had.";
inline constexpr std::string_view kFinishSessionSentence = "Finish your session first. Olvarn can update after it.";

// What changes the record; see the transition table in update_state.cpp.
namespace events {
struct CheckStarted {};
struct Available {
  AvailableUpdate info;
};
struct UpToDate {};
struct CheckFailed {
  UpdateCheckFailure kind;
};
struct DownloadStarted {};
struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};
struct Downloaded {};
struct DownloadFailed {
  UpdateDownloadFailure kind;
};
struct InstallStarted {};
struct InstallRefused {
  UpdateInstallRefusal reason;
};
struct InstallFailed {
  // The installer did not finish within its time limit.
  bool hung = false;
  // The new program cannot run on this computer (the loader refused it, or it is no program for
  // this machine): the program was kept and retrying cannot help.
  bool cannot_run = false;
};
}  // namespace events
using UpdateEvent = std::variant<events::CheckStarted, events::Available, events::UpToDate, events::CheckFailed,
                                 events::DownloadStarted, events::DownloadProgress, events::Downloaded,
                                 events::DownloadFailed, events::InstallStarted, events::InstallRefused,
                                 events::InstallFailed>;

// The record after `event`, applied to `current` at wall-clock time `now_ms` (revision untouched).
[[nodiscard]] UpdateStatus transition(const UpdateStatus& current, const UpdateEvent& event, std::uint64_t now_ms);

// A release the feed offered: what the download and the install need of it. Shared by reference.
struct UpdateRelease {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::uint64_t> date;  // milliseconds since the Unix epoch
  std::string url;
  std::string signature;  // the feed's text: base64 of a minisign signature file
};
using ReleaseHandle = std::shared_ptr<const UpdateRelease>;
using PackageBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct PendingUpdate {
  ReleaseHandle available;
  // A release whose package has been fetched and verified, with the verified bytes.
  std::optional<std::pair<ReleaseHandle, PackageBytes>> downloaded;
};

// A first-come lock for checks that waits without holding a thread (see updater.cpp).
struct CheckLock {
  std::mutex mutex;
  bool held = false;
  std::deque<std::function<void()>> waiters;
};

struct UpdateServices;

struct UpdateState {
  UpdateState(UpdateEndpoint endpoint_, std::string current_version, std::string build_commit);

  const UpdateEndpoint endpoint;
  // Set while an update installs; the window then refuses meeting-overlay mode.
  std::atomic<bool> installing{false};
  // Set while a download task runs.
  std::atomic<bool> downloading{false};
  mutable std::mutex status_mutex;
  UpdateStatus status;  // behind status_mutex
  std::mutex pending_mutex;
  PendingUpdate pending;  // behind pending_mutex
  CheckLock check_lock;
  std::mutex last_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_finished;  // behind last_mutex
  std::optional<std::pair<std::uint64_t, bool>> last_outcome;          // (wall ms, success), behind last_mutex
  std::optional<std::uint64_t> last_retry_after_secs;                  // the failed check's Retry-After, behind last_mutex
  // What the update tasks use of the rest of the program; set once in setup, before any task.
  std::shared_ptr<const UpdateServices> services;

  [[nodiscard]] bool enabled() const { return std::holds_alternative<std::string>(endpoint); }
  [[nodiscard]] UpdateStatus snapshot() const {
    std::lock_guard lock(status_mutex);
    return status;
  }
};

// Applies one event under the status lock; when the record changed, stores it with the next
// revision and sends it through `emit` (after the lock is released). Returns the record as it
// stands afterwards. Never fails.
UpdateStatus apply_update_event(UpdateState& state, const UpdateEvent& event,
                                const std::function<void(std::string json_text)>& emit);

// Milliseconds since the Unix epoch by the wall clock; 0 before 1970.
[[nodiscard]] std::uint64_t wall_clock_ms();

}  // namespace olvarn::updater
