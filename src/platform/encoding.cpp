/*
 * Converts between bytes, base64 text and UTF-8 text, and compares or trims strings byte by byte
 * without consulting a locale. UTF-8 checking sits in one place, decode_utf8_at; next_code_point
 * wraps it to turn a bad byte into U+FFFD, and the counting and prefix functions walk text through
 * that wrapper, so they agree on where characters begin. White space is matched on raw bytes
 * instead, by two helpers that trim_unicode calls until neither finds more. The functions
 * returning a string_view point into the caller's text, which must outlive the result.
 */
#include "platform/encoding.hpp"

namespace olvarn::platform {

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 form) {
  const char* alphabet = form == Base64::Url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const bool pad = form == Base64::Standard;
  std::string out;
  // Rounds up to whole groups of four, so 4 bytes reserve 8 characters; the unpadded form may use
  // fewer.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t at = 0;
  for (; bytes.size() - at >= 3; at += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[at]} << 16) | (std::uint32_t{bytes[at + 1]} << 8) | bytes[at + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One or two bytes may remain. The missing low bits are zero: the single byte 0x41 becomes
  // 010000 010000, giving "QQ", then "==" in the padded form.
  const std::size_t rest = bytes.size() - at;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[at]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[at + 1]} << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64 form) {
  const std::string_view alphabet = form == Base64::Url
                                        ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (form == Base64::Standard) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two "=" and only at the end.
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    // A further "=" stays in the text and fails the alphabet lookup below, as does any "=" in the
    // Url form.
    text.remove_suffix(pad);
  }
  // One leftover character carries only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const auto at = alphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    // At most 6 bits are pending before a character is added, so the mask discards only bits
    // already output.
    bits = ((bits << 6) | static_cast<std::uint32_t>(at)) & 0xFFFFFFu;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>((bits >> count) & 0xFFu));
    }
  }
  // The 2 or 4 bits left over must be zero: "QQ==" decodes to 0x41, while "QR==" leaves 0001 and
  // is refused.
  if ((bits & ((1U << count) - 1U)) != 0) return std::nullopt;
  return out;
}

std::optional<char32_t> decode_utf8_at(std::string_view text, std::size_t at, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  // Set before any check, so every failure below leaves a step of one byte for the caller.
  length = 1;
  if (b0 < 0x80) return static_cast<char32_t>(b0);
  std::size_t len = 0;
  // Smallest code point that needs this many bytes; a lower result is an overlong form, such as C0
  // 80 for zero.
  char32_t min = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0u) == 0xC0u) {
    len = 2, min = 0x80, cp = b0 & 0x1Fu;
  } else if ((b0 & 0xF0u) == 0xE0u) {
    len = 3, min = 0x800, cp = b0 & 0x0Fu;
  } else if ((b0 & 0xF8u) == 0xF0u) {
    len = 4, min = 0x10000, cp = b0 & 0x07u;
  } else {
    return std::nullopt;
  }
  // Must precede the loop, which reads up to len - 1 bytes past the first.
  if (at + len > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[at + k]);
    if ((b & 0xC0u) != 0x80u) return std::nullopt;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  length = len;
  return cp;
}

// Moves at least one byte even on bad input, so loops over it end. A cut-off E2 82 yields U+FFFD
// twice, once per byte.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  std::size_t length = 1;
  const auto c = decode_utf8_at(text, at, length);
  at += length;
  return c.value_or(U'\uFFFD');
}

// Lead byte takes the top bits, each following byte six more: U+20AC becomes E2 82 AC.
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

namespace {

// Length of the UTF-8 white-space character at the start of `text`, 0 when there is none.
std::size_t space_at_front(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (text.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    // U+0085 and U+00A0.
    if (b1 == 0x85 || b1 == 0xA0) return 2;
  }
  if (text.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    const auto b2 = static_cast<unsigned char>(text[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                 // U+1680
    // U+2000 to U+200A, U+2028, U+2029 and U+202F; the zero-width U+200B (E2 80 8B) is not
    // matched.
    if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                 // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                 // U+3000
  }
  return 0;
}

// Length of the UTF-8 white-space character at the end of `text`, 0 when there is none.
std::size_t space_at_back(std::string_view text) {
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    const std::string_view tail = text.substr(text.size() - len);
    // The match must fill the whole tail: for " x" the front helper returns 1, not 2, so that
    // space is kept.
    if (space_at_front(tail) == len) return len;
  }
  return 0;
}

}  // namespace

// Text made only of white space is emptied by the first loop, and the second then stops at once.
std::string_view trim_unicode(std::string_view text) {
  while (const std::size_t n = space_at_front(text)) text.remove_prefix(n);
  while (const std::size_t n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_code_points) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < max_code_points; ++count) (void)next_code_point(text, at);
  return text.substr(0, at);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Also keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool ascii_iends_with(std::string_view text, std::string_view tail) {
  // The size test comes first because the subtraction would wrap for a longer tail; an empty tail
  // matches any text.
  return text.size() >= tail.size() && ascii_iequals(text.substr(text.size() - tail.size()), tail);
}

}  // namespace olvarn::platform
