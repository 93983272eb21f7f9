/*
 * Converts knowledge statuses and limit reasons to and from their words, and writes knowledge and
 * citations as JSON by appending to a string the caller owns. The larger serializers build on the
 * small append helpers and place commas and brackets themselves, so the order of calls is the
 * order of the output.
 */
#include "chat/knowledge.hpp"

#include <array>
#include <charconv>

namespace olvarn::chat {

namespace {

// A word's position is its enum value: word() indexes by it and the parsers cast the index back.
// Reordering either side alone would silently change meanings.
constexpr std::array<std::string_view, 5> kKnowledgeWords = {"ready", "no-match", "not-ready", "unavailable",
                                                             "degraded"};
constexpr std::array<std::string_view, 3> kLimitWords = {"answers-used-up", "slow-down", "update-required"};

template <std::size_t N>
std::string_view word_at(const std::array<std::string_view, N>& words, std::uint8_t code) {
  // A value outside the table gives an empty view instead of reading past the end.
  return code < N ? words[code] : std::string_view{};
}

void key(std::string& out, std::string_view name) { append_json_key(out, name); }

// An absent number is written as null, so its key stays in the object.
void optional_u64(std::string& out, const std::optional<std::uint64_t>& value) {
  if (value)
    append_json_u64(out, *value);
  else
    out += "null";
}

void citation(const ResolvedCitation& c, std::string& out) {
  out += '{';
  key(out, "sourceRef");
  append_json_string(out, c.source_ref);
  out += ',';
  key(out, "quote");
  append_json_string(out, c.quote);
  out += ',';
  key(out, "page");
  optional_u64(out, c.page);
  out += ',';
  key(out, "heading");
  append_json_string(out, c.heading);
  out += ',';
  key(out, "source");
  serialize_source(c.source, out);
  out += '}';
}

}  // namespace

std::string_view word(KnowledgeStatus status) { return word_at(kKnowledgeWords, static_cast<std::uint8_t>(status)); }
std::string_view word(LimitReason reason) { return word_at(kLimitWords, static_cast<std::uint8_t>(reason)); }

// The match is exact and case-sensitive; an unknown word gives none.
std::optional<KnowledgeStatus> knowledge_status_from_word(std::string_view text) {
  for (std::size_t i = 0; i < kKnowledgeWords.size(); ++i)
    if (kKnowledgeWords[i] == text) return static_cast<KnowledgeStatus>(i);
  return std::nullopt;
}

std::optional<LimitReason> parse_limit_reason(std::string_view reason) {
  for (std::size_t i = 0; i < kLimitWords.size(); ++i)
    if (kLimitWords[i] == reason) return static_cast<LimitReason>(i);
  return std::nullopt;
}

// Bytes from 0x80 up are copied unchanged, so the text must already be UTF-8 for the result to be
// valid JSON.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the
    // control-character test below; the cast prevents that.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// The name is not escaped, so it must contain no quote, backslash or control character.
void append_json_key(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  out += "\":";
}

void append_json_u64(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion always fits. No terminator is
  // written, hence the append by range.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

void serialize_source(const Source& source, std::string& out) {
  out += '{';
  key(out, "sourceRef");
  append_json_string(out, source.source_ref);
  out += ',';
  key(out, "knowledgeBaseId");
  append_json_string(out, source.knowledge_base_id);
  out += ',';
  key(out, "documentId");
  append_json_string(out, source.document_id);
  out += ',';
  key(out, "name");
  append_json_string(out, source.name);
  out += ',';
  key(out, "indexRevision");
  append_json_u64(out, source.index_revision);
  out += ',';
  key(out, "chunkPosition");
  optional_u64(out, source.chunk_position);
  out += '}';
}

void serialize_knowledge(const Knowledge& knowledge, std::string& out) {
  out += '{';
  key(out, "status");
  append_json_string(out, word(knowledge.status));
  out += ',';
  key(out, "sources");
  out += '[';
  for (std::size_t i = 0; i < knowledge.sources.size(); ++i) {
    // The comma goes before every element but the first, so an empty list gives [].
    if (i) out += ',';
    serialize_source(knowledge.sources[i], out);
  }
  out += "]}";
}

// Appends a bare member without braces; the caller must already be inside an object and place any
// comma around it.
void serialize_citations(const std::vector<ResolvedCitation>& citations, std::string& out) {
  key(out, "citations");
  out += '[';
  for (std::size_t i = 0; i < citations.size(); ++i) {
    if (i) out += ',';
    citation(citations[i], out);
  }
  out += ']';
}

}  // namespace olvarn::chat
