/*
 * Appends cards, status values and single members as compact JSON to a string the caller owns, and
 * checks the shape of card and turn ids. Enums reach the JSON through the `word` overloads, mostly
 * by using the enum's number as an index into a word table. Commas are placed by hand, so each
 * object writer is built around members it writes in every case. The two id checks share one
 * splitter and differ only in the prefix they accept.
 */
#include "vyrs/records.hpp"

#include <array>

namespace olvarn::vyrs {

namespace {

// A word's position is the enum's number: Suggested is 2 and picks "suggested". Reordering either
// side alone changes the JSON without a compile error.
constexpr std::array<std::string_view, 7> kCardStatusWords = {"detecting", "answering", "suggested", "done",
                                                              "error",     "cancelled", "dismissed"};
constexpr std::array<std::string_view, 4> kCancelWords = {"stopped", "replaced", "superseded", "skipped"};
constexpr std::array<std::string_view, 4> kStatusStateWords = {"idle", "ready", "paused", "unavailable"};

// A code past the table gives an empty view instead of an out-of-bounds read. CancelReason::None
// relies on this: 255 is not below 4, so its word is "".
template <std::size_t N>
std::string_view word_at(const std::array<std::string_view, N>& words, std::uint8_t code) {
  return code < N ? words[code] : std::string_view{};
}

void key(std::string& out, std::string_view name) { chat::append_json_key(out, name); }

// Limits the length, not the value: leading zeros pass, and so does "9999999999", which does not
// fit in 32 bits.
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
  // For "vyr-1-3" the dashes are at 3 and 5, giving "vyr", "1" and "3". A third dash is refused
  // here, so "vyr-1-3-4" fails; "vyr--3" gets past this line and fails on its empty middle part.
  if (text.find('-', second + 1) != std::string_view::npos) return false;
  return prefix_ok(text.substr(0, first)) && digits_1_to_10(text.substr(first + 1, second - first - 1)) &&
         digits_1_to_10(text.substr(second + 1));
}

}  // namespace

std::string_view word(VyrMode mode) { return mode == VyrMode::Manual ? "manual" : "auto"; }
std::string_view word(VyrCardStatus status) { return word_at(kCardStatusWords, static_cast<std::uint8_t>(status)); }
std::string_view word(CancelReason reason) { return word_at(kCancelWords, static_cast<std::uint8_t>(reason)); }
std::string_view word(VyrStatusState state) { return word_at(kStatusStateWords, static_cast<std::uint8_t>(state)); }
std::string_view word(DetectionMode mode) { return settings::detection_mode_word(mode); }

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
  // Optional members ahead of vyrId end with their comma, and those after it start with one. Since
  // vyrId is written in every case, no comma is left dangling.
  if (vyr.knowledge) {
    key(out, "knowledge");
    serialize_knowledge(*vyr.knowledge, out);
    out += ',';
  }
  if (!vyr.citations.empty()) {
    // No key is written here: serialize_citations supplies the whole member, whereas
    // serialize_knowledge gets its key from this function.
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
  // None has an empty word, so without this test an uncancelled card would carry
  // "cancelReason":"".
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
  // Written as stored, not derived from detection_mode; whoever fills the status keeps the two in
  // agreement.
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
    // Independent of the status's own resumesAtMs above: either can be present without the other.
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
