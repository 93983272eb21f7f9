/*
 * Turns a card state into what the meeting record keeps and stores it there as a numbered change.
 * record_vyr_in_meeting finds the session's meeting, meeting_action decides between an entry, a
 * removal and nothing, and put_change writes the result under the record's lock. Text is cleaned
 * and cut before that lock is taken.
 */
#include "vyrs/meeting_mirror.hpp"

#include <algorithm>

#include "meetings/meeting_queue.hpp"
#include "shell/ipc.hpp"
#include "transcript/text.hpp"

namespace olvarn::vyrs {

namespace {

namespace text = transcript::text;

constexpr std::size_t kKindUnits = 40;
constexpr std::size_t kQuestionUnits = 500;
constexpr std::size_t kAnswerUnits = 8000;
constexpr std::size_t kTriggerIds = 20;
constexpr std::uint64_t kQuestionEndMax = 2147483647;

// The card's question cleaned as the meeting keeps it; none when nothing is left.
std::optional<std::string> clean_question(const std::optional<std::string>& question) {
  if (!question) return std::nullopt;
  std::string kept = meetings::normalize_text(*question, kQuestionUnits);
  if (kept.empty()) return std::nullopt;
  return kept;
}

// Stores one change per card id, so a later state replaces the earlier one under a higher sequence
// number. An empty vyr stays in the map as a removal. The flags are checked under the same lock as
// the write, so closing cannot slip in between.
void put_change(meetings::MeetingRecord& meeting, const std::string& vyr_id, std::optional<meetings::MeetingVyr> vyr) {
  std::lock_guard lock(meeting.mutex);
  if (meeting.meeting_closed || meeting.saving_off) return;
  ++meeting.change_seq;
  meeting.vyr_changes[vyr_id] = meetings::MeetingVyrChange{std::move(vyr), meeting.change_seq};
}

}  // namespace

std::shared_ptr<meetings::MeetingsState> current_meeting_handle(shell::AppHandle& app) {
  return app.states().try_get<meetings::MeetingsState>();
}

MeetingAction meeting_action(const Vyr& card) {
  std::string_view status;
  auto question = clean_question(card.question);
  switch (card.status) {
    case VyrCardStatus::Detecting:
    case VyrCardStatus::Answering: return {};
    case VyrCardStatus::Suggested: status = "suggested"; break;
    case VyrCardStatus::Done: status = "done"; break;
    case VyrCardStatus::Error: status = "error"; break;
    case VyrCardStatus::Cancelled:
      // A stopped card with neither question nor answer text leaves nothing worth keeping, so it
      // becomes a removal; with either one it is kept as "stopped".
      if (!question && text::is_blank(card.answer)) return {true, std::nullopt};
      status = "stopped";
      break;
    case VyrCardStatus::Dismissed: return {true, std::nullopt};
  }
  meetings::MeetingVyr vyr;
  vyr.vyr_id = card.vyr_id;
  vyr.status = std::string(status);
  vyr.mode = std::string(word(card.mode));
  if (card.kind) {
    // Trimmed before cutting, so leading spaces do not use up the 40 units. A blank kind stays
    // unset.
    const std::string_view kind = truncate_utf16(text::trim_unicode(*card.kind), kKindUnits);
    if (!kind.empty()) vyr.kind = std::string(kind);
  }
  vyr.question = std::move(question);
  vyr.answer = std::string(truncate_utf16(card.answer, kAnswerUnits));
  for (const auto& id : card.trigger_turn_ids) {
    // Counts accepted ids, so invalid ones do not use up the 20 places.
    if (vyr.trigger_turn_ids.size() == kTriggerIds) break;
    if (is_valid_turn_id(id)) vyr.trigger_turn_ids.push_back(id);
  }
  // Zero means no known end and leaves the field unset; a larger value than the maximum is lowered
  // to it, so 3000000000 becomes 2147483647.
  if (card.question_end_ms != 0) vyr.question_end_ms = std::min(card.question_end_ms, kQuestionEndMax);
  vyr.created_at = card.created_at_ms;
  return {true, std::move(vyr)};
}

void record_vyr_in_meeting(meetings::MeetingsState& meetings, const std::shared_ptr<meetings::MeetingSlot>& slot,
                           const Vyr& card) {
  const auto meeting = meetings::session_meeting(meetings, slot);
  if (!meeting) return;
  auto action = meeting_action(card);
  if (!action.record) return;
  put_change(*meeting, card.vyr_id, std::move(action.vyr));
}

}  // namespace olvarn::vyrs
