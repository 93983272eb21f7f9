// The life of an overlay session: what the window's entry into meeting-overlay mode opens, and the
// one way it ends, whatever the reason.
//
//   session::open_overlay_session(app, assistant);                      // the overlay is up
//   (void)session::end_session(app, session::SessionEnd::mainMode);     // back to the main window
//   auto ending = session::end_session(app, session::SessionEnd::quit, clock);
//   co_await std::move(ending);                                         // its bounded waits
//
// `end_session` ends the same things for every reason, in this order, before it returns: the
// listening session (its wind-down goes on in the background), voice follow, the chat tasks, the
// card loop and the session's cards, the screenshots, and then the meeting record:
//
// | reason     | listening stop | meeting record                                  | the returned task waits            |
// |------------|----------------|-------------------------------------------------|------------------------------------|
// | mainMode   | window         | handed over, final upload within 15 s           | nothing                            |
// | signOut    | signOut        | dropped with every record of the sign-in        | nothing                            |
// | quit       | exit           | handed over by the task, within 5 s             | wind-down (12 s), records (6 s)    |
// | endAndQuit | user           | handed over, final upload within 15 s           | wind-down (12 s), records (15 s)   |
//
// A handed-over record starts its final upload only once listening has wound down (at most until
// its deadline), so the turns and cards that close while listening stops are in it. The sign-out
// hands its record over earlier, while the token still exists (desktop_auth/sign_out.hpp).
//
// Thread safety: any thread; `end_session` never blocks. The returned task holds the states it
// waits on, so it may outlast the shell; the clock must outlive it.
#pragma once

#include "runtime/asio.hpp"
#include "runtime/clock.hpp"

#include <cstdint>
#include <memory>

#include "listening/listening_state.hpp"
#include "meetings/meetings_state.hpp"
#include "shell/ipc.hpp"

namespace olvarn::session {

enum class SessionEnd : std::uint8_t { mainMode, signOut, quit, endAndQuit };

// The window entered meeting-overlay mode: with the assistant, the session's meetings slot is put
// in place, so that a listening session started now records into meetings.
void open_overlay_session(shell::AppHandle& app, bool assistant);

// Ends the session for `reason` (see above) and returns the task of its bounded waits; dropping
// the task unstarted skips them.
[[nodiscard]] boost::asio::awaitable<void> end_session(shell::AppHandle& app, SessionEnd reason,
                                                       runtime::Clock& clock = runtime::system_clock());

// Lets the meetings wait for the listening wind-down before a handed-over record's final upload.
void join_meetings_to_listening(meetings::MeetingsState& meetings, std::shared_ptr<listening::ListeningState> listening);

}  // namespace olvarn::session
