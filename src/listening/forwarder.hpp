// The transcript forwarder: the session-bus consumer that feeds the window. Turn updates become
// "vyr:transcript" events (partial updates at most one per speaker every 100 ms, finals at once),
// speech starts and stops become "vyr:speech", latencies go into the channel's listening status.
// After falling behind the bus it re-sends the last 20 turns so the view repairs itself.
//
//   rt.spawn(forward_transcript(&app, bus->subscribe(), status, store, recorder), "forwarder");
//
// Thread safety: one task; its maps are its own. Events are emitted with no lock held.
#pragma once

#include "runtime/asio.hpp"

#include "listening/status/status.hpp"
#include "metrics/recorder.hpp"
#include "transcript/store.hpp"
#include "transcript/turn.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace olvarn::shell {
class AppHandle;
}

namespace olvarn::listening {

inline constexpr std::chrono::milliseconds kPartialThrottle{100};
inline constexpr std::chrono::milliseconds kFlushTick{50};
inline constexpr std::size_t kResyncTurns = 20;

// The "vyr:transcript" payload of a turn, emitted at `emitted_at_ms` (Unix milliseconds).
[[nodiscard]] std::string transcript_event_json(const transcript::TranscriptTurn& turn, std::uint64_t emitted_at_ms);
// Emits the turn now; a failure to emit is ignored.
void emit_transcript(shell::AppHandle& app, const transcript::TranscriptTurn& turn);

// Runs until End or until the bus closes. The clock paces the flush tick and the throttle.
boost::asio::awaitable<void> forward_transcript(shell::AppHandle* app, transcript::SessionReceiver rx,
                                                std::shared_ptr<StatusCell> status,
                                                std::shared_ptr<transcript::TranscriptStore> store,
                                                std::shared_ptr<metrics::MetricsRecorder> recorder);

}  // namespace olvarn::listening
