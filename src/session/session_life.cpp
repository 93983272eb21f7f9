#include "session/session_life.hpp"

#include "listening/session_stop.hpp"

#include <chrono>

#include "chat/chat_tasks.hpp"
#include "meetings/meeting_queue.hpp"
#include "meetings/meeting_session.hpp"
#include "screenshot/clear_screenshots.hpp"
#include "voice_follow/end_voice_follow.hpp"
#include "vyrs/vyr_tasks.hpp"

namespace olvarn::session {
namespace {

using namespace std::chrono_literals;

constexpr auto kEndAndQuitMeetingsLimit = 15s;

listening::StopReason stop_reason(SessionEnd reason) {
  switch (reason) {
    case SessionEnd::mainMode: return listening::StopReason::window;
    case SessionEnd::signOut: return listening::StopReason::signOut;
    case SessionEnd::quit: return listening::StopReason::exit;
    case SessionEnd::endAndQuit: return listening::StopReason::user;
  }
  return listening::StopReason::user;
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
  if (reason == SessionEnd::quit) {
    auto flushed = meetings::finish_meetings(std::move(meetings), clock);
    co_await std::move(flushed);
  } else {
    auto flushed = meetings::wait_meetings_flushed(std::move(meetings), clock, kEndAndQuitMeetingsLimit);
    (void)co_await std::move(flushed);
  }
}

}  // namespace

void open_overlay_session(shell::AppHandle& app, bool assistant) {
  if (assistant) meetings::open_session_meeting_slot(app);
}

boost::asio::awaitable<void> end_session(shell::AppHandle& app, SessionEnd reason, runtime::Clock& clock) {
  // Taken now: the waits may outlast the shell.
  auto listening_state = app.states().try_get<listening::ListeningState>();
  auto meetings_state = app.states().try_get<meetings::MeetingsState>();
  runtime::Runtime& rt = app.runtime();

  if (listening_state) listening::end_listening_session(listening_state, rt, stop_reason(reason), &app);
  voice_follow::end_voice_follow(app);
  chat::abort_chat_tasks(app);
  vyrs::stop_vyr_tasks(app);
  vyrs::reset_vyr_session(app);
  screenshot::clear_screenshots(app);
  switch (reason) {
    case SessionEnd::mainMode:
    case SessionEnd::endAndQuit: meetings::end_current_meeting(app, clock); break;
    case SessionEnd::signOut:
      if (meetings_state) meetings::forget_account_meetings(*meetings_state, clock);
      break;
    case SessionEnd::quit: break;  // the wait hands it over, once listening has stopped
  }
  if (reason == SessionEnd::quit || reason == SessionEnd::endAndQuit) {
    return wait_for_the_end(reason, std::move(listening_state), std::move(meetings_state), rt, clock);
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
