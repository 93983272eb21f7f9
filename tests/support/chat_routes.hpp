// The chat endpoints of the stand-in server: the assistant's runs, POST "/api/agents/assistant/runs"
// (scripted event streams or error replies, as for the cards), and the conversation memory,
// POST "/api/agents/chat-memory" (a JSON reply, or one that never comes).
//
//   ChatReply reply;                                       // 200, text/event-stream, chunked
//   reply.pieces = {sse_event("delta", R"({"text":"Net"})"), sse_event("done", "{}")};
//   serve_chat_runs(server, reply);
//   serve_chat_runs(server, vyr_error(413, R"({"message":"Too large"})"));
//   serve_chat_memory_in_turn(server, {memory_reply(200, R"({"items":[]})")});
//
// Thread safety: as StandInServer::on; the script is copied into the route.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/stand_in_server.hpp"
#include "support/vyr_routes.hpp"

namespace olvarn::test_support {

inline constexpr std::string_view kChatRunsRoute = "/api/agents/assistant/runs";
inline constexpr std::string_view kChatMemoryRoute = "/api/agents/chat-memory";

using ChatReply = VyrReply;

// A whole JSON reply with Content-Length.
[[nodiscard]] ChatReply memory_reply(int status, std::string body);

// Answers every later run with the reply.
void serve_chat_runs(StandInServer& server, ChatReply reply);
// Answers the n-th later run (0 first) with replies[n], the last one again after that.
void serve_chat_runs_in_turn(StandInServer& server, std::vector<ChatReply> replies);
// The same for the memory endpoint.
void serve_chat_memory_in_turn(StandInServer& server, std::vector<ChatReply> replies);

}  // namespace olvarn::test_support
