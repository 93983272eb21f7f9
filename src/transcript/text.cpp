/*
 * Classifies characters and lower-cases them, answering ASCII directly and asking ICU about the
 * rest. `is_alphanumeric` builds on `is_numeric`, and `append_lower` converts its code point to
 * UTF-16 for ICU and the result back to UTF-8.
 */
#include "transcript/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <array>

#include "platform/encoding.hpp"

namespace olvarn::transcript::text {

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  const auto category = u_charType(static_cast<UChar32>(c));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // The numeric test is needed as well, because digits such as the Arabic-Indic ones are not
  // Alphabetic in Unicode.
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0 || is_numeric(c);
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(platform::ascii_lower(static_cast<char>(c)));
    return;
  }
  // One character at a time with the root locale: the unconditional full mappings (U+0130 gives
  // two characters), no language or context rules.
  std::array<UChar, 2> source{};
  int32_t source_length = 1;
  // Above U+FFFF the character needs a surrogate pair: U+10400 leaves 0x400 after the subtraction,
  // giving 0xD801 and 0xDC00.
  if (c > 0xFFFF) {
    source[0] = static_cast<UChar>(0xD800 + ((c - 0x10000) >> 10U));
    source[1] = static_cast<UChar>(0xDC00 + ((c - 0x10000) & 0x3FFU));
    source_length = 2;
  } else {
    source[0] = static_cast<UChar>(c);
  }
  std::array<UChar, 8> lowered{};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), source.data(),
                                      source_length, "", &status);
  // On failure the character is kept as it is, so no input character is lost.
  if (U_FAILURE(status) || length > static_cast<int32_t>(lowered.size())) {
    append_utf8(out, c);
    return;
  }
  const auto units = static_cast<std::size_t>(length);
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t unit = lowered[i];
    // Joins a surrogate pair into one code point before encoding: 0xD801 and 0xDC28 give 0x10000 +
    // 0x400 + 0x28, which is U+10428. The `i + 1` test comes first to keep the look-ahead within
    // the result.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units && lowered[i + 1] >= 0xDC00 && lowered[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10U) + (char32_t{lowered[i + 1]} - 0xDC00));
      ++i;
    } else {
      append_utf8(out, unit);
    }
  }
}

}  // namespace olvarn::transcript::text
