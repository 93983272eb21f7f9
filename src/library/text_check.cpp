#include "library/text_check.hpp"

#include "platform/encoding.hpp"

namespace olvarn::library {

bool is_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t begin = at;
    // An ill-formed sequence reads as U+FFFD one byte long; a real U+FFFD is three bytes.
    if (platform::next_code_point(bytes, at) == 0xFFFD && at - begin != 3) return false;
  }
  return true;
}

std::optional<std::string> check_text(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (bytes.find('\0') != std::string_view::npos || !is_utf8(bytes)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    out += bytes[i];
  }
  return out;
}

std::string file_version(const struct ::timespec& modified, std::uint64_t size) {
  // Whole seconds, then nine digits of nanoseconds (in 100 ns steps): exact without 128-bit numbers.
  std::string time = "0";
  if (modified.tv_sec >= 0) {
    const long nanos = modified.tv_nsec / 100 * 100;
    if (modified.tv_sec == 0) {
      time = std::to_string(nanos);
    } else {
      std::string frac = std::to_string(nanos);
      time = std::to_string(modified.tv_sec) + std::string(9 - frac.size(), '0') + frac;
    }
  }
  return time + "-" + std::to_string(size);
}

}  // namespace olvarn::library
