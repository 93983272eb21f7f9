// The updater's managed state and its status record, and the decision taken once at start-up
// whether this build looks for updates at all.
//
//   auto decision = decide_updates("com.vyr.app", auth ? std::optional(auth->origin) : std::nullopt);
//   states.manage(std::make_shared<UpdateState>(decision, "1.5.0", build_commit));
//
// Thread safety: `UpdateState::status` sits behind its own short lock; the decision is fixed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace olvarn::updater {

enum class UpdateDisabledReason : std::uint8_t {
  Development = 0,
  Platform = 1,
  InsecureEndpoint = 2,
  InvalidEndpoint = 3,
  SecondApp = 4,
};

// "development", "platform", "insecure-endpoint", "invalid-endpoint", "second-app".
[[nodiscard]] std::string_view reason_word(UpdateDisabledReason reason);
// The sentence shown to the user for the reason.
[[nodiscard]] std::string_view reason_sentence(UpdateDisabledReason reason);

// Where updates come from, or why there are none.
using UpdateEndpoint = std::variant<std::string, UpdateDisabledReason>;

// The endpoint path, resolved against the server origin; the placeholders stay as they are.
inline constexpr std::string_view kUpdateEndpointTemplate = "/api/updates/{{target}}/{{arch}}/{{current_version}}";

// Decides once, from the application identifier and the server origin (none when the sign-in
// state is not registered). Logs "update.check status=disabled reason={}" when updates are off.
[[nodiscard]] UpdateEndpoint decide_updates(std::string_view identifier, const std::optional<std::string>& origin);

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
};

[[nodiscard]] nlohmann::ordered_json update_status_json(const UpdateStatus& status);

struct UpdateState {
  UpdateState(UpdateEndpoint endpoint_, std::string current_version, std::string build_commit);

  const UpdateEndpoint endpoint;
  // Set while an update installs; the window then refuses meeting-overlay mode.
  std::atomic<bool> installing{false};
  mutable std::mutex status_mutex;
  UpdateStatus status;  // behind status_mutex

  [[nodiscard]] bool enabled() const { return std::holds_alternative<std::string>(endpoint); }
  [[nodiscard]] UpdateStatus snapshot() const {
    std::lock_guard lock(status_mutex);
    return status;
  }
};

}  // namespace olvarn::updater
