// Sending a chat message: the checks of `send_chat` in their order with their sentences, the
// transcript cooldown, ending the memory run and the chat run in progress, the screenshots the
// message names and those earlier messages referred to, and starting the new run; `cancel_chat`.
//
//   ChatServices services{&app.runtime(), server_session, screenshot_state};
//   auto sent = send_chat(services, state, std::move(send), std::move(on_event));  // never waits
//   if (!sent) reply.reject(sent.error());              // "Type a question first.", ...
//
// A refused send starts nothing and sends nothing on the channel; only the memory run it ended and
// the cooldown it recorded outlive the refusal.
//
// Thread safety: called on the dispatching thread; the state's locks are each held briefly and one
// at a time (the screenshot queue's lock inside the chat run lock).
#pragma once

#include <tl/expected.hpp>

#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_run.hpp"
#include "chat/chat_state.hpp"
#include "chat/records.hpp"
#include "screenshot/screenshot_state.hpp"
#include "server_stream/server_client.hpp"
#include "shell/args.hpp"

namespace olvarn::chat {

// What chat takes from the rest of the program.
struct ChatServices {
  runtime::Runtime* runtime = nullptr;
  server_stream::ServerSession server;                       // origin, saved token, device identifier
  std::shared_ptr<screenshot::ScreenshotState> screenshots;  // none: no screenshot is available
};

// The decoded arguments of one send.
struct SendChat {
  std::string request_id;
  std::optional<std::string> input;
  std::optional<TranscriptSnapshot> transcript;
  std::vector<HistoryMessage> history;
  std::vector<std::string> screenshots;
  std::optional<std::string> agent_id;
  std::optional<Context> context;
  std::optional<TranscriptContext> transcript_context;
  // Records the exchange as stopped with what the run had written, when the page that asked goes
  // away during the answer (reloaded, or its web process gone); may be empty.
  std::function<void(std::string)> on_page_gone{};
};

inline constexpr std::string_view kChatUnavailable = "Chat is unavailable. Restart Olvarn.";
inline constexpr std::string_view kScreenshotGone =
    "That screenshot is no longer available. Remove it and take a new one.";
inline constexpr std::size_t kEarlierScreenshots = 3;
inline constexpr std::size_t kEarlierBytes = 2'097'152;

[[nodiscard]] tl::expected<void, std::string> send_chat(const ChatServices& services,
                                                        const std::shared_ptr<ChatState>& state, SendChat send,
                                                        shell::ReplyChannel on_event);
// Stops the chat run of this request id, if it is the one running. Always null.
[[nodiscard]] tl::expected<void, std::string> cancel_chat(ChatState& state, std::string_view request_id);

// The image bytes of the screenshots with these ids, in order, shared with the store.
[[nodiscard]] tl::expected<std::vector<ImageBytes>, std::string> resolve_screenshots(
    screenshot::ScreenshotState* screenshots, const std::vector<std::string>& ids);
// Up to 3 screenshots of the context's recent messages and then the history, each walked from its
// last message and last id, at most 2 MiB in all; ids no longer kept are left out.
[[nodiscard]] std::vector<EarlierScreenshot> collect_earlier_screenshots(screenshot::ScreenshotState* screenshots,
                                                                         const std::optional<Context>& context,
                                                                         const std::vector<HistoryMessage>& history);
// The wait after a transcript send of that many seconds.
[[nodiscard]] std::chrono::seconds transcript_wait(std::uint8_t seconds);

}  // namespace olvarn::chat
