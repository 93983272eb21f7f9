// The knowledge an answer draws on, as the server's answer streams report it (chat and cards alike):
// the knowledge status and its sources, citations as sent and joined with their sources, the usage
// limits a failed reply names, and their compact JSON writers.
//
//   std::string out;
//   serialize_knowledge(knowledge, out);     // {"status":"ready","sources":[{"sourceRef":"S1",...}]}
//   out += ',';
//   serialize_citations(resolved, out);      // "citations":[{"sourceRef":..,"source":{...}}]
//
// Writers append to the caller's buffer and cannot fail. Keys come in the fixed order of each
// record; "chunkPosition" and "page" are written as null when absent. Texts are expected to be
// valid UTF-8 (they come from parsed JSON); quotes, backslashes and control characters are escaped.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace olvarn::chat {

enum class KnowledgeStatus : std::uint8_t { Ready = 0, NoMatch = 1, NotReady = 2, Unavailable = 3, Degraded = 4 };
// The usage limits the server names in a failed reply.
enum class LimitReason : std::uint8_t { AnswersUsedUp = 0, SlowDown = 1, UpdateRequired = 2 };

// "ready", "no-match", "not-ready", "unavailable", "degraded".
[[nodiscard]] std::string_view word(KnowledgeStatus status);
// "answers-used-up", "slow-down", "update-required".
[[nodiscard]] std::string_view word(LimitReason reason);
// The knowledge status a server word names; none for any other word.
[[nodiscard]] std::optional<KnowledgeStatus> knowledge_status_from_word(std::string_view word);
// The limit a reason word of an error body names (exact, case-sensitive); none for any other text.
[[nodiscard]] std::optional<LimitReason> parse_limit_reason(std::string_view reason);

// One chunk of a document of a knowledge base.
struct Source {
  std::string source_ref;  // what citations refer to
  std::string knowledge_base_id;
  std::string document_id;
  std::string name;  // the document's name
  std::uint64_t index_revision = 0;
  std::optional<std::uint64_t> chunk_position;  // null in JSON when absent
  friend bool operator==(const Source&, const Source&) = default;
};

// The knowledge-base state reported for an answer.
struct Knowledge {
  KnowledgeStatus status = KnowledgeStatus::Ready;
  std::vector<Source> sources;
  friend bool operator==(const Knowledge&, const Knowledge&) = default;
};

// A citation as the server sends it.
struct Citation {
  std::string source_ref;
  std::string quote;
  std::optional<std::uint64_t> page;
  std::string heading;
  friend bool operator==(const Citation&, const Citation&) = default;
};

// A citation joined with the source of its sourceRef.
struct ResolvedCitation {
  std::string source_ref;
  std::string quote;
  std::optional<std::uint64_t> page;  // null in JSON when absent
  std::string heading;
  Source source;
  friend bool operator==(const ResolvedCitation&, const ResolvedCitation&) = default;
};

// Appends `text` as a JSON string (with its quotes).
void append_json_string(std::string& out, std::string_view text);
// Appends `"name":`, the key of an object member.
void append_json_key(std::string& out, std::string_view name);
// Appends `value` as an unsigned decimal number.
void append_json_u64(std::string& out, std::uint64_t value);

void serialize_knowledge(const Knowledge& knowledge, std::string& out);
void serialize_source(const Source& source, std::string& out);
// The member "citations" of the object being written: key, then the array ("[]" when empty).
void serialize_citations(const std::vector<ResolvedCitation>& citations, std::string& out);

}  // namespace olvarn::chat
