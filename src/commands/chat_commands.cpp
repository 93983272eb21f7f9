/*
 * Connects page calls to the chat functions: each command struct gives its name, its form and a
 * list of argument types in the order of run's parameters, and run forwards the decoded values.
 * Sending and summarizing gather the application's services anew for each call, while the two
 * cancel commands need just the shared ChatState and a request id. Sending can also tie the answer
 * to a meeting's record, for the case that the page goes away before it is complete.
 */
#include "commands/chat_commands.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat/chat_send.hpp"
#include "commands/meeting_args.hpp"
#include "chat/memory.hpp"
#include "chat/metrics.hpp"
#include "desktop_auth/server_session.hpp"
#include "meetings/meeting_session.hpp"

namespace olvarn::commands {
namespace {

using chat::ChatState;
using Done = tl::expected<void, std::string>;

// What chat takes from the application: its runtime, the sign-in of server requests and the
// screenshots kept for chat.
chat::ChatServices services_of(shell::AppHandle& app) {
  chat::ChatServices services;
  // A plain pointer into the application, so the services must not outlive `app`.
  services.runtime = &app.runtime();
  if (auto auth = app.states().try_get<desktop_auth::DesktopAuthState>()) {
    services.server = desktop_auth::server_session(*auth);
  } else {
    // Without sign-in state the loader succeeds with no token instead of returning an error, so
    // being signed out is not mistaken for a failed load.
    services.server.load_token = [] { return tl::expected<std::optional<std::string>, std::string>(std::nullopt); };
  }
  // Passed on as found, with no fallback of its own, unlike the sign-in state above.
  services.screenshots = app.states().try_get<screenshot::ScreenshotState>();
  return services;
}

struct SendChatCommand {
  static constexpr std::string_view name = "send_chat";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::StateArg<ChatState>, shell::Arg<"requestId", std::string>,
                              shell::OptArg<"input", std::string>, shell::OptArg<"transcript", chat::TranscriptSnapshot>,
                              shell::Arg<"history", std::vector<chat::HistoryMessage>>,
                              shell::OptArg<"screenshots", std::vector<std::string>>, shell::OptArg<"agentId", std::string>,
                              shell::OptArg<"context", chat::Context>,
                              shell::OptArg<"transcriptContext", chat::TranscriptContext>, shell::ChannelArg<"onEvent">,
                              shell::AppArg, shell::OptArg<"recordTo", std::string>,
                              shell::OptArg<"conversationId", std::string>,
                              shell::OptArg<"exchange", meetings::ChatExchange>>;
  // The parameters must stay in step with Args, since values are matched by position; several
  // neighbours are optional strings that could be swapped without a type error.
  static Done run(std::shared_ptr<ChatState> state, std::string request_id, std::optional<std::string> input,
                  std::optional<chat::TranscriptSnapshot> transcript, std::vector<chat::HistoryMessage> history,
                  std::optional<std::vector<std::string>> screenshots, std::optional<std::string> agent_id,
                  std::optional<chat::Context> context, std::optional<chat::TranscriptContext> transcript_context,
                  shell::ReplyChannel on_event, std::reference_wrapper<shell::AppHandle> app,
                  std::optional<std::string> record_to, std::optional<std::string> conversation_id,
                  std::optional<meetings::ChatExchange> exchange) {
    // Filled by position, so the order must follow the members of SendChat. A missing screenshots
    // argument becomes an empty list, while the other optional arguments keep the difference
    // between absent and empty. The callback is set separately below.
    chat::SendChat send{std::move(request_id),
                        std::move(input),
                        std::move(transcript),
                        std::move(history),
                        std::move(screenshots).value_or(std::vector<std::string>{}),
                        std::move(agent_id),
                        std::move(context),
                        std::move(transcript_context),
                        {}};
    auto meetings_state = app.get().states().try_get<meetings::MeetingsState>();
    // Recording takes all three page arguments and a registered meetings state. With recordTo but
    // no conversationId, for example, the callback stays unset and the message is sent all the
    // same.
    if (record_to && conversation_id && exchange && meetings_state) {
      // Holds the meetings state weakly, so a pending send does not keep it alive. The strings and
      // the exchange are moved in because the callback can run after this function has returned.
      send.on_page_gone = [weak = std::weak_ptr<meetings::MeetingsState>(meetings_state), session = std::move(*record_to),
                           conversation = std::move(*conversation_id),
                           asked = std::move(*exchange)](std::string written) mutable {
        // The lock keeps the state alive until the exchange is recorded; if it is already gone,
        // the answer is not recorded.
        auto meetings = weak.lock();
        if (!meetings) return;
        // Whatever answer the page put into the exchange is replaced by the text passed in, and
        // the status is set to Stopped. Changing the captured exchange is why the lambda is
        // mutable.
        asked.answer = std::move(written);
        asked.status = meetings::ExchangeStatus::Stopped;
        meetings::record_chat_exchange(*meetings, session, conversation, asked);
      };
    }
    return chat::send_chat(services_of(app.get()), state, std::move(send), std::move(on_event));
  }
};

struct CancelChatCommand {
  static constexpr std::string_view name = "cancel_chat";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::StateArg<ChatState>, shell::Arg<"requestId", std::string>>;
  // A refusal from chat::cancel_chat goes back to the page as its error sentence, which
  // cancel_chat_memory below has no way to give.
  static Done run(std::shared_ptr<ChatState> state, std::string request_id) {
    return chat::cancel_chat(*state, request_id);
  }
};

struct SummarizeChatCommand {
  static constexpr std::string_view name = "summarize_chat";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<shell::StateArg<ChatState>, shell::Arg<"requestId", std::string>,
                              shell::Arg<"request", chat::MemoryRequest>, shell::AppArg>;
  // The arguments are taken by value so that they live in the coroutine's frame; references to the
  // caller's temporaries could dangle after the first suspension. `app` is still a reference, so
  // the application must outlive the call.
  static boost::asio::awaitable<tl::expected<RawJson, std::string>> run(std::shared_ptr<ChatState> state,
                                                                       std::string request_id,
                                                                       chat::MemoryRequest request,
                                                                       std::reference_wrapper<shell::AppHandle> app) {
    auto reply = co_await chat::summarize_chat(services_of(app.get()), std::move(state), std::move(request_id),
                                               std::move(request));
    // The error stays a plain sentence; only a successful reply is wrapped as RawJson.
    if (!reply) co_return tl::unexpected(std::move(reply.error()));
    co_return RawJson{std::move(*reply)};
  }
};

struct CancelChatMemoryCommand {
  static constexpr std::string_view name = "cancel_chat_memory";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::StateArg<ChatState>, shell::Arg<"requestId", std::string>>;
  static void run(std::shared_ptr<ChatState> state, std::string request_id) {
    chat::cancel_chat_memory(*state, request_id);
  }
};

struct RecordChatLengthsCommand {
  static constexpr std::string_view name = "record_chat_lengths";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::Arg<"sample", chat::LengthSample>>;
  // Takes neither ChatState nor the application, so the sample is all that this command hands on.
  static Done run(chat::LengthSample sample) { return chat::record_chat_lengths(sample); }
};

// A command struct takes effect only through its row here; one left out would compile but be
// missing from the table.
constexpr std::array kChatRows{make_row<SendChatCommand>(), make_row<CancelChatCommand>(),
                           make_row<SummarizeChatCommand>(), make_row<CancelChatMemoryCommand>(),
                           make_row<RecordChatLengthsCommand>()};

}  // namespace

// The span points at an array of static storage, so callers may keep it for the life of the
// program.
std::span<const CommandRow> chat_command_rows() { return kChatRows; }

}  // namespace olvarn::commands
