/*
 * Reads the wait digit by digit, so that a stray character or an overflow gives none rather than a
 * partial number.
 */
#include "http/retry_after.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

namespace olvarn::http {

std::optional<std::uint64_t> retry_after_secs(const Headers& headers) {
  const std::string* value = find_header(headers, "Retry-After");
  if (value == nullptr) return std::nullopt;
  for (const char c : *value) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  }
  std::string_view t(*value);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t secs = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently: with `secs` at
    // 1844674407370955161 a digit 5 still fits and a 6 gives none.
    if (secs > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    secs = secs * 10 + digit;
  }
  return secs;
}

}  // namespace olvarn::http
