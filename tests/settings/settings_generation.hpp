// The contents the kill test's writer saves: generation n is a header naming n and its length,
// then a body made from n, so a file that is not exactly one generation's text is seen at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace olvarn::settings::testing {

// From 1 to 96 KiB, varying with the generation so that old and new content differ in length.
inline std::string generation_text(std::uint64_t n) {
  const std::size_t length = 1024 + static_cast<std::size_t>((n * 7919) % (95 * 1024));
  std::string text = "{\"generation\":" + std::to_string(n) + ",\"length\":" + std::to_string(length) + ",\"fill\":\"";
  for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + (n + i) % 26));
  text += "\"}";
  return text;
}

// The generation whose text `content` is exactly; none for anything else (torn, mixed, empty).
inline std::optional<std::uint64_t> generation_of(std::string_view content) {
  constexpr std::string_view head = "{\"generation\":";
  if (!content.starts_with(head)) return std::nullopt;
  std::uint64_t n = 0;
  std::size_t i = head.size();
  if (i >= content.size() || content[i] < '0' || content[i] > '9') return std::nullopt;
  for (; i < content.size() && content[i] >= '0' && content[i] <= '9' && i < head.size() + 19; ++i) {
    n = n * 10 + static_cast<std::uint64_t>(content[i] - '0');
  }
  if (content != generation_text(n)) return std::nullopt;
  return n;
}

}  // namespace olvarn::settings::testing
