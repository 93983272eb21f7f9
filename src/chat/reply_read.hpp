// Reading what the server's answer streams and failed replies carry, shared by chat and the cards:
// knowledge and citation records (with the rules that keep or drop each entry), the completion
// data of a chat answer (usage, context policy, completion reason), the Retry-After header and the
// message and limit reason of an error body.
//
//   auto knowledge = read_knowledge(event.data);      // {"status":"ready","sources":[...]}
//   auto citations = read_citations(event.data);      // {"citations":[{"sourceRef":..,"quote":..}]}
//   auto resolved = resolve_citations(knowledge ? &*knowledge : nullptr, std::move(*citations));
//   auto body = read_error_body(text);                // message and a well-formed reason word
//   if (auto limit = parse_limit_reason(*body.reason)) ...
//
// Knowledge and citation data must be exactly one JSON value (white space around it allowed, no
// member twice); unknown members are skipped. A missing required member or a wrong type refuses the
// whole record, more than 100 sources or citations too; an entry that breaks a keeping rule
// (reference form, identifiers, lengths) is only dropped.
//
// Thread safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/knowledge.hpp"
#include "http/http.hpp"
#include "http/retry_after.hpp"

namespace olvarn::chat {

inline constexpr std::size_t kMaxSources = 100;
inline constexpr std::size_t kMaxCitations = 100;

[[nodiscard]] std::optional<Knowledge> read_knowledge(std::string_view data);
[[nodiscard]] std::optional<std::vector<Citation>> read_citations(std::string_view data);
// The citations whose sourceRef one of the knowledge's sources has, in their order, each with a
// copy of the first such source; empty without knowledge.
[[nodiscard]] std::vector<ResolvedCitation> resolve_citations(const Knowledge* knowledge,
                                                              std::vector<Citation> citations);

// "S" and 1..999999 without leading zeros.
[[nodiscard]] bool is_source_ref(std::string_view text);

enum class UsageStatus : std::uint8_t { Complete = 0, Partial = 1, Unknown = 2 };
struct Usage {
  UsageStatus status = UsageStatus::Unknown;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  std::optional<std::uint64_t> cached_input_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  friend bool operator==(const Usage&, const Usage&) = default;
};
// The context policy an answer ran under.
struct Policy {
  std::uint8_t version = 0;
  bool enabled = false;
  bool memory_enabled = false;
  friend bool operator==(const Policy&, const Policy&) = default;
};
enum class CompletionReason : std::uint8_t { Stop, Length, ContentFilter, Error, Unknown, ToolCall };

[[nodiscard]] std::string_view word(UsageStatus status);
[[nodiscard]] std::string_view word(CompletionReason reason);

// The members of a chat answer's "done" data; each gives nothing when it breaks its rules.
[[nodiscard]] std::optional<Usage> read_usage(const nlohmann::json& value);
[[nodiscard]] std::optional<Policy> read_policy(const nlohmann::json& value);
[[nodiscard]] std::optional<CompletionReason> read_completion(const nlohmann::json& value);
// Version 1, and memory not on while the context is off.
[[nodiscard]] bool policy_in_use(const Policy& policy);

// Whole seconds of a Retry-After header (http/retry_after.hpp, the one reader every route uses).
using http::retry_after_secs;

// What an error reply's JSON body says: its "message" when a string, its "reason" when a word of
// 1 to 40 bytes of 'a'..'z' and '-' starting with a letter. Both none for a body that is not a
// JSON object.
struct ErrorBody {
  std::optional<std::string> message;
  std::optional<std::string> reason;
};
[[nodiscard]] ErrorBody read_error_body(std::string_view body);

}  // namespace olvarn::chat
