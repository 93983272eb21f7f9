// What a chat request carries besides its plain arguments, as the page sends it: the conversation
// memory items, the earlier messages (`history`), a window of the live transcript sent as the
// message, the context the page assembled (recent and fallback messages, files, memory) and the
// transcript excerpts; their decoders (for the command arguments) and the validity rules that
// sending applies to them.
//
//   shell::Arg<"history", std::vector<HistoryMessage>>        // decoded by JsonDecode below
//   if (context && !context_valid(*context)) return "Invalid chat context.";
//
// Lengths count UTF-16 code units unless a rule says characters. Decoding applies no limits; the
// validity rules do, and they never repair a record.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/args.hpp"

namespace olvarn::chat {

using Json = nlohmann::json;

// One remembered statement of a conversation: exactly the four keys, all strings.
struct MemoryItem {
  std::string text;
  std::string origin;      // "user", "assistant" or "transcript"
  std::string source_ref;  // "sourceRef": M1..M999
  std::string quote;
  friend bool operator==(const MemoryItem&, const MemoryItem&) = default;
};

enum class Role : std::uint8_t { User, Assistant, Transcript };
[[nodiscard]] std::string_view word(Role role);

struct HistoryMessage {
  Role role = Role::User;
  std::string text;
  std::optional<std::uint8_t> seconds;
  std::vector<std::string> screenshots;
};

struct TranscriptSnapshot {
  std::uint8_t seconds = 0;
  std::string text;
};

struct ContextMessage {
  std::string role;  // checked by the rules, not by decoding
  std::string text;
  std::optional<std::uint8_t> seconds;
  std::vector<std::string> screenshots;
};

struct ContextFile {
  std::string name;
  std::string text;
};

struct Context {
  std::uint8_t version = 0;
  std::vector<MemoryItem> memory;
  std::vector<ContextFile> files;
  std::vector<ContextMessage> fallback;
  std::optional<std::vector<ContextMessage>> recent;  // none differs from an empty list
};

struct Excerpt {
  std::string turn_id;
  std::string speaker;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;
  bool is_final = false;
};

struct TranscriptContext {
  std::uint8_t version = 0;
  std::vector<Excerpt> recent;
  std::vector<Excerpt> earlier;
  bool truncated = false;
};

// The length limits of the rules below, in UTF-16 units unless the name says characters.
// The message of a send: its typed text, and the transcript window sent in its place.
inline constexpr std::size_t kMaxSendCharacters = 8000;
// One message's text: of the history, of the context, or a memory source.
inline constexpr std::size_t kMaxMessageUnits = 8000;
// The text and quotes of all memory items together.
inline constexpr std::size_t kMaxMemoryUnits = 8000;
// The text of all transcript excerpts together.
inline constexpr std::size_t kMaxExcerptUnits = 8000;
// The text of all files of a context together.
inline constexpr std::size_t kMaxContextFileUnits = 8000;
// The text of all fallback messages of a context together.
inline constexpr std::size_t kMaxFallbackUnits = 8000;

// Length in UTF-16 code units.
[[nodiscard]] std::size_t units(std::string_view text);
// 10, 20, 30, 60, 120 or 180.
[[nodiscard]] bool is_seconds_value(std::uint8_t seconds);
// "M" and 1..999 without a leading zero.
[[nodiscard]] bool is_memory_ref(std::string_view text);
// The lower-case UUID version 4 form.
[[nodiscard]] bool is_agent_id(std::string_view text);

// Every item valid: text 1..400 units, quote 1..600 units, a known origin, a memory reference.
[[nodiscard]] bool memory_items_valid(const std::vector<MemoryItem>& items);
// The text and quote units of all items.
[[nodiscard]] std::size_t memory_units(const std::vector<MemoryItem>& items);
// A list of items from any JSON value (an item with a missing, repeated-away or extra key fails).
[[nodiscard]] shell::Decoded<std::vector<MemoryItem>> read_memory_items(const Json& value);
// Puts the items under `key` into `object`, each an object of its four keys.
void write_memory_items(const std::vector<MemoryItem>& items, std::string_view key, Json& object);

// The validity rules of the send, each for its own refusal sentence.
[[nodiscard]] bool transcript_context_valid(const TranscriptContext& context);
[[nodiscard]] bool context_valid(const Context& context);
[[nodiscard]] bool snapshot_valid(const TranscriptSnapshot& snapshot);
[[nodiscard]] bool history_valid(const std::vector<HistoryMessage>& history);
// "shot-" and 1..20 digits.
[[nodiscard]] bool is_current_screenshot_id(std::string_view id);

}  // namespace olvarn::chat

namespace olvarn::shell {

template <>
struct JsonDecode<chat::MemoryItem> {
  static Decoded<chat::MemoryItem> decode(const Json& value);
};
template <>
struct JsonDecode<chat::HistoryMessage> {
  static Decoded<chat::HistoryMessage> decode(const Json& value);
};
template <>
struct JsonDecode<chat::TranscriptSnapshot> {
  static Decoded<chat::TranscriptSnapshot> decode(const Json& value);
};
template <>
struct JsonDecode<chat::ContextMessage> {
  static Decoded<chat::ContextMessage> decode(const Json& value);
};
template <>
struct JsonDecode<chat::ContextFile> {
  static Decoded<chat::ContextFile> decode(const Json& value);
};
template <>
struct JsonDecode<chat::Context> {
  static Decoded<chat::Context> decode(const Json& value);
};
template <>
struct JsonDecode<chat::Excerpt> {
  static Decoded<chat::Excerpt> decode(const Json& value);
};
template <>
struct JsonDecode<chat::TranscriptContext> {
  static Decoded<chat::TranscriptContext> decode(const Json& value);
};

}  // namespace olvarn::shell
