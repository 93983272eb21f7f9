/*
 * Decodes the chat records from JSON and checks their limits, in two separate steps. The
 * JsonDecode specializations settle shape: required members, types and, for most records, unknown
 * members. The *_valid functions then judge sizes, roles, ids and totals on the decoded values, so
 * a decoded record is not yet an accepted one. Text is mostly measured in UTF-16 units through
 * units(), and the decoders share the Members reader, which keeps the text of the failure that
 * stopped it.
 */
#include "chat/records.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <span>
#include <string>

#include "server_api/api_reply.hpp"
#include "transcript/text.hpp"

namespace olvarn::chat {

namespace {

namespace text = transcript::text;
namespace d = shell::detail;
using shell::Decoded;

// The order must follow the numeric values of Role: word() indexes this table by the enum, and the
// HistoryMessage decoder casts a found index back to it.
constexpr std::array<std::string_view, 3> kRoles = {"user", "assistant", "transcript"};

// Reads the members of one object, remembering the first failure's text.
class Members {
 public:
  // Keeps a reference, so the JSON object must outlive the reader.
  explicit Members(const Json& object) : object_(object) {}

  // Returns false on failure so that calls can be chained with ||. The chain stops at the first
  // failing member, and error then holds that member's text.
  template <class T>
  bool required(std::string_view key, T& out) {
    const Json* v = d::object_member(object_, key);
    if (v == nullptr) return fail(d::missing_member(key));
    return take(*v, out);
  }
  // Absent and null are none.
  template <class T>
  bool optional(std::string_view key, std::optional<T>& out) {
    // When the member is absent or null, out keeps what it held, which is none for a fresh record.
    const Json* v = d::object_member(object_, key);
    if (v == nullptr || v->is_null()) return true;
    T value{};
    if (!take(*v, value)) return false;
    out = std::move(value);
    return true;
  }
  // Absent is an empty list; null is refused.
  template <class T>
  bool list(std::string_view key, std::vector<T>& out) {
    // The absent case returns before any decoding, so out stays as it was; a present value goes
    // through take like a required one.
    const Json* v = d::object_member(object_, key);
    if (v == nullptr) return true;
    return take(*v, out);
  }

  std::string error;

