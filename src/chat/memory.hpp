// Conversation memory: `summarize_chat` checks the previous memory and the new conversation
// material, posts both to "/api/agents/chat-memory" and answers the server's new list after checking
// it; one memory run at a time (a newer one replaces it, `cancel_chat_memory`, a chat send and the
// window's close end it). Nothing here is logged.
//
//   auto reply = co_await summarize_chat(services, state, request_id, std::move(request));
//   // {"items":[{"text":..,"origin":..,"sourceRef":..,"quote":..}]} or a sentence
//
// Thread safety: the memory run slot's lock is held only to swap or compare, never across a wait.
#pragma once

#include "runtime/asio.hpp"

#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_send.hpp"
#include "chat/records.hpp"

namespace olvarn::chat {

namespace asio = boost::asio;

inline constexpr std::string_view kMemoryPath = "/api/agents/chat-memory";
inline constexpr std::size_t kMemoryReplyLimit = 32'768;
inline constexpr std::string_view kInvalidMemoryRequest = "Invalid memory request.";
inline constexpr std::string_view kMemoryUnavailable = "Conversation memory is unavailable.";
inline constexpr std::string_view kMemoryNotUpdated = "Conversation memory could not be updated.";

struct MemorySource {
  std::string ref;   // M1..M999
  std::string role;  // "user", "assistant" or "transcript"
  std::string text;
};

struct MemoryRequest {
  std::vector<MemoryItem> previous;
  std::vector<MemorySource> sources;
  std::optional<std::string> agent_id;
};

// A list of sources from any JSON value.
[[nodiscard]] shell::Decoded<std::vector<MemorySource>> read_memory_sources(const nlohmann::json& value);
// The checks of a request, in order; false at the first that fails.
[[nodiscard]] bool memory_request_valid(std::string_view request_id, const MemoryRequest& request);
// The request body, keys sorted at every level.
[[nodiscard]] nlohmann::json memory_body(const MemoryRequest& request);
// The items of a server reply when it passes every check.
[[nodiscard]] std::optional<std::vector<MemoryItem>> read_memory_reply(const nlohmann::json& body);
// {"items":[...]} with each item's keys in the order text, origin, sourceRef, quote.
[[nodiscard]] std::string write_memory_reply(const std::vector<MemoryItem>& items);

// The command body; answers the reply's JSON text or a sentence.
asio::awaitable<tl::expected<std::string, std::string>> summarize_chat(ChatServices services,
                                                                       std::shared_ptr<ChatState> state,
                                                                       std::string request_id, MemoryRequest request);
// Ends the memory run of this request id, if it is the one running.
void cancel_chat_memory(ChatState& state, std::string_view request_id);

}  // namespace olvarn::chat

namespace olvarn::shell {
template <>
struct JsonDecode<chat::MemorySource> {
  static Decoded<chat::MemorySource> decode(const Json& value);
};
template <>
struct JsonDecode<chat::MemoryRequest> {
  static Decoded<chat::MemoryRequest> decode(const Json& value);
};
}  // namespace olvarn::shell
