// What enters a meeting record: finalised turns, reconciling with the whole transcript, chat
// exchanges, people snapshots, and the switch that pauses saving. Every recorded change moves the
// record's `change_seq` on and is stamped with the new value.
//
//   collect_turns(*meeting, turn);                       // one final turn from the session bus
//   add_to_meeting(*meeting, transcript_turns);          // the whole transcript, after a gap
//   record_similarity(*meeting, snapshot);               // ignored unless well-formed
//   record_exchange(*meeting, conversation_id, exchange);
//   set_meeting_saving(*meeting, false);
//
// Nothing is recorded while the record is closed (`meeting_closed`) or saving is off.
//
// Thread safety: any thread. The record lock and the known-ids lock are each held only for one
// map or set operation, never together.
#pragma once

#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "meetings/meetings_state.hpp"
#include "transcript/turn.hpp"

namespace olvarn::meetings {

// The longest prefix of whole characters of at most `limit` UTF-16 units (above U+FFFF counts 2).
[[nodiscard]] std::string_view truncate_utf16(std::string_view text, std::size_t limit);
// Trimmed of Unicode white space, cut to `limit` units, trimmed at the end again.
[[nodiscard]] std::string normalize_text(std::string_view text, std::size_t limit);

// Records one transcript turn: ignored unless final; an empty final text removes the turn.
void collect_turns(MeetingRecord& meeting, const transcript::TranscriptTurn& turn);
// Reconciles the record with `turns`, the whole current transcript: recorded turns missing from it
// are removed, every turn is recorded again. With `could_hold`, only the recorded turns among those
// ids can be missing (the transcript of a later listening session never holds an earlier one's).
void add_to_meeting(MeetingRecord& meeting, std::span<const transcript::TranscriptTurn> turns,
                    const std::set<std::string>* could_hold = nullptr);

// Closes the record and frees its undelivered changes (turns, cards, exchanges, the similarity
// snapshot), counting them in `discarded`; returns how many went now. Takes the record's lock.
std::size_t close_and_discard(MeetingRecord& meeting);

// Whether the snapshot is well-formed: at most 99 persons, each 1..99 and none twice, one row per
// person, one finite value per person in each row.
[[nodiscard]] bool is_valid_similarity(const SpeakerSimilarity& snapshot);
// Stores a well-formed snapshot (scores clamped to -1..1) as the pending similarity.
void record_similarity(MeetingRecord& meeting, const SpeakerSimilarity& snapshot);

// Why an exchange was not recorded; the word is logged.
enum class ExchangeRefusal : std::uint8_t { None, Invalid, Empty };
// The exchange as the meeting keeps it, or why it is refused.
[[nodiscard]] tl::expected<MeetingMessage, ExchangeRefusal> make_meeting_message(std::string_view conversation_id,
                                                                               const ChatExchange& exchange);
// Records the exchange (replacing one of the same id) unless it is refused; logs a refusal.
ExchangeRefusal record_exchange(MeetingRecord& meeting, std::string_view conversation_id,
                                const ChatExchange& exchange);

// Switches saving on or off; when that changes anything it logs, records "meeting.saving" and
// tells the status sink.
void set_meeting_saving(MeetingRecord& meeting, bool enabled);

// Records a metric event through the record's metrics holder; nothing while no listening session
// feeds it.
void record_meeting_metric(const MeetingRecord& meeting, std::string_view event, const nlohmann::ordered_json& fields);

// The save status: saving is (no trouble or retrying) and not paused.
struct MeetingSaveStatus {
  bool saving = true;
  std::optional<SaveTrouble> trouble;
  friend bool operator==(const MeetingSaveStatus&, const MeetingSaveStatus&) = default;
};
[[nodiscard]] MeetingSaveStatus save_status(MeetingRecord& meeting);
// {"saving":…,"trouble":…} with the keys in this order.
[[nodiscard]] std::string serialize_meeting_status(const MeetingSaveStatus& status);

}  // namespace olvarn::meetings
