// The transcript engine: one task per listening session that reads the session's `SttEvent`
// queue (both channels' speech-to-text sessions and voice identification write into it), turns
// the recognised words of "them" and "you" into speaker turns, removes "you" words that echo the
// system audio, keeps the session's `TranscriptStore` up to date and publishes every change on
// the session bus. It is the only sender on the bus.
//
//   auto store = std::make_shared<TranscriptStore>();
//   auto activity = std::make_shared<ActivityClock>(runtime::system_clock(), session_start);
//   auto bus = make_session_bus();
//   auto forwarder_rx = bus->subscribe();                  // every consumer before the engine runs
//   runtime::UnboundedQueue<asr::SttEvent> queue;          // copies go to the producers
//   rt.spawn(run_transcript_engine(queue, bus, EngineConfig{}, session_start, store, activity,
//                                  read_voice_assignments), "transcript-engine");
//   ...
//   queue.close();                                        // wind-down: the engine closes every
//                                                         // open turn, sends End, closes the bus
//
// Each input is handled synchronously by `handle_engine_input`, so the bus sees the events of one
// input together and in order. A channel has at most one open turn, keyed by (connection, provider
// turn); a turn is closed by its final segment, by a segment of another turn, by the end of its
// connection or by the end of the input. After closing, the key is remembered: late partials of it
// are ignored and a late final only refreshes the published turn.
//
// Thread safety: the engine state belongs to the engine task. The store is written under its lock,
// one change at a time; the activity clock has a lock of its own and may be read from any thread.
#pragma once

#include "asr/timeline.hpp"
#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "transcript/echo.hpp"
#include "transcript/store.hpp"
#include "transcript/turn.hpp"

#include <array>
#include <cassert>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace olvarn::voices {
// The payload voice identification puts on the engine queue; only voice identification knows its
// layout, the engine reads it through a `VoiceAssignmentReader`.
struct VoiceAssignmentBatch;
}  // namespace olvarn::voices

namespace olvarn::transcript {

// The session's last-activity instant: set to the session's start, moved to now by speech starts
// and by turn updates with text; the silence watcher reads it.
class ActivityClock {
 public:
  ActivityClock(runtime::Clock& clock, Instant session_start) : clock_(clock), last_(session_start) {}
  // Sets the instant to the clock's now. Never blocks beyond the short lock.
  void touch();
  // The last activity.
  [[nodiscard]] Instant last() const;

 private:
  runtime::Clock& clock_;
  mutable std::mutex mutex_;
  Instant last_;
};

// What the engine reads of a voice assignment item.
struct VoiceAssignment {
  std::uint32_t connection = 0;
  std::uint32_t voice = 0;
  std::uint32_t person = 0;
};
struct VoiceAssignmentList {
  std::vector<VoiceAssignment> assignments;
  std::shared_ptr<const voices::PeopleSnapshot> people;  // relayed as `People` when present
};
// Turns voice identification's item into the list above; supplied by whoever starts the engine.
using VoiceAssignmentReader = std::function<VoiceAssignmentList(const voices::VoiceAssignmentBatch&)>;

// The channel's turn that has not been closed yet.
struct OpenTurn {
  RecognitionUpdate update;  // the latest partial update, unfiltered
  std::optional<RecognitionTiming> timing;
  std::optional<std::string> published_text;  // trimmed text last published; none when blank
  std::optional<Instant> first_update;        // receive instant of the first partial
  std::optional<Instant> first_capture;       // capture of the turn's first audio
  std::uint32_t connection = 0;
  std::uint32_t turn = 0;
  std::uint32_t updates = 0;
  [[nodiscard]] TurnKey key() const { return {connection, turn}; }
};

struct SpeakerState {
  std::optional<OpenTurn> open;
  std::optional<Instant> last_latency;  // receive instant of the last Latency sent
  std::optional<TurnKey> last_closed;
};

struct EngineState {
  EngineState(EngineConfig config_, Instant session_start_, std::shared_ptr<TranscriptStore> store_,
              std::shared_ptr<ActivityClock> activity_, VoiceAssignmentReader read_voice_assignments_ = {})
      : session_start(session_start_),
        store(std::move(store_)),
        activity(std::move(activity_)),
        echo(config_, session_start_),
        config(config_),
        read_voice_assignments(std::move(read_voice_assignments_)) {
    assert(store && "the engine needs the session's store");
  }

