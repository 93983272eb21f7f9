/*
 * Writes chat events as JSON text by appending to one string, and reads the data of a finished
 * answer into a metadata event. chat_event_json picks the write overload for the variant's type;
 * each overload leaves the outer object open, and the closing brace is added once at the end.
 */
#include "chat/chat_event.hpp"

#include "platform/json_read.hpp"

namespace olvarn::chat {

namespace {

// Starts with a comma, so the object must already have a member. The name is written without
// escaping and must not need any.
void next_key(std::string& out, std::string_view name) {
  out += ",\"";
  out += name;
  out += "\":";
}

// An absent count is written as null, which keeps it apart from a real 0.
void count(std::string& out, std::string_view name, const std::optional<std::uint64_t>& value) {
  next_key(out, name);
  if (value)
    append_json_u64(out, *value);
  else
    out += "null";
}

void write(std::string& out, const KnowledgeEvent& e) {
  out += R"({"kind":"knowledge")";
  next_key(out, "knowledge");
  serialize_knowledge(e.knowledge, out);
}
// The literal ends in a comma and next_key is not called, so serialize_citations has to supply the
// key as well as the value.
void write(std::string& out, const CitationsEvent& e) {
  out += R"({"kind":"citations",)";
  serialize_citations(e.citations, out);
}
void write(std::string& out, const DeltaEvent& e) {
  out += R"({"kind":"delta")";
  next_key(out, "text");
  append_json_string(out, e.text);
}
void write(std::string& out, const DoneEvent&) { out += R"({"kind":"done")"; }
void write(std::string& out, const ErrorEvent& e) {
  out += R"({"kind":"error")";
  next_key(out, "message");
  append_json_string(out, e.message);
  if (e.reason) {
    next_key(out, "reason");
    append_json_string(out, word(*e.reason));
  }
}
void write(std::string& out, const MetadataEvent& e) {
  out += R"({"kind":"metadata")";
  next_key(out, "usage");
  if (e.usage) {
    const Usage& u = *e.usage;
    out += R"({"status":)";
    append_json_string(out, word(u.status));
    count(out, "inputTokens", u.input_tokens);
    count(out, "outputTokens", u.output_tokens);
    count(out, "reasoningTokens", u.reasoning_tokens);
    count(out, "cachedInputTokens", u.cached_input_tokens);
    count(out, "cacheWriteTokens", u.cache_write_tokens);
    out += '}';
  } else {
    out += "null";
  }
  next_key(out, "context");
  if (e.context) {
    out += R"({"version":)";
    append_json_u64(out, e.context->version);
    next_key(out, "enabled");
    out += e.context->enabled ? "true" : "false";
    next_key(out, "memoryEnabled");
    out += e.context->memory_enabled ? "true" : "false";
    out += '}';
  } else {
    out += "null";
  }
  next_key(out, "completion");
  if (e.completion)
    append_json_string(out, word(*e.completion));
  else
    out += "null";
}

}  // namespace

std::string chat_event_json(const ChatEvent& event) {
  std::string out;
  out.reserve(64);
  std::visit([&](const auto& e) { write(out, e); }, event);
  out += '}';
  return out;
}

bool send_chat_event(const shell::ReplyChannel& channel, const ChatEvent& event) {
  return channel.send_json_text(chat_event_json(event));
}

std::optional<MetadataEvent> read_done(std::string_view data) {
  const auto value = platform::parse_json(data);
  if (value.is_discarded()) return std::nullopt;
  // `member` returns a reference, so its fallback must outlive the call; hence the static.
  static const nlohmann::json kNull;
  auto member = [&](std::string_view name) -> const nlohmann::json& {
    if (!value.is_object()) return kNull;
    const auto it = value.find(name);
    return it == value.end() ? kNull : *it;
  };
  MetadataEvent out;
  out.usage = read_usage(member("usage"));
  // A policy that is not in use is dropped and later written as "context":null.
  if (auto policy = read_policy(member("context")); policy && policy_in_use(*policy)) out.context = policy;
  out.completion = read_completion(member("completion"));
  // A completion alone gives none; run_chat then sends just the DoneEvent.
  if (!out.usage && !out.context) return std::nullopt;
  return out;
}

}  // namespace olvarn::chat
