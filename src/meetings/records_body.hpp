// Records bodies: one batch cut from a meeting record's undelivered changes within a byte budget,
// and taking a delivered (or refused) batch out of them.
//
//   std::optional<MeetingDelta> delta;
//   { std::lock_guard lock(meeting.mutex); delta = build_meeting_delta(meeting); }
//   ... POST delta->body ...
//   { std::lock_guard lock(meeting.mutex); merge_sent_batch(meeting, *delta); }
//
// A batch takes at most 500 turns, 50 cards and 50 messages, and the pending similarity, while
// their compact JSON fits 921,600 bytes; the first entry is always taken. An entry changed while
// its batch was in flight keeps its newer change pending.
//
// Thread safety: both run with the record's `mutex` held by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "meetings/meetings_state.hpp"

namespace olvarn::meetings {

inline constexpr std::size_t kRecordsBudget = 921'600;

struct MeetingDelta {
  std::string body;  // the compact JSON records body
  std::vector<std::pair<std::string, std::uint64_t>> sent_turns;
  std::vector<std::pair<std::string, std::uint64_t>> sent_vyrs;
  std::vector<std::pair<std::string, std::uint64_t>> sent_messages;
  std::optional<std::uint64_t> similarity_sent;  // the revision of the similarity taken
  std::size_t turns = 0;
  std::size_t removed_turns = 0;
  std::size_t vyrs = 0;
  std::size_t removed_vyrs = 0;
  std::size_t messages = 0;
  std::size_t bytes = 0;  // the batch's estimated size
};

// The next batch; none when nothing is pending.
[[nodiscard]] std::optional<MeetingDelta> build_meeting_delta(const MeetingRecord& meeting);
// Takes the batch's entries out where they are unchanged since it was built.
void merge_sent_batch(MeetingRecord& meeting, const MeetingDelta& delta);

// Whether a live turn, live card or message is pending (what makes creating the meeting worth it).
[[nodiscard]] bool has_live_changes(const MeetingRecord& meeting);

}  // namespace olvarn::meetings
