// The conversation memory: the server's reply gives items only within the list's bounds (20
// items, 8000 units, every item valid), and what it gives, written for the page, reads back the
// same; the page's request (previous items, sources) is sent only when it passes its checks, and
// its body then holds exactly the request.
#include "chat/memory.hpp"
#include "chat/records.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "platform/json_read.hpp"

namespace {

using namespace olvarn::chat;
using Json = nlohmann::json;

void check_reply(const Json& body) {
  const auto items = read_memory_reply(body);
  if (!items) return;
  FUZZ_CHECK(items->size() <= 20);
  FUZZ_CHECK(memory_items_valid(*items));
  FUZZ_CHECK(memory_units(*items) <= 8000);
  for (const auto& item : *items) FUZZ_CHECK(is_memory_ref(item.source_ref));
  const std::string written = write_memory_reply(*items);
  const Json again = Json::parse(written, nullptr, false);
  FUZZ_CHECK(!again.is_discarded());
  const auto reread = read_memory_reply(again);
  FUZZ_CHECK(reread.has_value() && *reread == *items);
}

void check_request(const Json& value) {
  auto request = olvarn::shell::JsonDecode<MemoryRequest>::decode(value);
  if (!request) {
    FUZZ_CHECK(!request.error().empty());
    return;
  }
  if (!memory_request_valid("r-1", *request)) return;
  FUZZ_CHECK(!request->sources.empty() && request->sources.size() <= 80);
  std::set<std::string> refs;
  for (const auto& source : request->sources) {
    FUZZ_CHECK(is_memory_ref(source.ref));
    FUZZ_CHECK(refs.insert(source.ref).second);
  }
  // The body sent reads back as the very request.
  const Json body = memory_body(*request);
  const Json sent = Json::parse(body.dump(-1, ' ', false, Json::error_handler_t::strict), nullptr, false);
  FUZZ_CHECK(!sent.is_discarded());
  auto again = olvarn::shell::JsonDecode<MemoryRequest>::decode(sent);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->previous == request->previous);
  FUZZ_CHECK(again->agent_id == request->agent_id);
  FUZZ_CHECK(again->sources.size() == request->sources.size());
  for (std::size_t i = 0; i < request->sources.size(); ++i) {
    FUZZ_CHECK(again->sources[i].ref == request->sources[i].ref);
    FUZZ_CHECK(again->sources[i].role == request->sources[i].role);
    FUZZ_CHECK(again->sources[i].text == request->sources[i].text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // As a server reply or the page's arguments are read: bounded in depth.
  const Json value = olvarn::platform::parse_json(text);
  if (value.is_discarded()) return 0;
  if ((data[0] & 1U) != 0) {
    check_request(value);
  } else {
    check_reply(value);
  }
  // A list of sources alone, as the page may send it.
  if (value.is_object() && value.contains("sources")) (void)read_memory_sources(value["sources"]);
  return 0;
}
