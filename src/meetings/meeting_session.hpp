// The meetings side of an overlay session: `set_meeting` switches saving on and off and opens the
// session's record, the recorder feeds the open record from the session bus, and chat exchanges
// are recorded into the record of their session.
//
//   auto status = set_meeting(*state, overlay_up, session_id, agent_id, save, starter);
//   rt.spawn(meeting_recorder_task(state, slot, bus->subscribe(), store, metrics), "meeting-recorder");
//   record_chat_exchange(*state, session_id, conversation_id, exchange);
//
// Thread safety: any thread. `set_meeting` never reconciles a record itself while a recorder is
// attached: it asks the recorder, which handles the bus's turns in order, so a turn finalised in
// between is neither marked removed nor overwritten by older text.
#pragma once

#include "runtime/asio.hpp"

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "meetings/meeting_queue.hpp"
#include "meetings/meeting_records.hpp"
#include "transcript/store.hpp"

namespace olvarn::meetings {

inline constexpr std::string_view kSaveOutsideSession = "Meetings can be saved only during a session.";
inline constexpr std::string_view kSessionNotSaveable = "This session can't be saved.";

// The slot of the current overlay session, created when missing.
[[nodiscard]] std::shared_ptr<MeetingSlot> session_slot(MeetingsState& state);
// Puts an empty slot in place when there is none: the window entered meeting-overlay mode with
// the assistant, so a listening session started now records into meetings.
void open_session_meeting_slot(shell::AppHandle& app);

[[nodiscard]] tl::expected<MeetingSaveStatus, std::string> set_meeting(MeetingsState& state, bool overlay_mode,
                                                                     const std::string& session_id,
                                                                     const std::optional<std::string>& agent_id,
                                                                     std::optional<bool> save,
                                                                     const MeetingStarter& starter);

// Opens a new record of the session in `slot` as `set_meeting` does, replacing (and handing over)
// an open one; with `carried`, the new record takes over what that finished record still held.
[[nodiscard]] tl::expected<MeetingSaveStatus, std::string> open_record(MeetingsState& state,
                                                                     const std::shared_ptr<MeetingSlot>& slot,
                                                                     const std::string& session_id,
                                                                     const std::optional<std::string>& agent_id,
                                                                     const MeetingStarter& starter,
                                                                     MeetingRecord* carried);

// Feeds the open record from the session bus until the session ends or the bus closes: final
// turns, people snapshots, a full reconcile after a lag, and the reconciles `set_meeting` asks for.
// The session's metrics recorder (may be null) takes the slot's metric events meanwhile.
asio::awaitable<void> meeting_recorder_task(std::shared_ptr<MeetingsState> state, std::shared_ptr<MeetingSlot> slot,
                                            transcript::SessionReceiver receiver,
                                            std::shared_ptr<transcript::TranscriptStore> store,
                                            std::shared_ptr<metrics::MetricsRecorder> recorder);

// A sign-out the server refused: the session goes on, and its saving with it, in a new record of
// the same session and agent opened as `set_meeting` opens one, which takes over what the finished
// record could not deliver (and its meeting on the server, unless that was ended). Saving off when
// the sign-out finished no record or saving was switched off in it.
MeetingSaveStatus resume_after_refused_sign_out(MeetingsState& state);

// Records the exchange into the open record of that session, else into the first queued one.
// Either way `exchanges_handed_in` moves on once it is done.
void record_chat_exchange(MeetingsState& state, const std::string& session_id, const std::string& conversation_id,
                          const ChatExchange& exchange);

}  // namespace olvarn::meetings
