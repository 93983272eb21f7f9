/*
 * Keeps at most one running loop in the shared record, under its mutex. Installing a loop gives it
 * a new generation and retires the earlier one. The commands get a queue handle, and a loop that
 * ends must present its generation, so a replaced loop cannot overwrite its successor's record.
 */
#include "vyrs/vyrs_state.hpp"

namespace olvarn::vyrs {

DetectionMode effective_detection_mode(VyrsState& state) {
  {
    std::lock_guard lock(state.session_mode_mutex);
    if (state.session_mode) return *state.session_mode;
  }
  return saved_detection_mode(state);
}

DetectionMode saved_detection_mode(VyrsState& state) {
  std::lock_guard lock(state.mode_mutex);
  return state.mode_preference;
}

void store_session_agent(VyrsState& state, std::optional<std::string> agent_id, std::optional<DetectionMode> mode) {
  std::lock_guard agent_lock(state.session_agent->mutex);
  std::lock_guard mode_lock(state.session_mode_mutex);
  const bool same_agent = agent_id && state.session_agent->agent_id && *agent_id == *state.session_agent->agent_id;
  // With agent "a" on Auto, storing "a" with Assist keeps Auto, while storing "b" with none clears
  // the override. No agent after no agent does not count as the same one, so the given mode is
  // set.
  if (!same_agent || !state.session_mode) state.session_mode = mode;
  state.session_agent->agent_id = std::move(agent_id);
}

std::optional<VyrCommandQueue> running_loop_commands(VyrsState& state) {
  std::lock_guard lock(state.shared->mutex);
  if (!state.shared->running) return std::nullopt;
  return state.shared->running->commands;
}

VyrStatus fallback_vyr_status(DetectionMode mode) {
  VyrStatus status;
  status.state = VyrStatusState::Idle;
  status.auto_ = mode == DetectionMode::Auto;
  status.detection_mode = mode;
  return status;
}

LoopStart install_vyr_loop(VyrsShared& shared, std::shared_ptr<metrics::MetricsRecorder> metrics) {
  // Declared before the lock, so the old loop is destroyed after the mutex is released.
  std::unique_ptr<RunningVyrLoop> previous;
  std::lock_guard lock(shared.mutex);
  previous = std::move(shared.running);
  if (previous) previous->stop.set(true);
  ++shared.loop_generation;
  // After 4294967295 the counter wraps to 0 and is moved on to 1.
  if (shared.loop_generation == 0) shared.loop_generation = 1;
  shared.cards.clear();
  shared.running = std::make_unique<RunningVyrLoop>(std::move(metrics), shared.loop_generation);
  return LoopStart{shared.loop_generation, shared.running->commands, shared.running->stop.reader()};
}

std::unique_ptr<RunningVyrLoop> finish_vyr_loop_locked(VyrsShared& shared, std::uint32_t generation,
                                                       std::vector<Vyr> final_cards) {
  if (!shared.running || shared.running->generation != generation) return nullptr;
  shared.cards = std::move(final_cards);
  return std::move(shared.running);
}

void finish_vyr_loop(VyrsShared& shared, std::uint32_t generation, std::vector<Vyr> final_cards) {
  std::unique_ptr<RunningVyrLoop> ended;
  std::lock_guard lock(shared.mutex);
  ended = finish_vyr_loop_locked(shared, generation, std::move(final_cards));
}

void stop_vyr_tasks(VyrsState& state) {
  std::lock_guard lock(state.shared->mutex);
  // The loop stays in the record so that its finish can still match the generation and leave its
  // final cards.
  if (state.shared->running) state.shared->running->stop.set(true);
}

void reset_vyr_session(VyrsState& state) {
  std::unique_ptr<RunningVyrLoop> ended;
  {
    std::lock_guard lock(state.shared->mutex);
    // With the loop taken out, its later finish finds no match, and its final cards are dropped
    // instead of refilling the emptied list.
    ended = std::move(state.shared->running);
    if (ended) ended->stop.set(true);
    state.shared->cards.clear();
  }
  ended.reset();
  store_session_agent(state, std::nullopt, std::nullopt);
}

}  // namespace olvarn::vyrs
