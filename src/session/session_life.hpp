// The life of an overlay session: what the window's entry into meeting-overlay mode opens, and the
// one way it ends, whatever the reason.
//
//   session::open_overlay_session(app, assistant);                      // the overlay is up
//   (void)session::end_session(app, session::SessionEnd::mainMode);     // back to the main window
//   auto ending = session::end_session(app, session::SessionEnd::exit, clock);
//   co_await std::move(ending);                                         // its bounded waits
//
// `end_session` is the only place that ends a session's things. For every reason but the two of a
// sign-out it takes the session out (`overlay_session_on` answers false from then on, and the
// desktop side releases the session shortcuts) and then ends, in this order and before it
// returns: the listening session (its wind-down goes on in the background), voice follow, the
// chat tasks, the card loop and the session's cards, the screenshots, and the meeting record; then
// it tells the pages ("vyr:session-ended" {"reason": word}) when a session was running:
//
// | reason         | listening stop | meeting record                                     | the returned task waits           |
// |----------------|----------------|----------------------------------------------------|-----------------------------------|
// | mainMode       | window         | handed over, final upload within 15 s              | nothing                           |
// | windowClose    | window         | handed over, final upload within 15 s              | nothing (the exit request waits)  |
// | exit           | exit           | handed over by the task; every record within 5 s   | wind-down (12 s), records (6 s)   |
// | updateInstall  | exit           | as exit                                            | wind-down (12 s), records (6 s)   |
// | endAndQuit     | user           | handed over, final upload within 15 s              | wind-down (12 s), records (15 s)  |
// | sessionGone    | signOut        | left for the local sign-out, which drops it        | nothing                           |
//
// A sign-out is settled with the server while its token is still saved, and may be refused, so it
// ends the session in two steps. `signOut`, before the request, stops listening (reason signOut)
// and hands the open record over, finishing it and the ones handed over earlier within 8 s (the
// returned task), and the end request of a record delivered in time within 8 s more, so the
// server's meeting is ended before the token is revoked; the session itself goes on.
// `signOutRefused` then leaves the user in that session, saving (when it saved) into a new record
// of it in a new meeting slot that takes over whatever the finished one could not deliver, and
// tells the pages that record's status ("vyr:meeting-status"). A confirmed sign-out ends the rest
// with `sessionGone`, as a sign-in the server reports gone does, and as a sign-in of another
// account does once the records of the first are finished under its own token.
//
// A second end finds no session: it ends nothing more (the stops find nothing running) and tells
// nobody, but its waits are the reason's own, so an exit after a return to the main window still
// waits for the records that return handed over. A handed-over record starts its final upload only
// once listening has wound down (at most until its deadline), so the turns and cards that close
// while listening stops are in it.
//
// Thread safety: any thread; `end_session` never blocks. The returned task holds the states it
// waits on, so it may outlast the shell; the clock must outlive it.
#pragma once

#include "runtime/asio.hpp"
#include "runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

#include "listening/listening_state.hpp"
#include "meetings/meetings_state.hpp"
#include "session_state/overlay_session.hpp"
#include "shell/ipc.hpp"

namespace olvarn::session {

// How long a sign-out's end waits for the meeting records' final uploads, and how much longer for
// the end request of a record whose changes all went out within that.
inline constexpr std::chrono::seconds kSignOutMeetingLimit{8};
inline constexpr std::chrono::seconds kSignOutEndGrace{8};

// The window entered meeting-overlay mode: the session opens (the desktop side registers its
// shortcuts) and, with the assistant, the session's meetings slot is put in place, so that a
// listening session started now records into meetings.
void open_overlay_session(shell::AppHandle& app, bool assistant);

// Ends the session for `reason` (see above) and returns the task of its bounded waits; dropping
// the task unstarted skips them.
[[nodiscard]] boost::asio::awaitable<void> end_session(shell::AppHandle& app, SessionEnd reason,
                                                       runtime::Clock& clock = runtime::system_clock());

// Lets the meetings wait for the listening wind-down before a handed-over record's final upload.
void join_meetings_to_listening(meetings::MeetingsState& meetings, std::shared_ptr<listening::ListeningState> listening);

}  // namespace olvarn::session
