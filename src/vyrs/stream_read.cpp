// Strict reading of the answer stream's records; knowledge and citations are read by their shared readers.
#include <array>
#include <cstddef>

#include "asr/strict_json.hpp"
#include "platform/encoding.hpp"
#include "server_stream/event_stream.hpp"
#include "vyrs/answer_stream.hpp"
#include "vyrs/knowledge_read.hpp"

namespace olvarn::vyrs {

namespace {

using nlohmann::json;

// One row of a record's field table. `read` stores the value in the record and returns false when
// the value has the wrong form. It is a plain function pointer, so the lambdas in the tables
// cannot capture anything.
template <class Record>
struct Field {
  std::string_view name;
  bool required;
  bool (*read)(const json& value, Record& out);
};

// Object form: members in any order, unknown ones skipped, required ones present. Array form (when
// allowed): the values in field order, none missing and none extra. Repeated members were refused
// by the strict parser already.
template <class Record, std::size_t N>
bool read_fields(const json& value, const std::array<Field<Record>, N>& fields, Record& out, bool array_form) {
  if (value.is_object()) {
    std::array<bool, N> seen{};
    for (const auto& [name, member] : value.items()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (name != fields[i].name) continue;
        // A known member with a bad value refuses the whole record, even when the field is
        // optional: "detect_ms":"12" fails, while leaving detect_ms out is fine. Members read
        // before the failure stay in `out`, so callers must drop it on false.
        if (!fields[i].read(member, out)) return false;
        // Marks presence, not content: an optional field given as null counts as seen too.
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i)
      if (fields[i].required && !seen[i]) return false;
    return true;
  }
  if (array_form && value.is_array()) {
    // `required` plays no part in the array form. An optional field still needs its slot, filled
    // with null if there is no value, so a "detected" array has exactly five entries.
    if (value.size() != N) return false;
    for (std::size_t i = 0; i < N; ++i)
      if (!fields[i].read(value[i], out)) return false;
    return true;
  }
  return false;
}

bool read_text(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
// Null and an absent member end up the same, as an empty optional.
bool text_or_null(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool number_or_null(const json& v, std::optional<double>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}
// Accepts only what the JSON library holds as an unsigned integer, so -1 and 3.0 are both refused.
bool whole(const json& v, std::uint64_t& out) {
  if (!v.is_number_unsigned()) return false;
  out = v.get<std::uint64_t>();
  return true;
}
// One item that is not a string refuses the whole list. An empty array is accepted.
bool texts(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  out.clear();
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

// Turns the index of the matching word into the enum value, so each word table must follow its
// enum's numbering: "answer-failed" is at index 1 and becomes StreamErrorCode::AnswerFailed. The
// match is exact and case-sensitive. A word that is not in the table gives `unknown` rather than a
// failure, so a new server word does not cost the record.
template <class Enum, std::size_t N>
Enum enum_word(const std::string& word, const std::array<std::string_view, N>& words, Enum unknown) {
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == word) return static_cast<Enum>(i);
  return unknown;
}

constexpr std::array<std::string_view, 3> kDetectionWords = {"ok", "fallback", "off"};
constexpr std::array<std::string_view, 6> kSkipWords = {"not-a-question",   "no-assistance-needed", "incomplete",
                                                        "already-answered", "ambiguous",            "duplicate"};
constexpr std::array<std::string_view, 3> kErrorCodes = {"detect-failed", "answer-failed", "answer-stopped"};

// Every field is optional, so {} is a valid timing object, although the records that carry
// "timing" require the member itself.
const std::array<Field<Timing>, 3> kTimingFields = {{
    {"detect_ms", false, [](const json& v, Timing& t) { return number_or_null(v, t.detect_ms); }},
    {"first_delta_ms", false, [](const json& v, Timing& t) { return number_or_null(v, t.first_delta_ms); }},
    {"total_ms", false, [](const json& v, Timing& t) { return number_or_null(v, t.total_ms); }},
}};
// Unlike the timings, all four counts must be present; one missing count makes the surrounding
// record malformed.
const std::array<Field<RequestUsage>, 4> kUsageFields = {{
    {"detect_input_tokens", true, [](const json& v, RequestUsage& u) { return whole(v, u.detect_input_tokens); }},
    {"detect_output_tokens", true, [](const json& v, RequestUsage& u) { return whole(v, u.detect_output_tokens); }},
    {"answer_input_tokens", true, [](const json& v, RequestUsage& u) { return whole(v, u.answer_input_tokens); }},
    {"answer_output_tokens", true, [](const json& v, RequestUsage& u) { return whole(v, u.answer_output_tokens); }},
}};
// The last argument turns the array form off: nested timing and usage must be objects even when
// the record around them is an array.
bool timing(const json& v, Timing& out) { return read_fields(v, kTimingFields, out, false); }
bool usage(const json& v, RequestUsage& out) { return read_fields(v, kUsageFields, out, false); }

// Row order is the order of the array form, and the row count is its exact length. Moving or
// adding a row therefore changes which arrays are accepted, even if the new field is optional.
const std::array<Field<DetectedData>, 5> kDetectedFields = {{
    {"question", false, [](const json& v, DetectedData& d) { return text_or_null(v, d.question); }},
    {"kind", true, [](const json& v, DetectedData& d) { return read_text(v, d.kind); }},
    {"turn_ids", true, [](const json& v, DetectedData& d) { return texts(v, d.turn_ids); }},
    {"detection", true,
     [](const json& v, DetectedData& d) {
       // A value that is not a string is malformed, while an unfamiliar string is kept as Unknown.
       if (!v.is_string()) return false;
       d.detection = enum_word(v.get<std::string>(), kDetectionWords, Detection::Unknown);
       return true;
     }},
    {"detect_ms", false, [](const json& v, DetectedData& d) { return number_or_null(v, d.detect_ms); }},
}};
const std::array<Field<SkippedData>, 3> kSkippedFields = {{
    {"reason", true,
     [](const json& v, SkippedData& s) {
       if (!v.is_string()) return false;
       s.reason = enum_word(v.get<std::string>(), kSkipWords, SkipReason::Unknown);
       return true;
     }},
    {"timing", true, [](const json& v, SkippedData& s) { return timing(v, s.timing); }},
    {"usage", true, [](const json& v, SkippedData& s) { return usage(v, s.usage); }},
}};
const std::array<Field<DeltaData>, 1> kDeltaFields = {{
    {"text", true, [](const json& v, DeltaData& d) { return read_text(v, d.text); }},
}};
const std::array<Field<DoneData>, 2> kDoneFields = {{
    {"timing", true, [](const json& v, DoneData& d) { return timing(v, d.timing); }},
    {"usage", true, [](const json& v, DoneData& d) { return usage(v, d.usage); }},
}};
const std::array<Field<ErrorData>, 1> kErrorFields = {{
    {"code", true,
     [](const json& v, ErrorData& e) {
       if (!v.is_string()) return false;
       e.code = enum_word(v.get<std::string>(), kErrorCodes, StreamErrorCode::Unknown);
       return true;
     }},
}};

// Gives nothing both for text the strict parser refuses and for JSON that does not fit the table.
// The record starts value-initialised, so absent optional fields keep their defaults, and a
// half-filled record never leaves this function.
template <class Record, std::size_t N>
std::optional<Record> read_record(std::string_view data, const std::array<Field<Record>, N>& fields, bool array_form) {
  const auto value = asr::parse_strict_json(data);
  if (!value) return std::nullopt;
  Record record{};
  if (!read_fields(*value, fields, record, array_form)) return std::nullopt;
  return record;
}

// Accepts 1 to 40 bytes of lowercase ASCII letters and hyphens: "how-to" passes, "How-to" and
// "follow up" do not.
bool is_kind_word(std::string_view kind) {
  if (kind.empty() || kind.size() > 40) return false;
  for (char c : kind)
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

// A question of nothing but whitespace becomes absent, so later code need not test for an empty
// text. A kind of " how-to " becomes "how-to", and one that is still not a word after trimming
// becomes "other".
void normalise(DetectedData& detected) {
  if (detected.question) {
    const std::string_view trimmed = platform::trim_unicode(*detected.question);
    if (trimmed.empty())
      detected.question.reset();
    else
      detected.question = std::string(trimmed);
  }
  const std::string_view kind = platform::trim_unicode(detected.kind);
  detected.kind = is_kind_word(kind) ? std::string(kind) : std::string("other");
}

template <class Record, std::size_t N>
ParsedStreamEvent own_record(std::string_view data, const std::array<Field<Record>, N>& fields) {
  auto record = read_record(data, fields, true);
  if (!record) return MalformedEvent{};
  return std::move(*record);
}

}  // namespace

// Malformed and ignored are kept apart. A broken record of the five core events is reported as
// malformed, while unreadable knowledge or citations and unfamiliar event names are merely
// ignored, so extras cannot spoil an answer.
ParsedStreamEvent dispatch_vyr_event(const server_stream::ServerEvent& event) {
  const std::string& name = event.event;
  if (name == "detected") {
    // Does not go through own_record because the fields have to be normalised between reading and
    // returning.
    auto detected = read_record(event.data, kDetectedFields, true);
    if (!detected) return MalformedEvent{};
    normalise(*detected);
    return std::move(*detected);
  }
  if (name == "skipped") return own_record(event.data, kSkippedFields);
  if (name == "delta") return own_record(event.data, kDeltaFields);
  if (name == "done") return own_record(event.data, kDoneFields);
  if (name == "error") return own_record(event.data, kErrorFields);
  if (name == "knowledge") {
    auto knowledge = read_knowledge(event.data);
    if (!knowledge) return IgnoredEvent{};
    return std::move(*knowledge);
  }
  if (name == "citations") {
    auto citations = read_citations(event.data);
    if (!citations) return IgnoredEvent{};
    return CitationList{std::move(*citations)};
  }
  return IgnoredEvent{};
}

}  // namespace olvarn::vyrs
