// A /proc/<pid>/stat line as the kernel may write it, with a command name of any bytes (spaces,
// parentheses, line feeds): the fields are what follows the last ')', each a run of bytes without
// a space or line feed, in order; the start instant is field 22 when it is decimal digits that fit.
#include "platform/pulse/process_tree.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;  // the reader takes one read of 4096 bytes at most
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto fields = olvarn::platform::pulse::stat_line_fields(line);
  const auto paren = line.rfind(')');
  if (!fields) {
    FUZZ_CHECK(paren == std::string_view::npos);
    return 0;
  }
  FUZZ_CHECK(paren != std::string_view::npos);
  // The fields joined with single spaces are the tail with its runs of spaces and line feeds cut.
  std::string joined;
  for (const auto& field : *fields) {
    FUZZ_CHECK(!field.empty() && field.find_first_of(" \n") == std::string::npos);
    if (!joined.empty()) joined += ' ';
    joined += field;
  }
  std::string expected;
  bool gap = false;
  for (const char c : line.substr(paren + 1)) {
    if (c == ' ' || c == '\n') {
      gap = true;
      continue;
    }
    if (gap && !expected.empty()) expected += ' ';
    gap = false;
    expected += c;
  }
  FUZZ_CHECK(joined == expected);
  const auto start = olvarn::platform::pulse::stat_start_time(*fields);
  if (fields->size() < 20) {
    FUZZ_CHECK(!start);
    return 0;
  }
  const std::string& f = (*fields)[19];
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), value);
  const bool digits = f.find_first_not_of("0123456789") == std::string::npos;
  FUZZ_CHECK(start.has_value() == (digits && ec == std::errc() && end == f.data() + f.size()));
  if (start) FUZZ_CHECK(*start == value);
  return 0;
}
