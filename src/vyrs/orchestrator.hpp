// The card orchestrator: everything the card pipeline knows during one listening session (recent
// turns, the question candidate waiting to settle, the one running request, the cards, pauses,
// limits and caps) and its pure step. `handle_vyr_input` takes the state, one input and the session
// time, changes the state and returns the effects to apply, in order; it performs no input or
// output, starts no timer and reads no clock.
//
//   VyrOrchestrator state(VyrConfig{}, epoch_ms, generation, DetectionMode::Auto);
//   auto effects = handle_vyr_input(state, TickInput{}, 0);        // emits the first status
//   effects = handle_vyr_input(state, BusInput{TurnClosed{...}}, now);
//   if (auto due = next_vyr_deadline(state)) wake_at(*due);         // then send TickInput{}
//
// Thread safety: the state belongs to the card task alone; one input at a time.
#pragma once

#include "vyrs/classifier.hpp"
#include "vyrs/context.hpp"
#include "vyrs/orchestrator_types.hpp"
#include "vyrs/policy.hpp"
#include "vyrs/records.hpp"
#include "vyrs/turns.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace olvarn::vyrs {

// Refusals of an Answer press.
inline constexpr std::string_view kAnswerStoppedText = "Turn on system audio to use Answer.";
inline constexpr std::string_view kNothingToAnswerText = "Nothing to answer yet. Olvarn answers what the other side says.";
// The error of a manual card the server found no question in.
inline constexpr std::string_view kNoQuestionText =
    "Olvarn couldn't find a question to answer. Press Answer again after they ask.";

// One card as the orchestrator keeps it.
struct VyrCardEntry {
  std::string vyr_id;  // "vyr-<generation>-<sequence>"
  VyrMode mode = VyrMode::Auto;
  VyrCardStatus status = VyrCardStatus::Detecting;
  bool visible = false;  // has been shown
  bool dirty = false;    // changed since its last emission
  CancelReason cancel_reason = CancelReason::None;
  std::uint32_t attempts = 1;
  std::vector<std::string> trigger_turn_ids;
  std::optional<std::string> question;
  std::optional<std::string> kind;
  std::string answer;
  std::uint64_t answer_units = 0;  // characters of the answer
  std::vector<ResolvedCitation> citations;
  std::optional<Knowledge> knowledge;
  std::uint64_t question_end_ms = 0;  // transcript time
  std::uint64_t created_at_ms = 0;    // session clock from here on
  std::uint64_t requested_at_ms = 0;
  std::optional<std::uint64_t> shown_at_ms;
  std::optional<std::uint64_t> first_delta_at_ms;
  std::optional<std::uint64_t> last_emitted_at_ms;
  std::optional<std::string> error;
  bool reply_restarted = false;  // restarted once for the user's reply
};

// The question candidate waiting to settle.
struct PendingCandidate {
  std::vector<std::string> turn_ids;  // in the order added, no repeats
  std::string trigger_turn_id;        // the latest merged
  std::uint64_t first_start_ms = 0;
  std::uint64_t question_end_ms = 0;  // end of the latest merged turn
  std::uint64_t latest_end_ms = 0;    // the largest end seen
  std::uint64_t created_at_ms = 0;
  std::uint64_t deadline_ms = 0;
  bool question_mark = false;
  bool restored = false;  // put back from an aborted request: dropped, not fired, at its deadline
  Signal signal = Signal::SemanticReview;
};

struct InFlightRequest {
  std::string vyr_id;
  FireRequest fire;
  std::vector<std::string> turn_ids;  // the turns its request carries
  std::uint64_t request_id = 0;
  bool manual = false;
  bool answer = false;         // asked for an answer
  std::string question_text;   // the question's turn texts, for the local duplicate test
};

struct QueuedRequest {
  FireRequest fire;
  std::uint64_t queued_at_ms = 0;
};

struct ManualBatch {
  std::vector<std::uint64_t> reply_ids;  // in arrival order
  std::uint64_t deadline_ms = 0;
};

struct SupersededCard {
  std::string vyr_id;
  std::string trigger_turn_id;
};

struct VyrOrchestrator {
  VyrOrchestrator(const VyrConfig& config_, std::uint64_t epoch_ms_, std::uint32_t loop_generation_,
                  DetectionMode mode)
      : config(config_),
        detection_on(mode != DetectionMode::Off),
        detection_mode(mode),
        recent_questions(config_.duplicate_window_ms),
        epoch_ms(epoch_ms_),
        loop_generation(loop_generation_) {}

  VyrConfig config;
  DetectionConditions conditions;  // error streak, pause, server limit, unavailable reason
  bool detection_on;
  DetectionMode detection_mode;
  std::optional<VyrStatus> last_status;
  std::deque<std::uint64_t> rolling_window;  // times of automatic requests, oldest first
  std::uint64_t auto_requests = 0;
  std::uint64_t auto_cards_shown = 0;
  TurnWindow window;
  std::deque<VyrCardEntry> card_ring;  // oldest first
  std::optional<PendingCandidate> pending;
  std::optional<InFlightRequest> in_flight;
  std::optional<QueuedRequest> queued_request;
  std::optional<ManualBatch> manual_batch;
  std::optional<SupersededCard> superseded_card;
  RecentQuestions recent_questions;
  std::uint64_t epoch_ms;  // wall clock at the task's start
  std::uint64_t card_sequence = 0;
  std::uint64_t request_sequence = 0;
  std::uint64_t emission_counter = 0;
  std::uint32_t loop_generation;
  bool stopped = false;
};

// One step: dispatch the input, run the due tick work, emit the status when it changed.
[[nodiscard]] std::vector<VyrEffect> handle_vyr_input(VyrOrchestrator& state, VyrInput input, std::uint64_t now_ms);

// The earliest time the step must be woken with a TickInput; none while stopped or when nothing waits.
[[nodiscard]] std::optional<std::uint64_t> next_vyr_deadline(const VyrOrchestrator& state);

// The status as the web view shows it; clears a timed pause or limit whose end has passed.
[[nodiscard]] VyrStatus vyr_status(VyrOrchestrator& state, std::uint64_t now_ms);

// The public record of a card for the given revision, at session time `now_ms`.
[[nodiscard]] Vyr vyr_record(const VyrCardEntry& card, std::uint64_t epoch_ms, std::uint64_t revision,
                             std::uint64_t now_ms);

// Position of a card in the ring; none when it is not there.
[[nodiscard]] std::optional<std::size_t> find_vyr(const VyrOrchestrator& state, std::string_view vyr_id);

// Questions of answered cards (suggested or later, with an answer and a shown time), oldest first.
[[nodiscard]] std::vector<EarlierQuestion> recent_card_questions(const std::deque<VyrCardEntry>& ring);

}  // namespace olvarn::vyrs
