// The engine task and the dispatch of its inputs.
#include "transcript/engine.hpp"

#include <variant>

namespace olvarn::transcript {

void ActivityClock::touch() {
  // The clock is read before locking, so the mutex covers nothing but the assignment.
  const Instant now = clock_.now();
  std::lock_guard lock(mutex_);
  last_ = now;
}

Instant ActivityClock::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

// A failed connection closes its turn with the same reason as a disconnect. The switch has no
// default, which lets compilers warn about an unhandled enumerator; the final return covers values
// outside the enumeration.
CloseReason close_reason_for(asr::ConnectionEnd end) {
  switch (end) {
    case asr::ConnectionEnd::Stop:
      return CloseReason::Stop;
    case asr::ConnectionEnd::Rotate:
      return CloseReason::Rotate;
    case asr::ConnectionEnd::Idle:
      return CloseReason::Idle;
    case asr::ConnectionEnd::Disconnect:
    case asr::ConnectionEnd::Failed:
      return CloseReason::Disconnect;
  }
  return CloseReason::Disconnect;
}

std::vector<SessionEvent> handle_voice_assignments(EngineState& state, const VoiceAssignmentList& list) {
  std::vector<SessionEvent> out;
  for (const VoiceAssignment& assignment : list.assignments) {
    // A repeated connection and voice pair overwrites the earlier person, so the last assignment
    // in the list wins.
    state.persons.insert_or_assign({assignment.connection, assignment.voice}, assignment.person);
    std::vector<TranscriptTurn> changed;
    {
      // The writer lives only inside this block and is released before the events are built; each
      // assignment takes its own.
      auto writer = state.store->write();
      changed = writer->assign_person_to_voice_turns(assignment.connection, assignment.voice, assignment.person);
    }
    for (auto& turn : changed) out.emplace_back(TurnUpdated{std::move(turn)});
  }
  // Goes last, after the turn updates of the same batch, and only when the list carries people.
  if (list.people) out.emplace_back(People{list.people});
  return out;
}

// Turns one input into the events to publish, in sending order; an empty vector means there is
// nothing to tell. The input is taken by value so that interim and final updates can be moved into
// their handlers.
std::vector<SessionEvent> handle_engine_input(EngineState& state, asr::SttEvent input) {
  if (auto* recognition = std::get_if<asr::SttRecognition>(&input.item)) {
    const Speaker channel = recognition->channel;
    if (std::holds_alternative<asr::SpeechStarted>(recognition->event)) {
      // The activity clock is optional, and speech is reported even without one.
      if (state.activity) state.activity->touch();
      return {Speech{channel, true}};
    }
    if (auto* interim = std::get_if<asr::Interim>(&recognition->event)) {
      return handle_partial_update(state, channel, recognition->connection, std::move(interim->update),
                                   recognition->timing, recognition->received_at);
    }
    if (auto* final = std::get_if<asr::Final>(&recognition->event)) {
      return handle_final_segment(state, channel, recognition->connection, std::move(final->update),
                                  recognition->timing, recognition->received_at);
    }
    return {};
  }
  if (const auto* ended = std::get_if<asr::SttConnectionEnded>(&input.item)) {
    // Each channel has its own slot, so the end of one channel's connection never closes the
    // other's turn. If the open turn belongs to connection 3, a notice for connection 2 is
    // ignored.
    const auto& slot = state.speakers[static_cast<std::size_t>(ended->channel)];
    // A late notice of an earlier connection (after a reconnect) leaves the new turn open.
    if (!slot || !slot->open || slot->open->connection != ended->connection) return {};
    return close_open_turn(state, ended->channel, close_reason_for(ended->end));
  }
  const auto& voices = std::get<asr::SttVoiceAssignments>(input.item);
  // Without a batch or a reader function there is nothing to apply, and calling an empty
  // std::function would throw.
  if (!voices.batch || !state.read_voice_assignments) return {};
  return handle_voice_assignments(state, state.read_voice_assignments(*voices.batch));
}

boost::asio::awaitable<void> run_transcript_engine(runtime::UnboundedQueue<asr::SttEvent> input,
                                                   std::shared_ptr<SessionBus> bus, EngineConfig config,
                                                   Instant session_start, std::shared_ptr<TranscriptStore> store,
                                                   std::shared_ptr<ActivityClock> activity,
                                                   VoiceAssignmentReader read_voice_assignments) {
  // However the task ends (also by abort), consumers see the bus closed and producers find the
  // queue closed, so nothing piles up behind an engine that is gone.
  struct Closer {
    std::shared_ptr<SessionBus> bus;
    runtime::UnboundedQueue<asr::SttEvent> input;
    Closer(std::shared_ptr<SessionBus> b, runtime::UnboundedQueue<asr::SttEvent> q)
        : bus(std::move(b)), input(std::move(q)) {}
    // Not copyable, because a copy's destructor would close the queue and the bus while the engine
    // still runs.
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer() {
      input.close();
      bus->close();
    }
  };
  // Declared before the state, so it is destroyed after it: the closing happens once the engine's
  // state is gone.
  const Closer closer(bus, input);
  EngineState state(config, session_start, std::move(store), std::move(activity), std::move(read_voice_assignments));
  for (;;) {
    // An empty result ends the loop. Turns still open are then closed and their events sent ahead
    // of End, while the bus is still open; an aborted task skips both and only the closer runs.
    auto next = co_await input.pop();
    if (!next) break;
    for (auto& event : handle_engine_input(state, std::move(*next))) (void)bus->send(std::move(event));
  }
  for (auto& event : close_all_open_turns(state)) (void)bus->send(std::move(event));
  (void)bus->send(End{});
}

}  // namespace olvarn::transcript
