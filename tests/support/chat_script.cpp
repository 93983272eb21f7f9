/*
 * Answers chat runs, conversation memory and a request log with fixed rules, so that a window can
 * be driven without a real assistant. Markers in the request body choose the outcome of a run: a
 * refusal, a cited answer or a plain numbered one. The memory route works from its own request
 * alone, while the log route reads what the server has recorded.
 */
#include "support/chat_script.hpp"

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/chat_routes.hpp"
#include "support/vyr_routes.hpp"

namespace olvarn::test_support {

std::vector<std::string> cite_events(const std::string& body) {
  // "CITE:<knowledge base id>:<document id>:" in the question cites that document's first words.
  const auto at = body.find(kCiteMarker);
  // The 79 bytes are the 5 of the marker, two ids of 36 and a colon after each. A shorter rest
  // gives no events, which also keeps both substr calls in range.
  if (at == std::string::npos || body.size() < at + 79) return {};
  const std::string base = body.substr(at + kCiteMarker.size(), 36);
  const std::string doc = body.substr(at + kCiteMarker.size() + 37, 36);
  const nlohmann::json source{{"sourceRef", "S1"}, {"knowledgeBaseId", base}, {"documentId", doc},
                              {"name", "Policy"}, {"indexRevision", 1}, {"chunkPosition", 0}};
  const nlohmann::json citation{{"sourceRef", "S1"}, {"quote", std::string(kCitedQuote)}, {"page", 2}, {"heading", "Refunds"}};
  return {sse_event("knowledge", nlohmann::json{{"status", "ready"}, {"sources", {source}}}.dump()),
          sse_event("citations", nlohmann::json{{"citations", {citation}}}.dump())};
}

void add_scripted_chat(StandInServer& server) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  server.on("POST", std::string(kChatRunsRoute), [runs](const RecordedRequest& request, Exchange& out) {
    // Checked before the counter moves, so a refused run uses up no answer number.
    if (request.body.find(kUsedUpMarker) != std::string::npos) {
      write_scripted_reply(
          vyr_error(402, R"({"message":"No answers are left on this plan.","reason":"answers-used-up"})"), out);
      return;
    }
    const int n = runs->fetch_add(1) + 1;
    const std::string text = "Answer " + std::to_string(n) + ": **noted**.";
    ChatReply reply;
    reply.pieces = cite_events(request.body);
    // The text follows any citation events, and "done" closes the stream.
    reply.pieces.insert(reply.pieces.end(), {sse_event("delta", nlohmann::json{{"text", text}}.dump()),
                    sse_event("done", R"({"completion":"stop","context":{"version":1,"enabled":true,"memoryEnabled":true}})")});
    write_scripted_reply(reply, out);
  });

  server.on("POST", std::string(kChatMemoryRoute), [](const RecordedRequest& request, Exchange& out) {
    // With exceptions turned off, malformed JSON gives a discarded value. That is not an object,
    // so it ends in the 400 below.
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("sources") || !body["sources"].is_array() || body["sources"].empty()) {
      out.respond(400, {{"Content-Type", "application/json"}}, R"({"message":"No sources."})");
      return;
    }
    const auto& first = body["sources"][0];
    std::string quote = first.value("text", std::string());
    if (quote.size() > 600) quote.resize(600);
    const nlohmann::json item{{"text", kMemoryItemText},
                              {"origin", first.value("role", std::string())},
                              {"sourceRef", first.value("ref", std::string())},
                              {"quote", quote}};
    out.respond(200, {{"Content-Type", "application/json"}}, nlohmann::json{{"items", {item}}}.dump());
  });

  // The handler keeps a reference to the server, which must therefore outlive every call of it.
  server.on("GET", std::string(kRequestLogRoute), [&server](const RecordedRequest&, Exchange& out) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : server.requests()) {
      if (r.path.rfind("/api/", 0) != 0) continue;
      list.push_back({{"method", r.method}, {"path", r.path}, {"body", r.body}});
    }
    // Recorded bodies may hold bytes that are not UTF-8. The default dump would throw on them,
    // this one substitutes them.
    out.respond(200, {{"Content-Type", "application/json"}}, list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  });
}

}  // namespace olvarn::test_support