 private:
  template <class T>
  bool take(const Json& v, T& out) {
    // The target is assigned only after a successful decode, so a failure leaves it unchanged.
    auto decoded = shell::JsonDecode<T>::decode(v);
    if (!decoded) return fail(std::move(decoded.error()));
    out = std::move(*decoded);
    return true;
  }
  // Returns false so that callers can record the text and leave in one statement.
  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }
  const Json& object_;
};

// The object check of a record: an object, and (when `keys` is not empty) no other members.
std::optional<std::string> object_error(const Json& v, std::string_view name, std::span<const std::string_view> keys) {
  // With an empty key list the member check is skipped and unknown members are tolerated, as
  // HistoryMessage needs.
  if (!v.is_object()) return d::type_error(v, "struct ", name);
  if (!keys.empty()) return d::unknown_member(v, keys, {});
  return std::nullopt;
}

// "shot-" followed by 1 to 35 digits: "shot-1" has the minimum of 6 bytes. The size check comes
// first, so begin() + 5 stays inside the text.
bool screenshot_id_form(std::string_view id) {
  if (id.size() < 6 || id.size() > 40 || !id.starts_with("shot-")) return false;
  return std::all_of(id.begin() + 5, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool role_word(std::string_view role) { return std::find(kRoles.begin(), kRoles.end(), role) != kRoles.end(); }

// The message rule of a context message.
bool context_message_valid(const ContextMessage& m, bool screenshots_allowed) {
  // At most three screenshots where they are allowed and none elsewhere; a message that has any
  // must come from the user.
  if (m.screenshots.size() > (screenshots_allowed ? 3u : 0u)) return false;
  if (!m.screenshots.empty()) {
    if (m.role != "user") return false;
    if (!std::all_of(m.screenshots.begin(), m.screenshots.end(), screenshot_id_form)) return false;
  }
  if (!role_word(m.role)) return false;
  const std::size_t n = units(m.text);
  if (n < 1 || n > kMaxMessageUnits) return false;
  // Seconds belong to transcript messages alone: there they are required and must be one of the
  // accepted lengths, while any other role must not carry them.
  if (m.role == "transcript") return m.seconds && is_seconds_value(*m.seconds);
  return !m.seconds;
}

// Sums the texts only; screenshots and seconds do not count towards a limit.
std::size_t text_units(const std::vector<ContextMessage>& list) {
  std::size_t n = 0;
  for (const auto& m : list) n += units(m.text);
  return n;
}

}  // namespace

// The remainder keeps the index inside the table even for an enum value out of range.
std::string_view word(Role role) { return kRoles[static_cast<std::size_t>(role) % kRoles.size()]; }

// Counts UTF-16 units, not bytes: "é" is two bytes in UTF-8 but one unit, and an emoji such as
// U+1F600 is four bytes and two units.
std::size_t units(std::string_view t) { return text::utf16_units(t); }

bool is_seconds_value(std::uint8_t s) { return s == 10 || s == 20 || s == 30 || s == 60 || s == 120 || s == 180; }

// Accepts M1 to M999. "M0" and "M01" are refused, so each number has a single spelling and
// comparing refs as text is enough to find duplicates.
bool is_memory_ref(std::string_view t) {
  if (t.size() < 2 || t.size() > 4 || t[0] != 'M' || t[1] == '0') return false;
  return std::all_of(t.begin() + 1, t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_agent_id(std::string_view t) { return server_api::is_uuid_v4(t); }

// Judges each item alone, so an empty list passes. The number of items and their total size are
// the caller's to check.
bool memory_items_valid(const std::vector<MemoryItem>& items) {
  return std::all_of(items.begin(), items.end(), [](const MemoryItem& item) {
    const std::size_t t = units(item.text);
    const std::size_t q = units(item.quote);
    return t >= 1 && t <= 400 && q >= 1 && q <= 600 &&
           (item.origin == "user" || item.origin == "assistant" || item.origin == "transcript") &&
           is_memory_ref(item.source_ref);
  });
}

// Text and quote both count. With the item limits of 400 and 600, one valid item adds at most
// 1'000 units.
std::size_t memory_units(const std::vector<MemoryItem>& items) {
  std::size_t n = 0;
  for (const auto& item : items) n += units(item.text) + units(item.quote);
  return n;
}

Decoded<std::vector<MemoryItem>> read_memory_items(const Json& value) {
  return shell::JsonDecode<std::vector<MemoryItem>>::decode(value);
}

// Replaces the list under this key if the object already has one; an empty list is written as [].
void write_memory_items(const std::vector<MemoryItem>& items, std::string_view key, Json& object) {
  Json list = Json::array();
  for (const auto& item : items)
    list.push_back(Json{{"text", item.text}, {"origin", item.origin}, {"sourceRef", item.source_ref}, {"quote", item.quote}});
  object[std::string(key)] = std::move(list);
}

// The limits span both lists: 1 to 40 excerpts together, so either list may be empty but not both,
// and one shared total of text units.
bool transcript_context_valid(const TranscriptContext& c) {
  if (c.version != 1) return false;
  const std::size_t count = c.recent.size() + c.earlier.size();
  if (count < 1 || count > 40) return false;
  std::size_t total = 0;
  for (const auto* list : {&c.recent, &c.earlier})
    for (const auto& e : *list) total += units(e.text);
  // The total is settled before the closer checks of each excerpt.
  if (total > kMaxExcerptUnits) return false;
  // One set for both lists, so a turn that appears in recent and again in earlier is refused. It
  // holds views into the context, which outlives it.
  std::set<std::string_view> ids;
  for (const auto* list : {&c.recent, &c.earlier}) {
    for (const auto& e : *list) {
      if (e.turn_id.empty() || e.turn_id.size() > 96) return false;
      // Printable ASCII only, space included, so the byte length tested above is also the
      // character count.
      if (!std::all_of(e.turn_id.begin(), e.turn_id.end(), [](char ch) { return ch >= 0x20 && ch <= 0x7E; }))
        return false;
      if (!ids.insert(e.turn_id).second) return false;
      if (text::is_blank(e.speaker) || units(e.speaker) > 64) return false;
      if (text::is_blank(e.text)) return false;
      // Start and end may be equal. The end must stay below 2^31 milliseconds, and since the start
      // is not greater, that bounds it too.
      if (e.start_ms > e.end_ms || e.end_ms >= 2'147'483'648ULL) return false;
    }
  }
  return true;
}

// Recent messages may be absent altogether; when present they get their own limits of 40 messages
// and 16000 units. They may carry screenshots, while fallback messages may not.
bool context_valid(const Context& c) {
  if (c.recent) {
    if (c.recent->size() > 40 || text_units(*c.recent) > 16000) return false;
    for (const auto& m : *c.recent)
      if (!context_message_valid(m, true)) return false;
  }
  if (c.version != 1) return false;
  // The count is tested first, then each item, then the total, so the sum is taken over at most 20
  // items already within their limits.
  if (c.memory.size() > 20 || !memory_items_valid(c.memory) || memory_units(c.memory) > kMaxMemoryUnits) return false;
  if (c.files.size() > 3) return false;
  // Names are limited one by one, but only the file texts add to the shared total, which applies
  // on top of the 7000 units for each file.
  std::size_t file_units = 0;
  for (const auto& f : c.files) {
    const std::size_t name = units(f.name);
    const std::size_t body = units(f.text);
    if (name < 1 || name > 255 || body < 1 || body > 7000) return false;
    file_units += body;
  }
  if (file_units > kMaxContextFileUnits) return false;
  if (c.fallback.size() > 12 || text_units(c.fallback) > kMaxFallbackUnits) return false;
  return std::all_of(c.fallback.begin(), c.fallback.end(),
                     [](const ContextMessage& m) { return context_message_valid(m, false); });
}

// Counts code points here, not UTF-16 units, so an emoji such as U+1F600 counts once instead of
// twice.
bool snapshot_valid(const TranscriptSnapshot& s) {
  return is_seconds_value(s.seconds) && !text::is_blank(s.text) && text::code_points(s.text) <= kMaxSendCharacters;
}

// Applies the screenshot and seconds rules of context_message_valid to decoded history. The role
// is already an enum here, so its word needs no check. An empty history passes.
bool history_valid(const std::vector<HistoryMessage>& history) {
  if (history.size() > 40) return false;
  return std::all_of(history.begin(), history.end(), [](const HistoryMessage& m) {
    if (m.screenshots.size() > 3) return false;
    if (!m.screenshots.empty() &&
        (m.role != Role::User || !std::all_of(m.screenshots.begin(), m.screenshots.end(), screenshot_id_form)))
      return false;
    if (m.role == Role::Transcript) return m.seconds && is_seconds_value(*m.seconds);
    return !m.seconds;
  });
}

// Narrower than the form accepted in messages: 25 bytes less the 5 of "shot-" leave at most 20
// digits.
bool is_current_screenshot_id(std::string_view id) { return id.size() <= 25 && screenshot_id_form(id); }

}  // namespace olvarn::chat

namespace olvarn::shell {

using chat::Members;

// All four members are required and no others are allowed. Length limits, origin words and the ref
// form wait for memory_items_valid.
Decoded<chat::MemoryItem> JsonDecode<chat::MemoryItem>::decode(const Json& value) {
  static constexpr std::array<std::string_view, 4> keys = {"text", "origin", "sourceRef", "quote"};
  if (auto error = chat::object_error(value, "MemoryItem", keys)) return tl::unexpected(std::move(*error));
  chat::MemoryItem out;
  Members m(value);
  if (!m.required("text", out.text) || !m.required("origin", out.origin) || !m.required("sourceRef", out.source_ref) ||
      !m.required("quote", out.quote))
    return tl::unexpected(std::move(m.error));
  return out;
}

Decoded<chat::HistoryMessage> JsonDecode<chat::HistoryMessage>::decode(const Json& value) {
  // The empty key list lets a history message carry members this decoder does not know.
  if (auto error = chat::object_error(value, "HistoryMessage", {})) return tl::unexpected(std::move(*error));
  chat::HistoryMessage out;
  const Json* role = detail::object_member(value, "role");
  if (role == nullptr) return tl::unexpected(detail::missing_member("role"));
  // The role is matched against kRoles and its index becomes the enum value, so "assistant", at
  // index 1, becomes the Role with value 1. A bad role is reported before any fault in the other
  // members.
  auto index = detail::match_word(*role, chat::kRoles);
  if (!index) return tl::unexpected(std::move(index.error()));
  out.role = static_cast<chat::Role>(*index);
  Members m(value);
  if (!m.required("text", out.text) || !m.optional("seconds", out.seconds) || !m.list("screenshots", out.screenshots))
    return tl::unexpected(std::move(m.error));
  return out;
}

// Takes two forms: a pair in fixed order, or an object with named members. [30,"hello"] and
// {"seconds":30,"text":"hello"} give the same snapshot.
Decoded<chat::TranscriptSnapshot> JsonDecode<chat::TranscriptSnapshot>::decode(const Json& value) {
  chat::TranscriptSnapshot out;
  if (value.is_array()) {
    // The length is checked before the elements are read by index; a shorter or longer array is
    // refused.
    if (value.size() != 2)
      return tl::unexpected("invalid length " + std::to_string(value.size()) +
                            ", expected struct TranscriptSnapshot with 2 elements");
    auto seconds = JsonDecode<std::uint8_t>::decode(value[0]);
    if (!seconds) return tl::unexpected(std::move(seconds.error()));
    auto text = JsonDecode<std::string>::decode(value[1]);
    if (!text) return tl::unexpected(std::move(text.error()));
    return chat::TranscriptSnapshot{*seconds, std::move(*text)};
  }
  if (!value.is_object()) return tl::unexpected(detail::type_error(value, "struct ", "TranscriptSnapshot"));
  Members m(value);
  if (!m.required("seconds", out.seconds) || !m.required("text", out.text)) return tl::unexpected(std::move(m.error));
  return out;
}

// The role stays plain text here, unlike in HistoryMessage, so an unknown role decodes and is
// refused later by context_message_valid.
Decoded<chat::ContextMessage> JsonDecode<chat::ContextMessage>::decode(const Json& value) {
  static constexpr std::array<std::string_view, 4> keys = {"role", "text", "seconds", "screenshots"};
  if (auto error = chat::object_error(value, "ContextMessage", keys)) return tl::unexpected(std::move(*error));
  chat::ContextMessage out;
  Members m(value);
  if (!m.required("role", out.role) || !m.required("text", out.text) || !m.optional("seconds", out.seconds) ||
      !m.list("screenshots", out.screenshots))
    return tl::unexpected(std::move(m.error));
  return out;
}

// Both members are required, but an empty name or text still decodes; context_valid refuses it.
Decoded<chat::ContextFile> JsonDecode<chat::ContextFile>::decode(const Json& value) {
  static constexpr std::array<std::string_view, 2> keys = {"name", "text"};
  if (auto error = chat::object_error(value, "ContextFile", keys)) return tl::unexpected(std::move(*error));
  chat::ContextFile out;
  Members m(value);
  if (!m.required("name", out.name) || !m.required("text", out.text)) return tl::unexpected(std::move(m.error));
  return out;
}

// Only "version" is required. Absent memory, files and fallback become empty lists, while recent
// keeps absent apart from empty. "candidates" is allowed as a member, but its value is not read.
Decoded<chat::Context> JsonDecode<chat::Context>::decode(const Json& value) {
  static constexpr std::array<std::string_view, 6> keys = {"version", "memory", "files",
                                                           "fallback", "recent", "candidates"};
  if (auto error = chat::object_error(value, "Context", keys)) return tl::unexpected(std::move(*error));
  chat::Context out;
  Members m(value);
  if (!m.required("version", out.version) || !m.list("memory", out.memory) || !m.list("files", out.files) ||
      !m.list("fallback", out.fallback) || !m.optional("recent", out.recent))
    return tl::unexpected(std::move(m.error));
  return out;
}

// All six members are required, isFinal included. The order of the times and the uniqueness of
// turn ids are checked in transcript_context_valid.
Decoded<chat::Excerpt> JsonDecode<chat::Excerpt>::decode(const Json& value) {
  static constexpr std::array<std::string_view, 6> keys = {"turnId", "speaker", "startMs", "endMs", "text", "isFinal"};
  if (auto error = chat::object_error(value, "Excerpt", keys)) return tl::unexpected(std::move(*error));
  chat::Excerpt out;
  Members m(value);
  if (!m.required("turnId", out.turn_id) || !m.required("speaker", out.speaker) ||
      !m.required("startMs", out.start_ms) || !m.required("endMs", out.end_ms) || !m.required("text", out.text) ||
      !m.required("isFinal", out.is_final))
    return tl::unexpected(std::move(m.error));
  return out;
}

// Unlike the lists of Context, recent and earlier must both be present, though either may be an
// empty array.
Decoded<chat::TranscriptContext> JsonDecode<chat::TranscriptContext>::decode(const Json& value) {
  static constexpr std::array<std::string_view, 4> keys = {"version", "recent", "earlier", "truncated"};
  if (auto error = chat::object_error(value, "TranscriptContext", keys)) return tl::unexpected(std::move(*error));
  chat::TranscriptContext out;
  Members m(value);
  if (!m.required("version", out.version) || !m.required("recent", out.recent) ||
      !m.required("earlier", out.earlier) || !m.required("truncated", out.truncated))
    return tl::unexpected(std::move(m.error));
  return out;
}

}  // namespace olvarn::shell
