#include "commands/path_text.hpp"

#include <cstddef>
#include <cstdint>

namespace olvarn::commands {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct LeadByte {
  std::size_t length;         // bytes in the sequence, 0 when the byte cannot start one
  std::uint8_t second_low;    // allowed range of the second byte (excludes overlong forms,
  std::uint8_t second_high;   // surrogates and code points above U+10FFFF)
};

LeadByte classify(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (b < 0x80) {
      out += bytes[i];
      ++i;
      continue;
    }
    const LeadByte lead = classify(b);
    if (lead.length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Length of the valid prefix of the sequence starting at i.
    std::size_t valid = 1;
    while (valid < lead.length && i + valid < bytes.size()) {
      const auto c = static_cast<std::uint8_t>(bytes[i + valid]);
      const bool ok = valid == 1 ? (c >= lead.second_low && c <= lead.second_high) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++valid;
    }
    if (valid == lead.length) {
      out.append(bytes.substr(i, valid));
    } else {
      out += kReplacement;  // the whole valid prefix is one ill-formed part
    }
    i += valid;
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace olvarn::commands
