// Retry-After values: the reader takes only the first header of that name (any letter case), and
// gives seconds exactly when the value is visible ASCII or tabs and, trimmed of spaces and tabs,
// an optional "+" and digits whose number fits in 64 bits; the number is then those digits'. The
// wait it leads to is never shorter than the route's own and never longer than the cap (unless
// the route's own already is).
//
// Input: a byte that sets the route's own wait and cap, then header values split at 0x1E, each
// under one of the names "Retry-After", "retry-after", "RETRY-AFTER" or "Retry-After-X".
#include "http/retry_after.hpp"
#include "runtime/clock.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"

namespace {

using namespace olvarn;

// What the header's value says, read another way: the digits' number, compared as text.
std::optional<std::uint64_t> expected_seconds(std::string_view value) {
  for (const char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
  if (value.front() == '+') value.remove_prefix(1);
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const auto nonzero = value.find_first_not_of('0');
  const std::string_view digits = nonzero == std::string_view::npos ? std::string_view("0") : value.substr(nonzero);
  const std::string largest = std::to_string(std::numeric_limits<std::uint64_t>::max());
  if (digits.size() > largest.size() || (digits.size() == largest.size() && digits > largest)) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::array<std::string_view, 4> kNames = {"Retry-After", "retry-after", "RETRY-AFTER", "Retry-After-X"};
  const std::uint8_t shape = data[0];
  const auto messages = fuzz::split_messages(data + 1, size - 1);

  http::Headers headers;
  std::optional<std::string_view> first;  // the first value under the header's own name
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string_view name = kNames[(i + shape) % kNames.size()];
    headers.push_back({std::string(name), std::string(messages[i])});
    if (!first && name != "Retry-After-X") first = messages[i];
    // Each value alone, under the right name, reads as the other reading does.
    FUZZ_CHECK(http::retry_after_secs({{"Retry-After", std::string(messages[i])}}) == expected_seconds(messages[i]));
  }
  const auto asked = http::retry_after_secs(headers);
  FUZZ_CHECK(asked == (first ? expected_seconds(*first) : std::nullopt));

  // The route's own wait and its cap, from nothing to a minute and a half, in 6-second steps.
  using std::chrono::seconds;
  const auto scheduled = seconds(6 * (shape & 0x0F));
  const auto cap = seconds(6 * (shape >> 4));
  const auto wait = runtime::wait_before_retry(scheduled, asked, cap);
  if (!asked || cap <= scheduled) {
    FUZZ_CHECK(wait == scheduled);
  } else {
    FUZZ_CHECK(wait >= scheduled && wait <= cap);
    const bool beyond = *asked >= static_cast<std::uint64_t>(cap.count());
    FUZZ_CHECK(wait == (beyond ? std::chrono::nanoseconds(cap)
                               : std::max<std::chrono::nanoseconds>(scheduled, seconds(static_cast<std::int64_t>(*asked)))));
  }
  return 0;
}
