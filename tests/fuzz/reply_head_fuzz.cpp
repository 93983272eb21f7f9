// Reply head lines as the HTTP client's line reader takes them: a status line drops what came
// before it, a header's name is always an HTTP token and its value never starts or ends with
// white space or a line end, a folded line only ever continues the header before it, a blank
// line ends the head and changes nothing, and past its size limit the reader takes nothing more.
// The headers it keeps are what the program's own header readers (Retry-After among them) walk.
//
// Input: a byte that repeats the lines and may set a small size limit in place of 256 KiB, then
// the head, cut into lines after each line feed as libcurl hands them over.
#include "http/reply_head.hpp"
#include "http/retry_after.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"

namespace {

using namespace olvarn::http;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Spaces and tabs off the start; spaces, tabs and line ends off the end.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  text.remove_prefix(first);
  const auto last = text.find_last_not_of(" \t\r\n");
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

bool clean_ends(std::string_view text) {
  if (text.empty()) return true;
  const char first = text.front();
  const char last = text.back();
  return !is_blank(first) && !is_blank(last) && last != '\r' && last != '\n';
}

void check_headers(const Headers& headers) {
  for (const auto& header : headers) {
    FUZZ_CHECK(is_http_token(header.name));
    FUZZ_CHECK(clean_ends(header.value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? all.size() : end + 1;
    lines.push_back(all.substr(at, next - at));
    at = next;
  }
  if (lines.empty()) return 0;
  // The lines once to four times over; with the high bit, under a head limit of 0 to 1984 bytes
  // instead of 256 KiB, so that a short input reaches it.
  const std::size_t reps = 1 + (data[0] & 0x03U);
  const std::size_t limit = (data[0] & 0x80U) != 0 ? ((data[0] >> 2U) & 0x1FU) * 64U : kMaxHeadBytes;

  ReplyHeadReader reader;
  reader.limit = limit;
  std::size_t fed = 0;
  bool over = false;
  const auto feed = [&](std::string_view line) {
    // What the line may change: the count and the last header, seen through their sizes so that
    // each line's checks take time in proportion to the line alone.
    const std::size_t count = reader.headers.size();
    const std::size_t name_size = count > 0 ? reader.headers.back().name.size() : 0;
    const std::size_t value_size = count > 0 ? reader.headers.back().value.size() : 0;
    const HeadLine kind = reader.feed(line);
    if (over) {
      FUZZ_CHECK(kind == HeadLine::TooLarge);
      return;
    }
    fed += line.size();
    if (fed > limit) {
      over = true;
      FUZZ_CHECK(kind == HeadLine::TooLarge && reader.too_large && reader.headers.empty());
      return;
    }
    FUZZ_CHECK(reader.bytes == fed && !reader.too_large);
    const std::string_view trimmed = trim(line);
    const bool unchanged = reader.headers.size() == count &&
                           (count == 0 || (reader.headers.back().name.size() == name_size &&
                                           reader.headers.back().value.size() == value_size));
    switch (kind) {
      case HeadLine::Status:
        FUZZ_CHECK(line.starts_with("HTTP/") && reader.headers.empty());
        break;
      case HeadLine::End:
        FUZZ_CHECK(!line.starts_with("HTTP/") && trimmed.empty() && unchanged);
        break;
      case HeadLine::Folded: {
        FUZZ_CHECK(count > 0 && is_blank(line.front()) && !trimmed.empty());
        FUZZ_CHECK(reader.headers.size() == count && reader.headers.back().name.size() == name_size);
        const std::string& now = reader.headers.back().value;
        FUZZ_CHECK(now.size() == value_size + (value_size > 0 ? 1 : 0) + trimmed.size() && now.ends_with(trimmed));
        FUZZ_CHECK(value_size == 0 || now[value_size] == ' ');
        break;
      }
      case HeadLine::Field: {
        FUZZ_CHECK(!line.starts_with("HTTP/") && !is_blank(line.front()));
        FUZZ_CHECK(reader.headers.size() == count + 1);
        const Header& added = reader.headers.back();
        FUZZ_CHECK(is_http_token(added.name) && trimmed.starts_with(added.name + ":"));
        FUZZ_CHECK(added.value == trim(trimmed.substr(added.name.size() + 1)));
        break;
      }
      case HeadLine::Skipped:
        FUZZ_CHECK(!line.starts_with("HTTP/") && !trimmed.empty() && unchanged);
        break;
      case HeadLine::TooLarge:
        FUZZ_CHECK(false);  // only past the limit, handled above
        break;
    }
  };
  for (std::size_t rep = 0; rep < reps; ++rep) {
    for (const std::string_view line : lines) feed(line);
  }
  // Every header kept, at the end.
  check_headers(reader.headers);
  // What the program's readers do with a head: the first header of a name, Retry-After's seconds.
  const std::string* found = find_header(reader.headers, "retry-after");
  const auto secs = retry_after_secs(reader.headers);
  FUZZ_CHECK(found != nullptr || !secs);
  return 0;
}
