#include "vyrs/records.hpp"

#include <array>
#include <charconv>

namespace olvarn::vyrs {

namespace {

constexpr std::array<std::string_view, 7> kCardStatusWords = {"detecting", "answering", "suggested", "done",
                                                              "error",     "cancelled", "dismissed"};
constexpr std::array<std::string_view, 4> kCancelWords = {"stopped", "replaced", "superseded", "skipped"};
constexpr std::array<std::string_view, 5> kKnowledgeWords = {"ready", "no-match", "not-ready", "unavailable",
                                                             "degraded"};
constexpr std::array<std::string_view, 4> kStatusStateWords = {"idle", "ready", "paused", "unavailable"};
constexpr std::array<std::string_view, 3> kLimitWords = {"answers-used-up", "slow-down", "update-required"};

template <typename Enum, std::size_t N>
std::optional<Enum> from_word(const std::array<std::string_view, N>& words, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == text) return static_cast<Enum>(i);
  return std::nullopt;
}

template <std::size_t N>
std::string_view word_at(const std::array<std::string_view, N>& words, std::uint8_t code) {
  return code < N ? words[code] : std::string_view{};
}

void key(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  out += "\":";
}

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

bool digits_1_to_10(std::string_view part) {
  if (part.empty() || part.size() > 10) return false;
  for (char c : part)
    if (c < '0' || c > '9') return false;
  return true;
}

// Three parts split at every "-": a prefix accepted by `prefix_ok`, then two digit runs.
template <typename Prefix>
bool three_part_id(std::string_view text, Prefix prefix_ok) {
  const auto first = text.find('-');
  if (first == std::string_view::npos) return false;
  const auto second = text.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  if (text.find('-', second + 1) != std::string_view::npos) return false;
  return prefix_ok(text.substr(0, first)) && digits_1_to_10(text.substr(first + 1, second - first - 1)) &&
         digits_1_to_10(text.substr(second + 1));
}

}  // namespace

std::string_view word(VyrMode mode) { return mode == VyrMode::Manual ? "manual" : "auto"; }
std::string_view word(VyrCardStatus status) { return word_at(kCardStatusWords, static_cast<std::uint8_t>(status)); }
std::string_view word(CancelReason reason) { return word_at(kCancelWords, static_cast<std::uint8_t>(reason)); }
std::string_view word(KnowledgeStatus status) { return word_at(kKnowledgeWords, static_cast<std::uint8_t>(status)); }
std::string_view word(VyrStatusState state) { return word_at(kStatusStateWords, static_cast<std::uint8_t>(state)); }
std::string_view word(DetectionMode mode) { return settings::detection_mode_word(mode); }

std::string_view word(LimitReason reason) { return word_at(kLimitWords, static_cast<std::uint8_t>(reason)); }

std::optional<KnowledgeStatus> knowledge_status_from_word(std::string_view text) {
  return from_word<KnowledgeStatus>(kKnowledgeWords, text);
}

std::optional<LimitReason> parse_limit_reason(std::string_view reason) {
  return from_word<LimitReason>(kLimitWords, reason);
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (char ch : text) {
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

void append_json_u64(std::string& out, std::uint64_t value) {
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
    if (i) out += ',';
    serialize_source(knowledge.sources[i], out);
  }
  out += "]}";
}

void serialize_citations(const std::vector<ResolvedCitation>& citations, std::string& out) {
  key(out, "citations");
  out += '[';
  for (std::size_t i = 0; i < citations.size(); ++i) {
    if (i) out += ',';
    citation(citations[i], out);
  }
  out += ']';
}

void serialize_vyr_mode(VyrMode mode, std::string& out) {
  key(out, "mode");
  append_json_string(out, word(mode));
}

void serialize_cancel_reason(CancelReason reason, std::string& out) {
  key(out, "cancelReason");
  append_json_string(out, word(reason));
}

void serialize_vyr(const Vyr& vyr, std::string& out) {
  out += '{';
  if (vyr.knowledge) {
    key(out, "knowledge");
    serialize_knowledge(*vyr.knowledge, out);
    out += ',';
  }
  if (!vyr.citations.empty()) {
    serialize_citations(vyr.citations, out);
    out += ',';
  }
  key(out, "vyrId");
  append_json_string(out, vyr.vyr_id);
  out += ',';
  key(out, "revision");
  append_json_u64(out, vyr.revision);
  out += ',';
  serialize_vyr_mode(vyr.mode, out);
  out += ',';
  key(out, "status");
  append_json_string(out, word(vyr.status));
  if (vyr.question) {
    out += ',';
    key(out, "question");
    append_json_string(out, *vyr.question);
  }
  if (vyr.kind) {
    out += ',';
    key(out, "kind");
    append_json_string(out, *vyr.kind);
  }
  out += ',';
  key(out, "triggerTurnIds");
  out += '[';
  for (std::size_t i = 0; i < vyr.trigger_turn_ids.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, vyr.trigger_turn_ids[i]);
  }
  out += "],";
  key(out, "answer");
  append_json_string(out, vyr.answer);
  out += ',';
  key(out, "questionEndMs");
  append_json_u64(out, vyr.question_end_ms);
  out += ',';
  key(out, "createdAtMs");
  append_json_u64(out, vyr.created_at_ms);
  out += ',';
  key(out, "emittedAtMs");
  append_json_u64(out, vyr.emitted_at_ms);
  if (vyr.error) {
    out += ',';
    key(out, "error");
    append_json_string(out, *vyr.error);
  }
  if (vyr.cancel_reason != CancelReason::None) {
    out += ',';
    serialize_cancel_reason(vyr.cancel_reason, out);
  }
  out += '}';
}

void serialize_vyr_status(const VyrStatus& status, std::string& out) {
  out += '{';
  key(out, "state");
  append_json_string(out, word(status.state));
  out += ',';
  key(out, "auto");
  out += status.auto_ ? "true" : "false";
  out += ',';
  key(out, "detectionMode");
  append_json_string(out, word(status.detection_mode));
  if (status.reason) {
    out += ',';
    key(out, "reason");
    append_json_string(out, *status.reason);
  }
  if (status.message) {
    out += ',';
    key(out, "message");
    append_json_string(out, *status.message);
  }
  if (status.resumes_at_ms) {
    out += ',';
    key(out, "resumesAtMs");
    append_json_u64(out, *status.resumes_at_ms);
  }
  if (status.limit) {
    const VyrLimit& limit = *status.limit;
    out += ',';
    key(out, "limit");
    out += '{';
    key(out, "reason");
    append_json_string(out, limit.reason);
    out += ',';
    key(out, "message");
    append_json_string(out, limit.message);
    out += ',';
    key(out, "answers");
    out += limit.answers ? "true" : "false";
    if (limit.resumes_at_ms) {
      out += ',';
      key(out, "resumesAtMs");
      append_json_u64(out, *limit.resumes_at_ms);
    }
    out += '}';
  }
  out += '}';
}

bool is_valid_vyr_id(std::string_view text) {
  return three_part_id(text, [](std::string_view p) { return p == "vyr"; });
}

bool is_valid_turn_id(std::string_view text) {
  return three_part_id(text, [](std::string_view p) { return p == "you" || p == "them"; });
}

}  // namespace olvarn::vyrs
