#include "transcript/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <array>

#include "platform/encoding.hpp"

namespace olvarn::transcript::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

char32_t next_code_point(std::string_view text, std::size_t& at) {
  std::size_t length = 1;
  const auto c = platform::decode_utf8_at(text, at, length);
  at += length;
  return c.value_or(kReplacement);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0U | (c >> 6U)));
    out.push_back(static_cast<char>(0x80U | (c & 0x3FU)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0U | (c >> 12U)));
    out.push_back(static_cast<char>(0x80U | ((c >> 6U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | (c & 0x3FU)));
  } else {
    out.push_back(static_cast<char>(0xF0U | (c >> 18U)));
    out.push_back(static_cast<char>(0x80U | ((c >> 12U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | ((c >> 6U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | (c & 0x3FU)));
  }
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  const auto category = u_charType(static_cast<UChar32>(c));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0 || is_numeric(c);
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  // One character at a time with the root locale: the unconditional full mappings (U+0130 gives
  // two characters), no language or context rules.
  std::array<UChar, 2> source{};
  int32_t source_length = 1;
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
  if (U_FAILURE(status) || length > static_cast<int32_t>(lowered.size())) {
    append_utf8(out, c);
    return;
  }
  const auto units = static_cast<std::size_t>(length);
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t unit = lowered[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units && lowered[i + 1] >= 0xDC00 && lowered[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10U) + (char32_t{lowered[i + 1]} - 0xDC00));
      ++i;
    } else {
      append_utf8(out, unit);
    }
  }
}

std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < text.size();) units += next_code_point(text, at) > 0xFFFF ? std::size_t{2} : std::size_t{1};
  return units;
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    (void)next_code_point(text, at);
    ++count;
  }
  return count;
}

}  // namespace olvarn::transcript::text
