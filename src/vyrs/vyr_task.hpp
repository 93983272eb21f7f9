// The card task of a listening session: the only caller of the card orchestrator's step. It takes
// the transcript events of the session bus, the card commands, the running request's events and
// the orchestrator's own deadlines, one at a time, and applies the step's effects: requests
// started and aborted, cards and status emitted, lifecycle records written, Answer presses
// answered. At its end it hands its final cards to the card state.
//
//   start_vyr_loop(app, *bus, store, recorder);   // when a listening session starts its consumers
//
// Sources are taken in a fixed order when several are ready: the stop flag, commands, the bus,
// the running request, the wake-up timer (at least 5 ms between two timer wake-ups).
//
// Thread safety: the task owns its state; it meets the card commands only through the card
// state's channel, stop flag and shared record (vyrs_state.hpp).
#pragma once

#include "runtime/asio.hpp"

#include <memory>
#include <optional>

#include "meetings/meetings_state.hpp"
#include "transcript/store.hpp"
#include "transcript/turn.hpp"
#include "vyrs/orchestrator.hpp"
#include "vyrs/transport.hpp"
#include "vyrs/vyrs_state.hpp"

namespace olvarn::shell {
class AppHandle;
}

namespace olvarn::vyrs {

// Where cards and the status go: the web view, and the open meeting of the session.
struct VyrSink {
  shell::AppHandle* app = nullptr;
  std::shared_ptr<meetings::MeetingsState> meetings;  // none: no meeting mirror
  std::shared_ptr<meetings::MeetingSlot> slot;        // the meetings slot when the session started

  void emit_vyr(const Vyr& card) const;
  void emit_vyr_status(const VyrStatus& status) const;
};

struct VyrTaskStart {
  VyrTransport transport;
  VyrSink sink;
  std::shared_ptr<metrics::MetricsRecorder> metrics;  // may be null (no metrics)
  std::shared_ptr<transcript::TranscriptStore> store;
  transcript::SessionReceiver bus;
  VyrConfig config;
  VyrCommandQueue commands;
  runtime::WatchReader<bool> stop;
  std::shared_ptr<VyrsShared> shared;
  std::uint32_t generation = 1;
  DetectionMode mode = DetectionMode::Assist;
  runtime::Clock* clock = &runtime::system_clock();
};

// Runs the card pipeline of one session until its stop sequence ends.
asio::awaitable<void> vyr_task(VyrTaskStart start);

// Installs a new running loop in the card state and spawns its task (nothing waits for it).
// Nothing when the card state is not registered.
void start_vyr_loop(shell::AppHandle& app, transcript::SessionBus& bus,
                    std::shared_ptr<transcript::TranscriptStore> store,
                    std::shared_ptr<metrics::MetricsRecorder> recorder);

// The server's milliseconds as whole ones: none when absent, not finite or negative; halves away
// from zero; the largest u64 past its range.
[[nodiscard]] std::optional<std::uint64_t> whole_ms(std::optional<double> ms);
// The orchestrator's update for one transport event; none for Accepted.
[[nodiscard]] std::optional<RequestUpdate> request_update(VyrTransportEvent event);
// The cards the commands see: every shown card, at the current emission counter.
[[nodiscard]] std::vector<Vyr> list_cards(const VyrOrchestrator& state, std::uint64_t now_ms);

}  // namespace olvarn::vyrs
