// Byte and text encodings shared across the program: base64 in its two alphabets, and the UTF-8
// sequence rules (shortest form, no surrogates, nothing above U+10FFFF), trimming white space and
// cutting text short without splitting a character.
//
//   std::string url = "data:image/png;base64," + base64_encode(png);
//   std::string verifier = base64_encode(random_bytes, Base64::Url);      // unpadded base64url
//   std::size_t length = 0;
//   if (auto c = decode_utf8_at(text, at, length)) ...                    // length 1 when invalid
//   log_line += utf8_prefix(value, 64);                                   // at most 64 code points
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace olvarn::platform {

enum class Base64 : std::uint8_t {
  Standard,  // "+" and "/", padded with "=" (RFC 4648 section 4)
  Url,       // "-" and "_", without padding (RFC 4648 section 5)
};

// The base64 text of `bytes`.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 form = Base64::Standard);

// The code point whose UTF-8 sequence starts at `text[at]` (`at` below text.size()), with the
// sequence's length in `length`; none, with `length` 1, for a byte that starts no valid sequence.
[[nodiscard]] std::optional<char32_t> decode_utf8_at(std::string_view text, std::size_t at, std::size_t& length);

// `text` without Unicode White_Space at either end (UTF-8; invalid bytes are never white space).
[[nodiscard]] std::string_view trim_unicode(std::string_view text);

// The longest start of `text` that holds at most `max_code_points` characters and ends at a
// character's end (UTF-8; an invalid byte counts as one character).
[[nodiscard]] std::string_view utf8_prefix(std::string_view text, std::size_t max_code_points);

}  // namespace olvarn::platform
