// The listening commands' bodies: switching a channel's transcription on or off (the only way a
// session starts), choosing the "them" capture source, listing what can be captured, and the
// transcript and render-latency commands that read or change the session's records.
//
//   auto status = co_await set_transcription(app, state, Speaker::Them, true, key_terms);
//   auto chosen = co_await set_capture_source(app, state, std::string("zoom.exe"));
//
// Thread safety: the channel-changing bodies serialise on the listening lock; the readers take
// the slot locks only to copy a handle.
#pragma once

#include "runtime/asio.hpp"

#include "listening/listening_state.hpp"
#include "metrics/recorder.hpp"
#include "transcript/context.hpp"

#include <tl/expected.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace olvarn::shell {
class AppHandle;
}

namespace olvarn::listening {

inline constexpr std::string_view kOverlayOnly = "Listening is available in meeting overlay mode.";
inline constexpr std::string_view kUnknownApp = "Olvarn doesn't know that app. Pick one from the list.";
inline constexpr std::string_view kListingFailed = "Olvarn could not list what is playing.";

boost::asio::awaitable<tl::expected<ListeningStatus, std::string>> set_transcription(
    shell::AppHandle& app, std::shared_ptr<ListeningState> state, Speaker channel, bool on,
    std::vector<std::string> key_terms);

boost::asio::awaitable<tl::expected<ListeningStatus, std::string>> set_capture_source(
    shell::AppHandle& app, std::shared_ptr<ListeningState> state, std::optional<std::string> app_id);

// The JSON text of the capture-source list, or kListingFailed.
boost::asio::awaitable<tl::expected<std::string, std::string>> list_capture_sources(std::shared_ptr<ListeningState> state,
                                                                                  runtime::Runtime& rt);

// The current store's turns in list order; empty without a store.
[[nodiscard]] std::vector<transcript::TranscriptTurn> current_transcript(ListeningState& state);
// Empties the current store and returns how many turns went (0 without a store); "Couldn't restart
// the transcript. Please retry." when its lock is unusable.
[[nodiscard]] tl::expected<std::size_t, std::string> clear_current_transcript(ListeningState& state);
// Hands the render samples to the running session's recorder; nothing without a session.
void record_render_latency(ListeningState& state, const std::vector<metrics::RenderSample>& samples);

// The chat context's view of the listening state and the window.
[[nodiscard]] std::shared_ptr<transcript::ChatContextSource> make_chat_context_source(shell::AppHandle& app,
                                                                                      std::shared_ptr<ListeningState> state);

}  // namespace olvarn::listening
