// The records a chat run sends to the page on its reply channel, one JSON message each, and the
// reading of an answer's "done" data into the metadata record.
//
//   send_chat_event(channel, DeltaEvent{"Net 30"});        // {"kind":"delta","text":"Net 30"}
//   send_chat_event(channel, ErrorEvent{sentence, LimitReason::SlowDown});
//   if (auto meta = read_done(event.data)) send_chat_event(channel, std::move(*meta));
//
// "kind" comes first; the other keys in their fixed order; "reason" is left out (not null) when the
// failure is not a server limit.
//
// Thread safety: plain values; a channel may be used from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chat/knowledge.hpp"
#include "chat/reply_read.hpp"
#include "shell/args.hpp"

namespace olvarn::chat {

struct KnowledgeEvent {
  Knowledge knowledge;
};
struct CitationsEvent {
  std::vector<ResolvedCitation> citations;
};
struct DeltaEvent {
  std::string text;
};
struct DoneEvent {};
struct ErrorEvent {
  std::string message;
  std::optional<LimitReason> reason;
};
struct MetadataEvent {
  std::optional<Usage> usage;
  std::optional<Policy> context;  // only a policy in use
  std::optional<CompletionReason> completion;
};

using ChatEvent = std::variant<KnowledgeEvent, CitationsEvent, DeltaEvent, DoneEvent, ErrorEvent, MetadataEvent>;

// The compact JSON text of the event.
[[nodiscard]] std::string chat_event_json(const ChatEvent& event);
// Writes the event and sends it; false when the page is gone and the channel refused it.
bool send_chat_event(const shell::ReplyChannel& channel, const ChatEvent& event);

// The metadata of a "done" data text: none when it is not JSON, or when neither the usage nor a
// policy in use is there.
[[nodiscard]] std::optional<MetadataEvent> read_done(std::string_view data);

}  // namespace olvarn::chat