  Instant session_start;                    // origin of every millisecond value of the session
  std::shared_ptr<TranscriptStore> store;   // never null
  std::shared_ptr<ActivityClock> activity;  // null: activity is not tracked
  std::array<std::optional<SpeakerState>, 2> speakers;  // by speaker byte, made when first needed
  EchoFilter echo;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> persons;  // (connection, voice) -> person
  EngineConfig config;
  VoiceAssignmentReader read_voice_assignments;
};

// The events one input produces, in sending order. Never fails.
[[nodiscard]] std::vector<SessionEvent> handle_engine_input(EngineState& state, asr::SttEvent input);
// Records the persons, re-publishes the stored "them" turns they affect and relays the snapshot.
[[nodiscard]] std::vector<SessionEvent> handle_voice_assignments(EngineState& state, const VoiceAssignmentList& list);
// Closes the channel's open turn for `reason`: its final form, `TurnClosed` and `Speech` false
// (only its withdrawal when nothing final is left). Empty without an open turn.
[[nodiscard]] std::vector<SessionEvent> close_open_turn(EngineState& state, Speaker channel, CloseReason reason);
// The input has closed: every open turn closed with "stop" ("them" first). End is not included.
[[nodiscard]] std::vector<SessionEvent> close_all_open_turns(EngineState& state);
// The partial-update and final-segment steps of `handle_engine_input` for one channel's event.
[[nodiscard]] std::vector<SessionEvent> handle_partial_update(EngineState& state, Speaker channel,
                                                              std::uint32_t connection, RecognitionUpdate update,
                                                              const std::optional<RecognitionTiming>& timing,
                                                              Instant received_at);
[[nodiscard]] std::vector<SessionEvent> handle_final_segment(EngineState& state, Speaker channel,
                                                             std::uint32_t connection, RecognitionUpdate update,
                                                             const std::optional<RecognitionTiming>& timing,
                                                             Instant received_at);
// Re-tests the remembered "you" finals and the open "you" turn against the current "them" words.
[[nodiscard]] std::vector<SessionEvent> recheck_echo(EngineState& state);

// The turn for a segment. Start and end are placed on one time base (the capture clock when the
// timing knows the capture of the segment's audio, else the connection's first send, else the
// provider's own milliseconds), so endMs is never before startMs.
[[nodiscard]] TranscriptTurn build_turn(const EngineState& state, Speaker channel, std::uint32_t connection,
                                        const RecognitionUpdate& segment, bool is_final,
                                        const std::optional<RecognitionTiming>& timing);
// Upserts the turn under the store's write lock and appends one `TurnUpdated` per turn the store
// reports as changed.
void publish_turns(TranscriptStore& store, TranscriptTurn turn, std::vector<SessionEvent>& out);
// The turn that withdraws `turn_id`: empty text, final.
[[nodiscard]] TranscriptTurn withdrawal(std::string turn_id, Speaker speaker, std::uint64_t start_ms,
                                        std::uint64_t end_ms, std::optional<std::uint32_t> voice,
                                        std::optional<std::uint32_t> person);

// "stop" -> stop, "rotate" -> rotate, "idle" -> idle, "disconnect" and "failed" -> disconnect.
[[nodiscard]] CloseReason close_reason_for(asr::ConnectionEnd end);
// The mean (or lowest) of the confidences, rounded half away from zero to two decimals.
[[nodiscard]] float round_to_hundredths(double value);

// The engine task: handles every input, then on close ends the open turns, sends End and closes
// the bus (also when aborted, so consumers end) and the input queue.
boost::asio::awaitable<void> run_transcript_engine(runtime::UnboundedQueue<asr::SttEvent> input,
                                                   std::shared_ptr<SessionBus> bus, EngineConfig config,
                                                   Instant session_start, std::shared_ptr<TranscriptStore> store,
                                                   std::shared_ptr<ActivityClock> activity,
                                                   VoiceAssignmentReader read_voice_assignments = {});

}  // namespace olvarn::transcript
