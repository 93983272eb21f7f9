// A chat run: the task that one accepted send starts. It reads the saved sign-in, builds the JSON
// body (keys sorted at every level), attaches earlier screenshots within the body budget, posts to
// the assistant's runs path and forwards what the event stream brings as ChatEvent messages on the
// request's reply channel: knowledge, citations, deltas, metadata, then done, or one error with a
// sentence. Each finished run writes one "chat.run" log line and leaves the chat run slot when it
// still holds it. A run that is cancelled, replaced or aborted sends nothing more and logs nothing.
//
//   runtime::TaskHandle task = spawn_chat_run(std::move(request), state);
//
// Thread safety: the run owns its request; it touches the state only through its client and, at its
// end, through the chat run slot.
#pragma once

#include "runtime/asio.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chat/chat_state.hpp"
#include "chat/knowledge.hpp"
#include "chat/records.hpp"
#include "http/http.hpp"
#include "runtime/runtime.hpp"
#include "server_stream/server_client.hpp"
#include "shell/args.hpp"

namespace olvarn::chat {

namespace asio = boost::asio;

inline constexpr std::string_view kRunsPath = "/api/agents/assistant/runs";
inline constexpr std::size_t kBodyBudget = 9'437'184;
inline constexpr std::size_t kBodyReserve = 4'096;
inline constexpr std::size_t kErrorBodyLimit = 262'144;

using ImageBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// A screenshot an earlier message was sent with, shared with the screenshot store.
struct EarlierScreenshot {
  std::string id;
  ImageBytes image;
};

struct QuestionSend {
  std::string question;
};
struct TranscriptSend {
  std::string text;
  std::uint8_t seconds = 0;
  std::optional<std::string> question;
};
using ChatInput = std::variant<QuestionSend, TranscriptSend>;

// Everything one run needs; moved into its task.
struct ChatRunRequest {
  std::vector<HistoryMessage> history;
  std::vector<ImageBytes> images;  // the current screenshots, in argument order
  std::vector<EarlierScreenshot> earlier;
  ChatInput input;
  std::optional<std::string> agent_id;
  std::optional<Context> context;
  std::optional<TranscriptContext> transcript_context;
  std::string request_id;
  http::Client client;
  server_stream::ServerSession server;
  runtime::Runtime* runtime = nullptr;
  shell::ReplyChannel channel;
  // Set when the run is cancelled, replaced or aborted: nothing is sent after it.
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  // The longest wait for the stream's next event, on `clock`.
  runtime::Clock* clock = &runtime::system_clock();
  std::chrono::milliseconds event_limit = kChatEventLimit;
  // Called with what the page was sent of the answer when the page went away during it; may be
  // empty.
  std::function<void(std::string)> on_page_gone{};
};

enum class RunOutcome : std::uint8_t {
  Ok,
  SignedOut,
  InvalidContext,
  Unreachable,
  HttpError,
  AgentMissing,
  AnswersUsedUp,
  SlowDown,
  UpdateRequired,
  AgentError,
  EndedEarly,
  StreamError,
  BadStream,
  RendererGone,
};
[[nodiscard]] std::string_view word(RunOutcome outcome);

inline constexpr std::string_view kStoppedEarly = "The answer stopped before finishing. Please retry.";
inline constexpr std::string_view kUnreachable = "Cannot reach the Olvarn server. Check that it is running and retry.";

// The body object of a run, before earlier screenshots are attached.
[[nodiscard]] nlohmann::json build_run_body(const ChatRunRequest& request);
// Moves earlier screenshots into the messages that referred to them, within the image budget, and
// removes every message's "screenshots". Returns how many images it attached.
std::size_t attach_earlier_screenshots(nlohmann::json& body, const std::vector<EarlierScreenshot>& earlier);

// How a reply that is not 2xx ends the run.
struct ReplyFailure {
  std::string sentence;
  std::optional<LimitReason> reason;
  RunOutcome outcome = RunOutcome::HttpError;
};
// `body` is none when it could not be read; `with_images` tells whether the request carried any.
[[nodiscard]] ReplyFailure reply_failure(std::uint16_t status, const std::optional<std::string>& body,
                                         bool agent_named, bool with_images);

// Starts the run's task on the request's runtime.
[[nodiscard]] runtime::TaskHandle spawn_chat_run(ChatRunRequest request, std::shared_ptr<ChatState> state);

}  // namespace olvarn::chat
