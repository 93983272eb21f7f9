/*
 * Decodes server JSON in two stages: the read helpers check that members are present and of the
 * right type, where a failure refuses the whole record, and the kept predicates check values,
 * where a failure drops just that entry. Knowledge and citation text goes through the strict
 * parser and error bodies through the platform's parser, while usage, policy and completion take
 * values that are already parsed. Citations are read without regard to the knowledge;
 * resolve_citations joins the two later by source reference. Nothing is remembered between calls.
 */
#include "chat/reply_read.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "asr/strict_json.hpp"
#include "platform/json_read.hpp"
#include "server_api/api_reply.hpp"
#include "transcript/text.hpp"

namespace olvarn::chat {

namespace {

using nlohmann::json;
namespace text = transcript::text;

// Inclusive ceiling for each token count: 1'000'000'000 passes, one more makes read_usage refuse
// the record.
constexpr std::uint64_t kMaxTokens = 1'000'000'000;
// The position of a word is the numeric value of its UsageStatus, in both directions, so the order
// must follow the enum.
constexpr std::array<std::string_view, 3> kUsageWords = {"complete", "partial", "unknown"};
// Same pairing with CompletionReason: "tool_call" at index 5 is ToolCall.
constexpr std::array<std::string_view, 6> kCompletionWords = {"stop",    "length",  "content_filter",
                                                              "error",   "unknown", "tool_call"};

// The pointer refers into `object`, so it is good only while that value lives unchanged. Null
// stands for an absent key, and the readers below accept it as input.
const json* member(const json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An absent member and a wrong type fail alike, leaving `out` untouched; an empty string succeeds.
bool read_text(const json* v, std::string& out) {
  if (v == nullptr || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// The parser stores a non-negative integer as unsigned, so -1, 3.0 and "3" all fail here.
bool read_u64(const json* v, std::uint64_t& out) {
  if (v == nullptr || !v->is_number_unsigned()) return false;
  out = v->get<std::uint64_t>();
  return true;
}

// Absent and null are none; otherwise an unsigned integer.
bool read_optional_u64(const json* v, std::optional<std::uint64_t>& out) {
  // Cleared first, so a failed read cannot leave an earlier value in `out`.
  out.reset();
  if (v == nullptr || v->is_null()) return true;
  std::uint64_t n = 0;
  if (!read_u64(v, n)) return false;
  out = n;
  return true;
}

// Exactly 36 characters of the lower-case UUID version 4 form.
bool uuid(std::string_view t) { return server_api::is_uuid_v4(t); }

// The limit counts code points, not bytes, so a name in a multi-byte script gets the same 1024
// characters.
bool name_kept(std::string_view name) { return !text::is_blank(name) && text::code_points(name) <= 1024; }

// A source with its members' types right, or none (which refuses the whole knowledge).
std::optional<Source> read_source(const json& v) {
  if (!v.is_object()) return std::nullopt;
  Source s;
  // Members are looked up by name, so extra ones go unnoticed. A null chunkPosition is none, but a
  // chunkPosition of "3" refuses the source.
  if (!read_text(member(v, "sourceRef"), s.source_ref) || !read_text(member(v, "knowledgeBaseId"), s.knowledge_base_id) ||
      !read_text(member(v, "documentId"), s.document_id) || !read_text(member(v, "name"), s.name) ||
      !read_u64(member(v, "indexRevision"), s.index_revision) ||
      !read_optional_u64(member(v, "chunkPosition"), s.chunk_position))
    return std::nullopt;
  return s;
}

// Judges values whose types read_source has already accepted. An indexRevision of 0, for example,
// reads well but drops the source.
bool source_kept(const Source& s) {
  return is_source_ref(s.source_ref) && uuid(s.knowledge_base_id) && uuid(s.document_id) && name_kept(s.name) &&
         s.index_revision != 0;
}

std::optional<Citation> read_citation(const json& v) {
  if (!v.is_object()) return std::nullopt;
  Citation c;
  // The heading must be present as a string even when there is none to show, while the page may be
  // missing or null.
  if (!read_text(member(v, "sourceRef"), c.source_ref) || !read_text(member(v, "quote"), c.quote) ||
      !read_optional_u64(member(v, "page"), c.page) || !read_text(member(v, "heading"), c.heading))
    return std::nullopt;
  return c;
}

bool citation_kept(const Citation& c) {
  if (!is_source_ref(c.source_ref)) return false;
  if (text::is_blank(c.quote) || text::code_points(c.quote) > 1000) return false;
  // Only a page that was given is checked; 1 and 100'000 are both in range.
  if (c.page && (*c.page < 1 || *c.page > 100'000)) return false;
  // No blank test here, unlike the quote: an empty heading is kept.
  return text::code_points(c.heading) <= 300;
}

// The match is exact, including case. "partial" gives 1, which the callers cast to the enum; a
// value that is no string gives none, like an unknown word.
template <std::size_t N>
std::optional<std::size_t> word_index(const json& v, const std::array<std::string_view, N>& words) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == s) return i;
  return std::nullopt;
}

bool reason_word(std::string_view reason) {
  // The empty test must stay ahead of reason[0]. "rate-limit" passes, "-rate" and "limit2" do not.
  if (reason.empty() || reason.size() > 40 || reason[0] < 'a' || reason[0] > 'z') return false;
  return std::all_of(reason.begin(), reason.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

}  // namespace

bool is_source_ref(std::string_view t) {
  // The size test comes first so that t[0] and t[1] exist. Seven characters allow six digits, so
  // "S999999" passes and "S1000000" fails; a '0' in t[1] rules out both "S0" and "S012".
  if (t.size() < 2 || t.size() > 7 || t[0] != 'S' || t[1] == '0') return false;
  return std::all_of(t.begin() + 1, t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<Knowledge> read_knowledge(std::string_view data) {
  const auto value = asr::parse_strict_json(data);
  if (!value || !value->is_object()) return std::nullopt;
  const json* status = member(*value, "status");
  const json* sources = member(*value, "sources");
  if (status == nullptr || !status->is_string() || sources == nullptr || !sources->is_array()) return std::nullopt;
  const auto word = knowledge_status_from_word(status->get_ref<const std::string&>());
  // The limit counts the entries as sent, before any is dropped: 101 sources refuse the record
  // even if half of them would not be kept.
  if (!word || sources->size() > kMaxSources) return std::nullopt;
  Knowledge out{*word, {}};
  std::set<std::string, std::less<>> kept;
  for (const auto& item : *sources) {
    auto source = read_source(item);
    if (!source) return std::nullopt;
    // The first kept source wins a reference. A dropped one does not claim it: if the first "S1"
    // has a blank name, a later valid "S1" is still taken.
    if (!source_kept(*source) || kept.contains(source->source_ref)) continue;
    // Recorded before the move below, which takes the string out of `source`.
    kept.insert(source->source_ref);
    out.sources.push_back(std::move(*source));
  }
  return out;
}

std::optional<std::vector<Citation>> read_citations(std::string_view data) {
  const auto value = asr::parse_strict_json(data);
  if (!value || !value->is_object()) return std::nullopt;
  const json* list = member(*value, "citations");
  if (list == nullptr || !list->is_array() || list->size() > kMaxCitations) return std::nullopt;
  std::vector<Citation> out;
  for (const auto& item : *list) {
    auto citation = read_citation(item);
    if (!citation) return std::nullopt;
    // Repeated references are fine here, since several quotes may come from one source.
    if (citation_kept(*citation)) out.push_back(std::move(*citation));
  }
  return out;
}

std::vector<ResolvedCitation> resolve_citations(const Knowledge* knowledge, std::vector<Citation> citations) {
  std::vector<ResolvedCitation> out;
  if (!knowledge) return out;
  for (auto& c : citations) {
    // The search compares c.source_ref, so it has to finish before that string is moved into the
    // result.
    const auto source = std::find_if(knowledge->sources.begin(), knowledge->sources.end(),
                                     [&](const Source& s) { return s.source_ref == c.source_ref; });
    if (source == knowledge->sources.end()) continue;
    out.push_back(ResolvedCitation{std::move(c.source_ref), std::move(c.quote), c.page, std::move(c.heading), *source});
  }
  return out;
}

// The remainder keeps the index inside the table even for a value outside the enum: 3 % 3 gives
// "complete".
std::string_view word(UsageStatus status) { return kUsageWords[static_cast<std::size_t>(status) % kUsageWords.size()]; }
std::string_view word(CompletionReason reason) {
  return kCompletionWords[static_cast<std::size_t>(reason) % kCompletionWords.size()];
}

std::optional<Usage> read_usage(const json& value) {
  if (!value.is_object()) return std::nullopt;
  Usage out;
  bool has_status = false;
  // Walks all members instead of looking up the known ones, so that an unknown key refuses the
  // record.
  for (const auto& [key, v] : value.items()) {
    std::optional<std::uint64_t>* count = nullptr;
    if (key == "status") {
      const auto index = word_index(v, kUsageWords);
      if (!index) return std::nullopt;
      out.status = static_cast<UsageStatus>(*index);
      // Needed because the default status is Unknown too; without the flag a missing status would
      // look like a sent "unknown".
      has_status = true;
      continue;
    }
    if (key == "inputTokens") count = &out.input_tokens;
    else if (key == "outputTokens") count = &out.output_tokens;
    else if (key == "reasoningTokens") count = &out.reasoning_tokens;
    else if (key == "cachedInputTokens") count = &out.cached_input_tokens;
    else if (key == "cacheWriteTokens") count = &out.cache_write_tokens;
    else return std::nullopt;
    if (!read_optional_u64(&v, *count)) return std::nullopt;
    // A null count is none and skips the ceiling.
    if (*count && **count > kMaxTokens) return std::nullopt;
  }
  if (!has_status) return std::nullopt;
  return out;
}

std::optional<Policy> read_policy(const json& value) {
  // Three members in total, with the three names below all found, means that there are no others.
  if (!value.is_object() || value.size() != 3) return std::nullopt;
  const json* version = member(value, "version");
  const json* enabled = member(value, "enabled");
  const json* memory = member(value, "memoryEnabled");
  std::uint64_t v = 0;
  // The range is tested before the narrowing cast: 257 would otherwise turn into version 1, which
  // policy_in_use accepts.
  if (!read_u64(version, v) || v > 255 || enabled == nullptr || !enabled->is_boolean() || memory == nullptr ||
      !memory->is_boolean())
    return std::nullopt;
  return Policy{static_cast<std::uint8_t>(v), enabled->get<bool>(), memory->get<bool>()};
}

// Kept apart from reading: read_policy returns a version 2 policy, and this check turns it down.
// With version 1, both switches off passes.
bool policy_in_use(const Policy& policy) { return policy.version == 1 && !(policy.memory_enabled && !policy.enabled); }

std::optional<CompletionReason> read_completion(const json& value) {
  const auto index = word_index(value, kCompletionWords);
  if (!index) return std::nullopt;
  return static_cast<CompletionReason>(*index);
}

// The two members are judged separately, so an ill-formed reason still leaves the message in
// place.
ErrorBody read_error_body(std::string_view body) {
  ErrorBody out;
  const auto parsed = platform::parse_json(body);
  if (parsed.is_discarded() || !parsed.is_object()) return out;
  if (const json* m = member(parsed, "message"); m && m->is_string()) out.message = m->get<std::string>();
  if (const json* r = member(parsed, "reason"); r && r->is_string() && reason_word(r->get_ref<const std::string&>()))
    out.reason = r->get<std::string>();
  return out;
}

}  // namespace olvarn::chat
