// Unicode helpers for the transcript: the character classes the term, echo and word-error-rate
// code agree on and full lower-case mapping, beside the platform's UTF-8 walking, trimming and
// lengths under the same names.
//
//   for (std::size_t at = 0; at < text.size();) {
//     const char32_t c = next_code_point(text, at);           // advances `at`
//     if (is_alphanumeric(c)) append_lower(word, c);
//   }
//   std::string_view t = trim_unicode(text);                  // Unicode white space off both ends
//   std::size_t units = utf16_units(t);                       // above U+FFFF counts 2
//
// Invalid UTF-8 reads as U+FFFD, one byte at a time, so every input is walked to its end.
//
// Thread safety: pure functions.
#pragma once

#include "platform/encoding.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace olvarn::transcript::text {

// The code point at `at`, moving `at` past it. `at` must be below text.size().
using platform::next_code_point;
// Appends the UTF-8 form of `c`.
using platform::append_utf8;

// Unicode Alphabetic, or general category Nd, Nl or No.
[[nodiscard]] bool is_alphanumeric(char32_t c);
// General category Nd, Nl or No.
[[nodiscard]] bool is_numeric(char32_t c);
// Unicode White_Space.
[[nodiscard]] bool is_white_space(char32_t c);
// U+3400..U+9FFF.
[[nodiscard]] inline bool is_cjk_ideograph(char32_t c) { return c >= 0x3400 && c <= 0x9FFF; }

// Appends the full lower-case mapping of `c` (one or more characters, context-free).
void append_lower(std::string& out, char32_t c);

// `text` without leading and trailing Unicode white space.
using platform::trim_unicode;
// Whether nothing but Unicode white space is left.
[[nodiscard]] inline bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }
// Length in UTF-16 code units.
using platform::utf16_units;
// Number of code points.
using platform::code_points;

}  // namespace olvarn::transcript::text
