// Reading JSON text that comes from outside the program (server replies, event-stream records,
// provider messages, stored files, page arguments, the hand-over line): a bound on nesting applied
// before anything builds or walks the value.
//
//   const nlohmann::json reply = platform::parse_json(body);       // discarded: unreadable
//   if (reply.is_discarded()) return fail(kUnreadable);
//
//   if (!platform::json_depth_within(text)) return std::nullopt;   // before a SAX reader of one's own
//   nlohmann::json::sax_parse(text, &reader, ...);
//
// The parser itself keeps no recursion, but much of what then handles the value does: writing it
// out again, copying and comparing it. A value nested a few tens of thousands deep (some 150 KB)
// would overflow the stack there, so every reader refuses nesting beyond kJsonDepthLimit with the
// failure it gives for text that is not JSON. Our own messages nest a handful of levels.
//
// Thread safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace olvarn::platform {

// The deepest nesting of arrays and objects a reader of outside JSON accepts: "[]" is depth 1,
// "[[]]" depth 2, a scalar depth 0.
inline constexpr std::size_t kJsonDepthLimit = 64;

// False when some array or object in `text` opens deeper than `limit` levels; brackets inside
// strings (escaped quotes included) do not count. Linear, without recursion, and nothing else is
// checked: text that passes may still be no JSON at all.
[[nodiscard]] bool json_depth_within(std::string_view text, std::size_t limit = kJsonDepthLimit);
[[nodiscard]] bool json_depth_within(std::span<const std::uint8_t> bytes, std::size_t limit = kJsonDepthLimit);

// The one JSON value of `text` (white space around it allowed), or a discarded value when the text
// is not JSON or nests deeper than kJsonDepthLimit. Never throws a parse error.
[[nodiscard]] nlohmann::json parse_json(std::string_view text);
[[nodiscard]] nlohmann::json parse_json(std::span<const std::uint8_t> bytes);

}  // namespace olvarn::platform
