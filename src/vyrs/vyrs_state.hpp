// The managed state of the cards: the saved detection mode ("question-detection.json"), the
// session's agent and detection-mode override, the card client (5 s to connect, 30 s between
// reads), and the record shared with the running card loop: its command channel and stop flag,
// the session's metrics, and the final cards of the last loop.
//
//   auto state = std::make_shared<VyrsState>(settings_dir / "question-detection.json", saved, client);
//   DetectionMode mode = effective_detection_mode(*state);     // the session's, else the saved one
//   auto loop = running_loop_commands(*state);                  // none without a card loop
//   if (loop) loop->push(RefreshUsageLimitsCommand{});          // never waits
//
// Locks, each held only to read or swap values: `shared->mutex`, `session_agent->mutex`,
// `session_mode_mutex`, `mode_mutex`. Order when two are held: shared before session mode before
// mode preference; session agent before session mode. No lock is held across a wait, a send, an
// emission or a meeting update.
//
// Thread safety: any thread, under the locks above.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/http.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/queue.hpp"
#include "runtime/watch.hpp"
#include "settings/settings.hpp"
#include "vyrs/records.hpp"
#include "vyrs/transport.hpp"

namespace olvarn::metrics {
class MetricsRecorder;
}

namespace olvarn::vyrs {

// The status and the cards of a running loop.
struct ListedVyrs {
  VyrStatus status;
  std::vector<Vyr> cards;
};
// The card id of an Answer press, or the loop's refusal sentence.
using AnswerResult = tl::expected<std::string, std::string>;

// What the card commands send to the running loop.
struct SetDetectionModeCommand {
  DetectionMode mode = DetectionMode::Assist;
  runtime::OneShotSender<VyrStatus> reply;  // the status after the change
};
struct ListVyrsCommand {
  runtime::OneShotSender<ListedVyrs> reply;
};
struct RequestAnswerCommand {
  std::optional<std::string> retry_of;  // a well-formed card id, or none
  runtime::OneShotSender<AnswerResult> reply;
};
struct DismissVyrCommand {
  std::string vyr_id;
};
struct RefreshUsageLimitsCommand {};
struct TranscriptClearedCommand {};
using VyrCommand = std::variant<SetDetectionModeCommand, ListVyrsCommand, RequestAnswerCommand, DismissVyrCommand,
                                RefreshUsageLimitsCommand, TranscriptClearedCommand>;
using VyrCommandQueue = runtime::UnboundedQueue<VyrCommand>;

// The loop of the current session. Destroying it closes its command channel and its stop flag,
// which the loop takes as the end.
struct RunningVyrLoop {
  RunningVyrLoop(std::shared_ptr<metrics::MetricsRecorder> metrics_, std::uint32_t generation_)
      : metrics(std::move(metrics_)), generation(generation_) {}
  RunningVyrLoop(const RunningVyrLoop&) = delete;
  RunningVyrLoop& operator=(const RunningVyrLoop&) = delete;
  ~RunningVyrLoop() { commands.close(); }

  VyrCommandQueue commands;
  runtime::Watch<bool> stop{false};  // true asks the loop to end
  std::shared_ptr<metrics::MetricsRecorder> metrics;
  std::uint32_t generation;
};

// What the card commands and the running loop share, behind one lock.
struct VyrsShared {
  std::mutex mutex;
  std::vector<Vyr> cards;                   // the final cards of the last loop that ended as current
  std::unique_ptr<RunningVyrLoop> running;  // the loop of the current session
  std::uint32_t loop_generation = 0;        // never 0 once a loop started
};

struct VyrsState {
  VyrsState(std::filesystem::path settings_path_, DetectionMode mode, http::Client client)
      : settings_path(std::move(settings_path_)), vyr_http_client(std::move(client)), mode_preference(mode) {}

  static constexpr std::string_view save_failed_text = "Could not save question detection mode. Please retry.";

  const std::filesystem::path settings_path;
  http::Client vyr_http_client;
  const std::shared_ptr<AgentCell> session_agent = std::make_shared<AgentCell>();
  const std::shared_ptr<VyrsShared> shared = std::make_shared<VyrsShared>();

  std::mutex mode_mutex;
  DetectionMode mode_preference;  // the saved mode, behind mode_mutex

  std::mutex session_mode_mutex;
  std::optional<DetectionMode> session_mode;  // this session's override, behind session_mode_mutex
};

// The session's mode when one is set, else the saved one.
[[nodiscard]] DetectionMode effective_detection_mode(VyrsState& state);
// The saved mode.
[[nodiscard]] DetectionMode saved_detection_mode(VyrsState& state);
// Stores the session's agent and mode: the same agent again keeps a mode already chosen for the
// session; another agent, or none, sets the mode given (none: the saved one applies).
void store_session_agent(VyrsState& state, std::optional<std::string> agent_id, std::optional<DetectionMode> mode);
// A sending handle on the running loop's commands; none without a loop.
[[nodiscard]] std::optional<VyrCommandQueue> running_loop_commands(VyrsState& state);

// The status the commands answer with when no loop does: idle, the mode, nothing else.
[[nodiscard]] VyrStatus fallback_vyr_status(DetectionMode mode);

// Installs a new running loop for a session that starts, in place of an earlier one (whose stop
// flag is set): the generation moves on (never 0), the kept cards are emptied. Returns the loop's
// generation, a handle on its commands and a reader of its stop flag.
struct LoopStart {
  std::uint32_t generation = 0;
  VyrCommandQueue commands;
  runtime::WatchReader<bool> stop;
};
[[nodiscard]] LoopStart install_vyr_loop(VyrsShared& shared, std::shared_ptr<metrics::MetricsRecorder> metrics);
// A loop ends: when it is still the current one, its final cards are kept and it is taken out.
void finish_vyr_loop(VyrsShared& shared, std::uint32_t generation, std::vector<Vyr> final_cards);
// The same with `shared.mutex` already held by the caller; answers the loop taken out (null when a
// newer loop runs), which the caller destroys.
[[nodiscard]] std::unique_ptr<RunningVyrLoop> finish_vyr_loop_locked(VyrsShared& shared, std::uint32_t generation,
                                                                     std::vector<Vyr> final_cards);

// Asks the running loop to end; the record, the kept cards and the agent stay. Never blocks.
void stop_vyr_tasks(VyrsState& state);
// Ends what belonged to the session: the loop record (its stop flag set), the kept cards, the
// agent and the session's mode. Never blocks.
void reset_vyr_session(VyrsState& state);

}  // namespace olvarn::vyrs
