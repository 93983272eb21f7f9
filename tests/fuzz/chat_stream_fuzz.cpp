// The chat answer stream's readers, fed with the events of a streamed reply as a chat run reads
// them: knowledge and citation lists stay within their bounds with well-formed references, a
// resolved citation carries the very source its reference names, the "done" metadata holds only a
// policy in use, every event's page message is JSON, and an error body's reason is a well-formed
// word.
#include "chat/chat_event.hpp"
#include "chat/reply_read.hpp"
#include "server_stream/event_stream.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "fuzz/fuzz_support.hpp"

namespace {

using namespace olvarn::chat;

void check_message(const ChatEvent& event) {
  const std::string text = chat_event_json(event);
  FUZZ_CHECK(nlohmann::json::accept(text));
}

void check_reason(const std::optional<std::string>& reason) {
  if (!reason) return;
  FUZZ_CHECK(!reason->empty() && reason->size() <= 40 && (*reason)[0] >= 'a' && (*reason)[0] <= 'z');
  for (const char c : *reason) FUZZ_CHECK((c >= 'a' && c <= 'z') || c == '-');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  olvarn::server_stream::EventStreamParser parser;
  parser.feed(std::span<const std::uint8_t>(data, size));
  std::optional<Knowledge> kept;
  while (auto event = parser.take()) {
    check_reason(read_error_body(event->data).reason);
    if (event->event == "knowledge") {
      auto knowledge = read_knowledge(event->data);
      if (!knowledge) continue;
      FUZZ_CHECK(knowledge->sources.size() <= kMaxSources);
      for (const Source& source : knowledge->sources) FUZZ_CHECK(is_source_ref(source.source_ref));
      kept = *knowledge;
      check_message(KnowledgeEvent{std::move(*knowledge)});
    } else if (event->event == "citations") {
      auto citations = read_citations(event->data);
      if (!citations) continue;
      FUZZ_CHECK(citations->size() <= kMaxCitations);
      for (const Citation& citation : *citations) FUZZ_CHECK(is_source_ref(citation.source_ref));
      auto resolved = resolve_citations(kept ? &*kept : nullptr, *citations);
      FUZZ_CHECK(resolved.size() <= citations->size());
      if (!kept) FUZZ_CHECK(resolved.empty());
      for (const ResolvedCitation& citation : resolved) {
        FUZZ_CHECK(citation.source.source_ref == citation.source_ref);
        bool found = false;
        for (const Source& source : kept->sources) {
          if (source.source_ref == citation.source_ref) {
            FUZZ_CHECK(source == citation.source);  // the first source of that reference
            found = true;
            break;
          }
        }
        FUZZ_CHECK(found);
      }
      check_message(CitationsEvent{std::move(resolved)});
    } else if (event->event == "done") {
      if (auto meta = read_done(event->data)) {
        FUZZ_CHECK(meta->usage || meta->context);
        if (meta->context) FUZZ_CHECK(policy_in_use(*meta->context));
        check_message(*meta);
      }
    } else if (event->event == "delta") {
      check_message(DeltaEvent{event->data});
    }
  }
  return 0;
}
