// Strict JSON reading for provider and server messages: one value, white space around it, no
// key twice in any object (the plain DOM parser would silently keep one of two repeats).
//
//   auto value = parse_strict_json(text);          // std::nullopt: unreadable
//   if (value && value->is_object()) ...
//
// Thread safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace olvarn::asr {

// The value, or nothing when the text is not exactly one JSON value, repeats a key or nests deeper
// than outside JSON may (platform::kJsonDepthLimit).
[[nodiscard]] std::optional<nlohmann::json> parse_strict_json(std::string_view text);

}  // namespace olvarn::asr
