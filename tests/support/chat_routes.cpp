/*
 * Registers the chat endpoints so that each request takes the next reply of a script. The public
 * functions differ in route and script length and share one helper, whose handler owns the script
 * and its position.
 */
#include "support/chat_routes.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

namespace olvarn::test_support {

namespace {

void serve_in_turn(StandInServer& server, std::string_view path, std::vector<ChatReply> replies) {
  auto shared = std::make_shared<const std::vector<ChatReply>>(std::move(replies));
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  server.on("POST", std::string(path), [shared, next](const RecordedRequest&, Exchange& out) {
    // An empty script writes no reply, and the return keeps size() - 1 below from wrapping around.
    if (shared->empty()) return;
    // With two replies, successive requests get indexes 0, 1, 1, 1. The atomic counter gives
    // simultaneous requests different turns.
    const std::size_t n = std::min(next->fetch_add(1), shared->size() - 1);
    write_scripted_reply((*shared)[n], out);
  });
}

}  // namespace

ChatReply memory_reply(int status, std::string body) {
  ChatReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.pieces = {std::move(body)};
  reply.chunked = false;
  return reply;
}

void serve_chat_runs(StandInServer& server, ChatReply reply) { serve_in_turn(server, kChatRunsRoute, {std::move(reply)}); }

void serve_chat_runs_in_turn(StandInServer& server, std::vector<ChatReply> replies) {
  serve_in_turn(server, kChatRunsRoute, std::move(replies));
}

void serve_chat_memory_in_turn(StandInServer& server, std::vector<ChatReply> replies) {
  serve_in_turn(server, kChatMemoryRoute, std::move(replies));
}

}  // namespace olvarn::test_support
