// The card commands of the web view, and the card events it receives.
//
//   co_await set_session_agent(state, app, agent_id, mode);  // the status in force
//   co_await set_vyr_mode(state, app, DetectionMode::Auto);  // saved, or for the session only
//   co_await get_vyrs(state);                                // {"vyrs":[...],"status":{...}}
//   co_await request_vyr(state, retry_of);                   // the new card's id
//   dismiss_vyr(state, app, "vyr-1-3");                      // never waits
//   emit_vyr(app, card);                                     // "vyr:vyr", posted, never waits
//
// Commands that ask the running loop wait at most 5 s for its one reply and otherwise answer from
// the card state. Emissions go through the application's event queue and never wait for the main
// loop.
//
// Thread safety: any thread or task; see vyrs_state.hpp for the locks.
#pragma once

#include "runtime/asio.hpp"

#include <tl/expected.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyrs/vyrs_state.hpp"

namespace olvarn::shell {
class AppHandle;
}

namespace olvarn::vyrs {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kLoopReplyLimit{5};
inline constexpr std::string_view kNoSession = "Start a session to choose its agent.";
inline constexpr std::string_view kBadAgent = "This agent can't be used. Pick another agent.";
inline constexpr std::string_view kModeNotConfirmed = "Olvarn did not confirm the new detection mode. Please retry.";
inline constexpr std::string_view kNoSystemAudio = "Turn on system audio to use Answer.";
inline constexpr std::string_view kNoAnswer = "Olvarn did not respond. Press Answer again.";
inline constexpr std::string_view kTooManyRenderSamples = "Too many vyr render samples.";

// "vyr:vyr" with the card; "vyr:status" with the status. Never wait; failures are dropped.
void emit_vyr(shell::AppHandle& app, const Vyr& card);
void announce_vyr_status(shell::AppHandle& app, const VyrStatus& status);

// Whether the main window is in overlay mode (a listening session shows the overlay).
using OverlayCheck = bool (*)(shell::AppHandle& app);
[[nodiscard]] bool window_in_overlay_mode(shell::AppHandle& app);

asio::awaitable<tl::expected<VyrStatus, std::string>> set_session_agent(std::shared_ptr<VyrsState> state,
                                                                        shell::AppHandle& app,
                                                                        std::optional<std::string> agent_id,
                                                                        std::optional<DetectionMode> mode,
                                                                        OverlayCheck overlay = window_in_overlay_mode);
asio::awaitable<tl::expected<VyrStatus, std::string>> set_vyr_mode(std::shared_ptr<VyrsState> state,
                                                                   shell::AppHandle& app, DetectionMode mode);
// {"vyrs":[Vyr...],"status":VyrStatus}, compact.
asio::awaitable<std::string> get_vyrs(std::shared_ptr<VyrsState> state);
asio::awaitable<tl::expected<std::string, std::string>> request_vyr(std::shared_ptr<VyrsState> state,
                                                                    std::optional<std::string> retry_of);

void dismiss_vyr(VyrsState& state, shell::AppHandle& app, const std::string& vyr_id);
void refresh_usage_limits(VyrsState& state);

// One paint of a card as the overlay measured it.
enum class VyrRenderStage : std::uint8_t { Shown = 0, FirstAnswer = 1, Done = 2 };
struct VyrRenderSample {
  std::string vyrId;
  VyrRenderStage stage = VyrRenderStage::Shown;
  double ipcMs = 0;
  double renderMs = 0;
};
// "shown", "first_answer", "done" (the metric's words).
[[nodiscard]] std::string_view metric_word(VyrRenderStage stage);
// Records the samples of a running loop's cards as "vyr.render" metrics and paint latencies.
[[nodiscard]] tl::expected<void, std::string> record_vyr_render(VyrsState& state,
                                                                const std::vector<VyrRenderSample>& samples);

}  // namespace olvarn::vyrs
