// Voice follow: the teleprompter is told through "vyr:voice-activity" when the user starts and
// stops speaking, and when the microphone becomes unavailable or available again, from a
// microphone capture of its own (independent of any listening session).
//
//   auto started = co_await voice_follow_start(app);   // only in the session overlay
//   co_await stop_voice_follow(app);                   // or end_voice_follow(app), which never waits
//
// Thread safety: the coroutines run on the task runtime; capture starts and stops run on the
// blocking pool. Starts and stops are serialised by the state's session lock; a stop announces
// itself first (the stop counter), so a start waiting for its capture undoes itself.
#pragma once

#include "runtime/runtime.hpp"  // before any other Asio header

#include <tl/expected.hpp>

#include <string>
#include <string_view>

#include "audio/capture.hpp"
#include "shell/ipc.hpp"
#include "voice_follow/voice_follow_state.hpp"

namespace olvarn::voice_follow {

inline constexpr std::string_view kLogTarget = "vyr_lib::voice_follow";
inline constexpr std::string_view kActivityEvent = "vyr:voice-activity";
inline constexpr std::string_view kNotInOverlay = "Voice follow is available in the session overlay.";
inline constexpr std::string_view kMicrophoneUnusable = "Olvarn can't use the microphone for voice follow right now.";

// The sentence voice follow shows for a capture issue of this kind.
[[nodiscard]] std::string_view activity_message(audio::CaptureIssueKind kind);
// {"speaking","available","message"} in that order.
[[nodiscard]] std::string activity_json(const VoiceActivity& activity);
// Sends the activity to every page; failures are dropped.
void emit_voice_activity(shell::AppHandle& app, const VoiceActivity& activity);

// Applies one capture event to the shared record; the activity to publish when one is due.
// Called with `shared.mutex` held.
[[nodiscard]] std::optional<VoiceActivity> apply_capture_event(VoiceFollowShared& shared, const audio::CaptureEvent& event);

// The start command: null, or kNotInOverlay / kMicrophoneUnusable.
[[nodiscard]] runtime::asio::awaitable<tl::expected<void, std::string>> voice_follow_start(shell::AppHandle& app);
// Stops the running voice follow, if any: its capture, its level task; a last "not speaking".
[[nodiscard]] runtime::asio::awaitable<void> stop_voice_follow(shell::AppHandle& app);

}  // namespace olvarn::voice_follow
