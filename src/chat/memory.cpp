/*
 * Runs one conversation-memory update from request to reply text. A decoded request passes
 * memory_request_valid, becomes a body through memory_body and is posted by a spawned task; that
 * task hands the parsed list back over a one-shot channel, and write_memory_reply turns it into
 * JSON. The state shared between calls is the memory run slot in ChatState, guarded by
 * memory_mutex. A run enters the slot before its first wait, so a newer run or a cancel can find
 * it at any later point.
 */
#include "chat/memory.hpp"

#include <array>
#include <set>

#include "chat/knowledge.hpp"
#include "runtime/oneshot.hpp"
#include "server_stream/server_client.hpp"

namespace olvarn::chat {

namespace {

using nlohmann::json;
using MemoryResult = std::optional<std::vector<MemoryItem>>;

// The arguments are taken by value because the coroutine runs as its own task and must not refer
// to the caller's frame. A failed request, a status other than 200 and a refused body all send an
// empty result, so the waiting side is answered in each case.
asio::awaitable<void> post_chat_memory(http::Client client, server_stream::ServerAuth auth, json body,
                                       runtime::OneShotSender<MemoryResult> reply) {
  auto answer = co_await server_stream::request_server_json(std::move(client), std::move(auth), "POST",
                                                            std::string(kMemoryPath), std::move(body),
                                                            kMemoryReplyLimit);
  MemoryResult result;
  if (answer && answer->status == 200) result = read_memory_reply(answer->body);
  reply.send(std::move(result));
}

}  // namespace

shell::Decoded<std::vector<MemorySource>> read_memory_sources(const json& value) {
  return shell::JsonDecode<std::vector<MemorySource>>::decode(value);
}

// The id length is in bytes, text lengths are in UTF-16 units. The refs set holds views into the
// request's own strings and serves to refuse a repeated ref.
bool memory_request_valid(std::string_view request_id, const MemoryRequest& r) {
  if (request_id.empty() || request_id.size() > 64) return false;
  if (r.agent_id && !is_agent_id(*r.agent_id)) return false;
  if (r.previous.size() > 20 || !memory_items_valid(r.previous)) return false;
  if (r.sources.empty() || r.sources.size() > 80) return false;
  std::set<std::string_view> refs;
  // The 32'000 budget covers old memory and new material together: previous items of 2'000 units
  // leave 30'000 for the source texts. It applies on top of the limit for each text.
  std::size_t total = memory_units(r.previous);
  for (const auto& s : r.sources) {
    if (!is_memory_ref(s.ref) || !refs.insert(s.ref).second) return false;
    if (s.role != "user" && s.role != "assistant" && s.role != "transcript") return false;
    const std::size_t n = units(s.text);
    if (n < 1 || n > kMaxMessageUnits) return false;
    total += n;
  }
  return total <= 32'000;
}

json memory_body(const MemoryRequest& r) {
  json body = json::object();
  // Without an agent the key is left out rather than written as null; "previous" is written even
  // when it is an empty list.
  if (r.agent_id) body["agentId"] = *r.agent_id;
  write_memory_items(r.previous, "previous", body);
  json sources = json::array();
  for (const auto& s : r.sources) sources.push_back(json{{"ref", s.ref}, {"role", s.role}, {"text", s.text}});
  body["sources"] = std::move(sources);
  return body;
}

// The list must meet the same count and item rules that memory_request_valid sets for previous
// memory, plus the kMaxMemoryUnits total. An empty "items" array passes and is a valid, empty
// memory; one bad item refuses the whole reply.
std::optional<std::vector<MemoryItem>> read_memory_reply(const json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto items = body.find("items");
  if (items == body.end()) return std::nullopt;
  auto list = read_memory_items(*items);
  if (!list || list->size() > 20 || !memory_items_valid(*list) || memory_units(*list) > kMaxMemoryUnits) return std::nullopt;
  return std::move(*list);
}

// Written by hand because a json object would sort the keys as origin, quote, sourceRef, text. An
// empty list gives {"items":[]}.
std::string write_memory_reply(const std::vector<MemoryItem>& items) {
  std::string out = R"({"items":[)";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += R"({"text":)";
    append_json_string(out, items[i].text);
    out += R"(,"origin":)";
    append_json_string(out, items[i].origin);
    out += R"(,"sourceRef":)";
    append_json_string(out, items[i].source_ref);
    out += R"(,"quote":)";
    append_json_string(out, items[i].quote);
    out += '}';
  }
  out += "]}";
  return out;
}

