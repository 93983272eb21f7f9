// Cards in the meeting record: every emitted card state (and a dismissal without a running loop)
// is mirrored into the open meeting of the session, finished cards as entries and dismissed or
// empty cancelled cards as removals.
//
//   auto meetings = current_meeting_handle(app);          // none without the meetings state
//   if (meetings) record_vyr_in_meeting(*meetings, slot, card);
//
// Thread safety: any thread; the meetings state's lock is held only to take the open record, the
// record's lock only for its flags, counter and map.
#pragma once

#include "meetings/meeting_records.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "meetings/meetings_state.hpp"
#include "vyrs/records.hpp"

namespace olvarn::shell {
class AppHandle;
}

namespace olvarn::vyrs {

// The meetings state, whose open record receives the cards; none when it is not registered.
[[nodiscard]] std::shared_ptr<meetings::MeetingsState> current_meeting_handle(shell::AppHandle& app);

// What the meeting keeps of a card state: an entry, a removal (none), or nothing at all while
// the card is not final (detecting, answering).
struct MeetingAction {
  bool record = false;                    // false: leave the meeting alone
  std::optional<meetings::MeetingVyr> vyr;  // none with record: the card is removed
};
[[nodiscard]] MeetingAction meeting_action(const Vyr& card);

// Mirrors one card state into the record of the listening session that started with `slot`
// (`session_meeting`; the open one when `slot` is null), unless it is closed or saving is off.
void record_vyr_in_meeting(meetings::MeetingsState& meetings, const std::shared_ptr<meetings::MeetingSlot>& slot,
                           const Vyr& card);

// The longest prefix of whole characters of at most `limit` UTF-16 units.
using meetings::truncate_utf16;

}  // namespace olvarn::vyrs
