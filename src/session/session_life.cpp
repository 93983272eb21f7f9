#include "session/session_life.hpp"

#include "listening/session_stop.hpp"

#include <chrono>
#include <optional>

#include "chat/chat_tasks.hpp"
#include "logging/log.hpp"
#include "meetings/meeting_queue.hpp"
#include "meetings/meeting_records.hpp"
#include "meetings/meeting_session.hpp"
#include "screenshot/clear_screenshots.hpp"
#include "voice_follow/end_voice_follow.hpp"
#include "vyrs/vyr_tasks.hpp"

namespace olvarn::session {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "vyr_lib::session";
constexpr auto kEndAndQuitMeetingsLimit = 15s;

std::optional<listening::StopReason> stop_reason(SessionEnd reason) {
  switch (reason) {
    case SessionEnd::mainMode:
    case SessionEnd::windowClose: return listening::StopReason::window;
    case SessionEnd::exit:
    case SessionEnd::updateInstall: return listening::StopReason::exit;
    case SessionEnd::signOut:
    case SessionEnd::sessionGone: return listening::StopReason::signOut;
    case SessionEnd::endAndQuit: return listening::StopReason::user;
    case SessionEnd::signOutRefused: return std::nullopt;
  }
  return listening::StopReason::exit;
}

boost::asio::awaitable<void> nothing_to_wait() { co_return; }

// The program ends: the wind-down, then the records, each within its bound.
boost::asio::awaitable<void> wait_for_the_end(SessionEnd reason, std::shared_ptr<listening::ListeningState> listening,
                                              std::shared_ptr<meetings::MeetingsState> meetings, runtime::Runtime& rt,
                                              runtime::Clock& clock) {
  if (listening) {
    auto stopped = listening::stop_listening_with_timeout(std::move(listening), rt, clock);
    co_await std::move(stopped);
  }
  if (!meetings) co_return;
  if (reason == SessionEnd::endAndQuit) {
    auto flushed = meetings::wait_meetings_flushed(std::move(meetings), clock, kEndAndQuitMeetingsLimit);
    (void)co_await std::move(flushed);
  } else {
    auto flushed = meetings::finish_meetings(std::move(meetings), clock);
    co_await std::move(flushed);
  }
}

// The sign-out's records, finished while the token that pays for them is still saved.
boost::asio::awaitable<void> finish_for_sign_out(std::shared_ptr<meetings::MeetingsState> meetings,
                                                 runtime::Clock& clock) {
  if (!meetings) co_return;
  auto finish = meetings::finish_for_sign_out(std::move(meetings), clock, kSignOutMeetingLimit, kSignOutEndGrace);
  co_await std::move(finish);
}

// What the session's end does to its meeting record, at once.
void end_meeting_record(shell::AppHandle& app, SessionEnd reason, runtime::Clock& clock) {
  switch (reason) {
    case SessionEnd::mainMode:
    case SessionEnd::windowClose:
    case SessionEnd::endAndQuit: meetings::end_current_meeting(app, clock); break;
    case SessionEnd::exit:
    case SessionEnd::updateInstall:  // the wait hands it over, once listening has stopped
    case SessionEnd::signOut:        // the wait hands it over and finishes it
    case SessionEnd::sessionGone:    // the local sign-out drops it with the sign-in's other records
    case SessionEnd::signOutRefused: break;
  }
}

}  // namespace

void open_overlay_session(shell::AppHandle& app, bool assistant) {
  if (assistant) meetings::open_session_meeting_slot(app);
  if (auto state = app.states().try_get<OverlaySessionState>()) state->open(assistant);
}

boost::asio::awaitable<void> end_session(shell::AppHandle& app, SessionEnd reason, runtime::Clock& clock) {
  // Taken now: the waits may outlast the shell.
  auto listening_state = app.states().try_get<listening::ListeningState>();
  auto meetings_state = app.states().try_get<meetings::MeetingsState>();
  auto session_state = app.states().try_get<OverlaySessionState>();
  runtime::Runtime& rt = app.runtime();

  if (reason == SessionEnd::signOutRefused) {
    // The user stays in the session as it was. Its record was finished while the sign-out waited
    // and taken out; saving goes on in a new record of the session, in a new slot, and the pages
    // learn the status of that one.
    if (session_state && session_state->on() && session_state->assistant() && meetings_state) {
      meetings::open_session_meeting_slot(app);
      const auto status = meetings::resume_after_refused_sign_out(*meetings_state);
      app.emit_text("vyr:meeting-status", meetings::serialize_meeting_status(status));
    }
    return nothing_to_wait();
  }

  if (listening_state) listening::end_listening_session(listening_state, rt, *stop_reason(reason), &app);
  if (reason == SessionEnd::signOut) {
    // Until the server confirms, the session keeps everything but its listening and its record.
    return finish_for_sign_out(std::move(meetings_state), clock);
  }

  const std::uint64_t ended = session_state ? session_state->take(reason) : 0;
  voice_follow::end_voice_follow(app);
  chat::abort_chat_tasks(app);
  vyrs::stop_vyr_tasks(app);
  vyrs::reset_vyr_session(app);
  screenshot::clear_screenshots(app);
  end_meeting_record(app, reason, clock);
  if (ended != 0) {
    OLVARN_INFO(kTarget, "session.end reason={}", session_end_word(reason));
    app.emit("vyr:session-ended", shell::Json{{"reason", session_end_word(reason)}});
  }

  switch (reason) {
    case SessionEnd::exit:
    case SessionEnd::updateInstall:
    case SessionEnd::endAndQuit:
      return wait_for_the_end(reason, std::move(listening_state), std::move(meetings_state), rt, clock);
    case SessionEnd::mainMode:
    case SessionEnd::windowClose:
    case SessionEnd::sessionGone:
    case SessionEnd::signOut:
    case SessionEnd::signOutRefused: break;
  }
  return nothing_to_wait();
}

void join_meetings_to_listening(meetings::MeetingsState& meetings, std::shared_ptr<listening::ListeningState> listening) {
  meetings.listening_wind_down = [listening = std::move(listening)](
                                     runtime::Clock& clock, runtime::Clock::duration limit) -> boost::asio::awaitable<void> {
    return listening::wait_for_wind_downs(listening, clock, limit);
  };
}

}  // namespace olvarn::session
