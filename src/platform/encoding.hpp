// Byte and text encodings shared across the program: base64 in its two alphabets, the UTF-8
// sequence rules (shortest form, no surrogates, nothing above U+10FFFF) with walking, writing and
// measuring text by them, trimming white space, cutting text short without splitting a character,
// and the ASCII case of protocol words (schemes, host names, header names, file endings).
//
//   std::string url = "data:image/png;base64," + base64_encode(png);
//   std::string verifier = base64_encode(random_bytes, Base64::Url);      // unpadded base64url
//   if (auto bytes = base64_decode(text)) ...                             // none unless canonical
//   std::size_t length = 0;
//   if (auto c = decode_utf8_at(text, at, length)) ...                    // length 1 when invalid
//   for (std::size_t at = 0; at < text.size();) use(next_code_point(text, at));  // advances `at`
//   log_line += utf8_prefix(value, 64);                                   // at most 64 code points
//   if (ascii_iequals(header.name, "Content-Type")) ...
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace olvarn::platform {

enum class Base64 : std::uint8_t {
  Standard,  // "+" and "/", padded with "=" (RFC 4648 section 4)
  Url,       // "-" and "_", without padding (RFC 4648 section 5)
};

// The base64 text of `bytes`.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 form = Base64::Standard);
// The bytes of `text` in `form`, which must be exactly the text `base64_encode` gives for them: the
// form's alphabet, its padding where the form pads (and none where it does not), no white space,
// and unused bits at the end left zero, so that every byte string has one text. None otherwise.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                                     Base64 form = Base64::Standard);

// The code point whose UTF-8 sequence starts at `text[at]` (`at` below text.size()), with the
// sequence's length in `length`; none, with `length` 1, for a byte that starts no valid sequence.
[[nodiscard]] std::optional<char32_t> decode_utf8_at(std::string_view text, std::size_t at, std::size_t& length);

// The code point whose UTF-8 sequence starts at `text[at]` (`at` below text.size()), moving `at`
// past it; U+FFFD, one byte long, for a byte that starts no valid sequence.
[[nodiscard]] char32_t next_code_point(std::string_view text, std::size_t& at);
// Appends the UTF-8 sequence of `c` (a code point up to U+10FFFF).
void append_utf8(std::string& out, char32_t c);
// Length of `text` in UTF-16 code units: 2 above U+FFFF, 1 otherwise and for an invalid byte.
[[nodiscard]] std::size_t utf16_units(std::string_view text);
// Number of code points in `text`, an invalid byte counting as one.
[[nodiscard]] std::size_t code_points(std::string_view text);

// `text` without Unicode White_Space at either end (UTF-8; invalid bytes are never white space).
[[nodiscard]] std::string_view trim_unicode(std::string_view text);

// The longest start of `text` that holds at most `max_code_points` characters and ends at a
// character's end (UTF-8; an invalid byte counts as one character).
[[nodiscard]] std::string_view utf8_prefix(std::string_view text, std::size_t max_code_points);

// `c` with an ASCII capital made small; every other byte as it is, whatever the locale.
[[nodiscard]] char ascii_lower(char c);
// `text` with its ASCII capitals made small, every other byte as it is.
[[nodiscard]] std::string ascii_lower(std::string_view text);
// `c` with a small ASCII letter made capital; every other byte as it is.
[[nodiscard]] char ascii_upper(char c);
// Whether `a` and `b` are the same bytes once ASCII capitals are made small.
[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b);
// Whether `text` ends with `tail` once ASCII capitals are made small in both.
[[nodiscard]] bool ascii_iends_with(std::string_view text, std::string_view tail);

}  // namespace olvarn::platform