asio::awaitable<tl::expected<std::string, std::string>> summarize_chat(ChatServices services,
                                                                       std::shared_ptr<ChatState> state,
                                                                       std::string request_id, MemoryRequest request) {
  using Result = tl::expected<std::string, std::string>;
  // Checked before the slot is touched, so an invalid request does not end a run already under
  // way. Both sides of the result are strings, hence the explicit tl::unexpect for the failure.
  if (!memory_request_valid(request_id, request)) co_return Result(tl::unexpect, std::string(kInvalidMemoryRequest));
  // The run is the current one from the start, before its task exists, so that a newer run, a
  // new message or a cancel arriving while the sign-in is read ends it too.
  RunningTask run{request_id, {}};
  // Kept before the run is moved into the slot. The flag's pointer identifies this run, which the
  // request id could not do if two runs carried the same one.
  const auto stopped = run.stopped;
  const auto ours = [&stopped](const std::optional<RunningTask>& slot) { return slot && slot->stopped == stopped; };
  std::optional<RunningTask> replaced;
  {
    // The old run is swapped out and the new one put in under one lock, so nobody sees an empty
    // slot between them. The abort waits until the lock is released.
    std::lock_guard lock(state->memory_mutex);
    replaced.swap(state->memory_run);
    state->memory_run = std::move(run);
  }
  if (replaced) replaced->abort();
  // Clears the slot only while it still holds this run; a newer run that has taken over stays
  // untouched.
  const auto leave = [&] {
    std::lock_guard lock(state->memory_mutex);
    if (ours(state->memory_run)) state->memory_run.reset();
  };

  // The session is read through run_blocking, and the slot can change hands during this wait.
  auto auth = co_await services.runtime->run_blocking(&server_stream::require_server_session, services.server, true);
  if (!auth) {
    leave();
    co_return Result(tl::unexpect, std::move(auth.error()));
  }
  // A run ended during the sign-in read stops here, before anything is posted.
  if (stopped->load()) co_return Result(tl::unexpect, std::string(kMemoryNotUpdated));
  json body = memory_body(request);

  auto [sender, receiver] = runtime::make_oneshot<MemoryResult>();
  runtime::TaskHandle task = services.runtime->spawn(
      post_chat_memory(state->client, std::move(*auth), std::move(body), std::move(sender)), "chat-memory");
  bool current = false;
  {
    // The task handle can be attached only now that the task exists. If the slot still holds this
    // run, a later cancel finds the handle there; otherwise whoever took the run had no handle to
    // abort, and the block below does it.
    std::lock_guard lock(state->memory_mutex);
    current = ours(state->memory_run);
    if (current) state->memory_run->task = task;
  }
  if (!current) {
    // Ended while the task was being started: it goes too.
    stopped->store(true);
    task.abort();
  }

  // There are two levels of failure: no value arrived at all, or the task sent an empty result.
  // Both end in the same sentence.
  auto delivered = co_await receiver.get();
  leave();
  if (!delivered || !*delivered) co_return Result(tl::unexpect, std::string(kMemoryNotUpdated));
  co_return write_memory_reply(**delivered);
}

// Matches by request id; another id, or an empty slot, changes nothing. The run is taken out under
// the lock and aborted after it, as in summarize_chat.
void cancel_chat_memory(ChatState& state, std::string_view request_id) {
  std::optional<RunningTask> taken;
  {
    std::lock_guard lock(state.memory_mutex);
    if (state.memory_run && state.memory_run->request_id == request_id) taken.swap(state.memory_run);
  }
  if (taken) taken->abort();
}

}  // namespace olvarn::chat

namespace olvarn::shell {

// Checks shape only: three required strings and no other members. The allowed roles and the form
// of the ref are left to memory_request_valid.
Decoded<chat::MemorySource> JsonDecode<chat::MemorySource>::decode(const Json& value) {
  static constexpr std::array<std::string_view, 3> keys = {"ref", "role", "text"};
  if (!value.is_object()) return tl::unexpected(detail::type_error(value, "struct ", "MemorySource"));
  if (auto unknown = detail::unknown_member(value, keys, {})) return tl::unexpected(std::move(*unknown));
  chat::MemorySource out;
  // The order of the pairs decides which error is reported: {"role":"user"} fails on the missing
  // "ref", not on "text".
  for (auto [key, field] : {std::pair{"ref", &out.ref}, std::pair{"role", &out.role}, std::pair{"text", &out.text}}) {
    const Json* v = detail::object_member(value, key);
    if (v == nullptr) return tl::unexpected(detail::missing_member(key));
    auto text = JsonDecode<std::string>::decode(*v);
    if (!text) return tl::unexpected(std::move(text.error()));
    *field = std::move(*text);
  }
  return out;
}

// Only "sources" is required. An absent "previous" leaves an empty list, and "agentId" may be
// absent or null, both meaning no agent.
Decoded<chat::MemoryRequest> JsonDecode<chat::MemoryRequest>::decode(const Json& value) {
  static constexpr std::array<std::string_view, 3> keys = {"previous", "sources", "agentId"};
  if (!value.is_object()) return tl::unexpected(detail::type_error(value, "struct ", "MemoryRequest"));
  if (auto unknown = detail::unknown_member(value, keys, {})) return tl::unexpected(std::move(*unknown));
  chat::MemoryRequest out;
  if (const Json* previous = detail::object_member(value, "previous")) {
    auto items = chat::read_memory_items(*previous);
    if (!items) return tl::unexpected(std::move(items.error()));
    out.previous = std::move(*items);
  }
  const Json* sources = detail::object_member(value, "sources");
  if (sources == nullptr) return tl::unexpected(detail::missing_member("sources"));
  auto list = chat::read_memory_sources(*sources);
  if (!list) return tl::unexpected(std::move(list.error()));
  out.sources = std::move(*list);
  if (const Json* agent = detail::object_member(value, "agentId"); agent && !agent->is_null()) {
    auto id = JsonDecode<std::string>::decode(*agent);
    if (!id) return tl::unexpected(std::move(id.error()));
    out.agent_id = std::move(*id);
  }
  return out;
}

}  // namespace olvarn::shell
