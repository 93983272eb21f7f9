// The queue of meeting records waiting for their final upload, and the waits of the program's end.
//
//   auto record = meetings::open_meeting(*state);                  // when a session starts saving
//   meetings::end_current_meeting(*state, clock);                  // the session ended: queue it
//   bool flushed = co_await meetings::wait_meetings_flushed(state, clock, 15s);
//   meetings::final_upload_done(*state, record);                   // the sync loop sent it
//
// A record is queued at most once. The sync loop sends what is queued and reports each final
// upload with `final_upload_done`; it must skip a record for which `belongs_to_current_account`
// is false, because the user has signed out since it was recorded and the saved token may now
// belong to someone else.
//
// Thread safety: every function may be called from any thread; each holds the state's lock only
// to take, put or read values. The awaitables time themselves on the clock they are given, which
// must outlive them.
#pragma once

#include "runtime/clock.hpp"

#include <memory>

#include "meetings/meetings_state.hpp"

namespace olvarn::shell {
class AppHandle;
}

namespace olvarn::meetings {

namespace asio = boost::asio;

using MeetingHandle = std::shared_ptr<MeetingRecord>;

// The final upload's deadline when a session ends, and the exit's limits.
inline constexpr std::chrono::seconds kSessionEndUploadLimit{15};
inline constexpr std::chrono::seconds kExitUploadLimit{5};

// Opens a new record for the current session (replacing an open one) and returns it.
MeetingHandle open_meeting(MeetingsState& state);
// The open record, or null (also when its sync has already ended).
[[nodiscard]] MeetingHandle current_meeting(MeetingsState& state);
// The record a listening session started with `slot` feeds: the open record while the slot is the
// state's, else the one that was open when its overlay session ended (kept until listening has
// wound down). With no slot, the open record.
[[nodiscard]] MeetingHandle session_meeting(MeetingsState& state, const std::shared_ptr<MeetingSlot>& slot);
// Whether the record is waiting for its final upload.
[[nodiscard]] bool is_pending(MeetingsState& state, const MeetingHandle& meeting);
// Queues the record for its final upload (nothing when it is already queued).
void push_pending_meeting(MeetingsState& state, const MeetingHandle& meeting);
// The record's final upload is done: marks it and takes it off the queue.
void final_upload_done(MeetingsState& state, const MeetingHandle& meeting);

// Takes the open record (and the session's slot) out and, unless it is already queued, queues it
// with a deadline of kSessionEndUploadLimit from now, and starts its final sync: at once with the
// state alone, through the finishing task (500 ms later) with the application. Nothing when no
// record is open.
void end_current_meeting(MeetingsState& state, runtime::Clock& clock = runtime::system_clock());
void end_current_meeting(shell::AppHandle& app, runtime::Clock& clock = runtime::system_clock());

// True while a record is open (its sync still running) or records wait for their final upload.
[[nodiscard]] bool has_unsaved_meetings(MeetingsState& state);
[[nodiscard]] bool has_unsaved_meetings(shell::AppHandle& app);

// Waits until no record is queued or `limit` has passed; true when the queue emptied.
asio::awaitable<bool> wait_meetings_flushed(std::shared_ptr<MeetingsState> state, runtime::Clock& clock,
                                            runtime::Clock::duration limit);
// The exit's flush: queues the open record (deadline kExitUploadLimit), brings the final phase of
// every record queued earlier forward to the same deadline, then waits at most kExitUploadLimit
// plus a second for the queue to empty. Never fails.
asio::awaitable<void> finish_meetings(std::shared_ptr<MeetingsState> state, runtime::Clock& clock);
// Sets the record's deadline to now + `limit`, waits 500 ms and then, within the deadline, until no
// listening session is winding down (the session's last turns and cards still arrive), starts the
// final sync with that deadline unless one is set, waits until its final
// upload is done or a second past the deadline, and takes it off the queue. Never fails.
// With an end grace, the end request may take that long past the moment every change was
// delivered, and the wait lasts until then (and a second).
asio::awaitable<void> meeting_finish_task(std::shared_ptr<MeetingsState> state, MeetingHandle meeting,
                                          runtime::Clock& clock, runtime::Clock::duration limit,
                                          runtime::Clock::duration end_grace = runtime::Clock::duration::zero());

// The meetings part of a sign-out, awaited before the token is deleted: takes the open record out
// and hands it over (unless it is already queued), finishes it within `limit`, and gives the
// records handed over earlier the same deadline. A record whose changes all went out in time has
// `end_grace` more for its end request, so the server's meeting is ended before the sign-out
// request revokes the token. Never fails.
asio::awaitable<void> finish_for_sign_out(std::shared_ptr<MeetingsState> state, runtime::Clock& clock,
                                          runtime::Clock::duration limit, runtime::Clock::duration end_grace);

// A local sign-out: moves the account epoch on and drops the open and the queued records and what
// the record a sign-out finished could not deliver, none of which may be sent under a later
// sign-in: their changes are freed and their sync tasks end. The session's slot goes too, so that
// nothing heard under this sign-in feeds a record opened after it. Returns how many undelivered
// changes were dropped (logged when not none).
std::size_t forget_account_meetings(MeetingsState& state, runtime::Clock& clock = runtime::system_clock());
// Whether the record was made under the current sign-in.
[[nodiscard]] bool belongs_to_current_account(MeetingsState& state, const MeetingRecord& meeting);

}  // namespace olvarn::meetings
