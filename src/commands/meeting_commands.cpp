/*
 * Lets the page switch saving of a session's meeting record on or off, and pass chat exchanges
 * into it. Both commands run synchronously against one shared `MeetingsState`. The switch also
 * hands over a starter, a set of callbacks through which the meetings code emits events to the
 * page and spawns its sync and finish tasks on the runtime. The callbacks capture `app` by
 * reference, so the app handle must outlive every starter made here.
 */
#include "commands/meeting_commands.hpp"

#include <array>

#include "commands/meeting_args.hpp"
#include "desktop_auth/server_session.hpp"
#include "meetings/meeting_session.hpp"
#include "meetings/meeting_sync.hpp"
#include "shell/ipc.hpp"
#include "window/window_states.hpp"
#include "session_state/overlay_session.hpp"

namespace olvarn::commands {
namespace {

using meetings::MeetingsState;

bool overlay_up(shell::AppHandle& app) { return session::overlay_session_on(app); }

// The state keeps the starter for the records of later calls, so the starter holds the state only
// weakly (a strong hold would keep the state, its client and its records alive for ever).
meetings::MeetingStarter starter_for(shell::AppHandle& app, const std::shared_ptr<MeetingsState>& shared_state) {
  const std::weak_ptr<MeetingsState> weak = shared_state;
  meetings::MeetingStarter starter;
  // The status goes out through the same serializer as the answer of "set_meeting", so the page
  // reads one shape in both places; it is parsed back here because `emit` is given a JSON value,
  // not text.
  starter.status_sink = [&app](bool saving, std::optional<meetings::SaveTrouble> trouble) {
    app.emit("vyr:meeting-status", shell::Json::parse(meetings::serialize_meeting_status({saving, trouble})));
  };
  starter.loss_sink = [&app](std::size_t dropped) { app.emit("vyr:meeting-lost", shell::Json{{"dropped", dropped}}); };
  starter.start_sync = [&app, weak](meetings::MeetingHandle meeting) {
    // Once the state is gone the lock yields null and no task is spawned.
    auto state = weak.lock();
    if (!state) return;
    // The session is looked up again on every call of this reader, not captured once, so a long
    // sync can see a sign-in or sign-out that happens meanwhile. A missing auth state and a
    // refused session both read as nullopt.
    meetings::MeetingAuth read_auth = [&app]() -> std::optional<server_stream::ServerAuth> {
      auto auth = app.states().try_get<desktop_auth::DesktopAuthState>();
      if (!auth) return std::nullopt;
      auto session = server_stream::require_server_session(desktop_auth::server_session(*auth), false);
      if (!session) return std::nullopt;
      return std::move(*session);
    };
    meetings::SyncContext sync{state->client, std::move(read_auth), state, &runtime::system_clock(), {}};
    app.runtime().spawn_detached(meetings::meeting_sync_task(std::move(meeting), std::move(sync)), "meeting-sync");
  };
  starter.hand_over = [&app, weak](meetings::MeetingHandle meeting) {
    auto state = weak.lock();
    if (!state) return;
    // The pending entry is made before the spawn because the next statement moves the handle into
    // the finish task.
    meetings::push_pending_meeting(*state, meeting);
    app.runtime().spawn_detached(meetings::meeting_finish_task(state, std::move(meeting), runtime::system_clock(),
                                                               meetings::kSessionEndUploadLimit),
                                 "meeting-finish");
  };
  return starter;
}

struct SetMeeting {
  static constexpr std::string_view name = "set_meeting";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::AppArg, shell::WindowArg, shell::StateArg<MeetingsState>,
                              shell::Arg<"sessionId", std::string>, shell::OptArg<"agentId", std::string>,
                              shell::OptArg<"save", bool>>;

  static tl::expected<RawJson, std::string> run(shell::AppHandle& app, const std::shared_ptr<shell::Webview>&,
                                                std::shared_ptr<MeetingsState> state, std::string session_id,
                                                std::optional<std::string> agent_id, std::optional<bool> save) {
    // An absent "save" or "agentId" arrives as nullopt, so `set_meeting` can tell a missing "save"
    // from false.
    auto status = meetings::set_meeting(*state, overlay_up(app), session_id, agent_id, save, starter_for(app, state));
    if (!status) return tl::unexpected(std::move(status.error()));
    return RawJson{meetings::serialize_meeting_status(*status)};
  }
};

struct RecordChatExchange {
  static constexpr std::string_view name = "record_chat_exchange";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::StateArg<MeetingsState>, shell::Arg<"sessionId", std::string>,
                              shell::Arg<"conversationId", std::string>, shell::Arg<"exchange", meetings::ChatExchange>>;

  static tl::expected<void, std::string> run(std::shared_ptr<MeetingsState> state, std::string session_id,
                                             std::string conversation_id, meetings::ChatExchange exchange) {
    // The answer is an empty success whatever the record did with the exchange; only arguments
    // that fail to decode are refused, before this body runs.
    meetings::record_chat_exchange(*state, session_id, conversation_id, exchange);
    return {};
  }
};

constexpr std::array kMeetingRows{make_row<SetMeeting>(), make_row<RecordChatExchange>()};

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole run.
std::span<const CommandRow> meeting_command_rows() { return kMeetingRows; }

}  // namespace olvarn::commands
