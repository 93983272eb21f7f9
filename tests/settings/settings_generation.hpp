// The contents the kill test's writer saves: generation n is a header naming n and its length,
// then a body made from n, so a file that is not exactly one generation's text is seen at once.
#pragma once

#include <cstdint>
#include <fstream>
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

// The update install takes only an executable for this machine, so the program's generations start
// with an executable's ELF header (its first 64 bytes): the writer child's, read by the child itself
// and by the test from the child's file, so both write the same bytes.
inline std::string program_head(const char* executable = "/proc/self/exe") {
  std::ifstream in(executable, std::ios::binary);
  std::string head(64, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  return head;
}

// A note image's generations start with a PNG signature and 4 MiB of fixed bytes, so that the
// image is recognised as one and its write takes long enough for kills to land inside it. The
// length is a multiple of 3 (so base64 texts of the head and of a generation join).
inline std::string image_head() {
  std::string head("\x89PNG\r\n\x1a\n", 8);
  head.reserve(8 + 4 * 1024 * 1024);
  for (std::size_t i = 0; i < 4 * 1024 * 1024; ++i) head.push_back(static_cast<char>('A' + i % 23));
  return head;
}

// `content` without `head` in front; the content as it is when it does not start with it (which
// `generation_of` then refuses).
inline std::string_view without_head(std::string_view content, std::string_view head) {
  return content.starts_with(head) ? content.substr(head.size()) : content;
}

}  // namespace olvarn::settings::testing
