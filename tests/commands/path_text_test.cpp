/*
 * Runs lossy_utf8 over valid, broken and cut byte sequences and compares the exact bytes that come
 * out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/path_text.hpp"

namespace {

using olvarn::commands::lossy_utf8;

TEST(PathTextTest, IllFormedPartsBecomeOneReplacementEach) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // A cut but so far valid prefix counts as one part: E2 82 before "z" gives one replacement. In
  // E0 80 AF the 80 may not follow E0, so each of the three bytes gets its own. The NUL case
  // passes a length, as a plain literal would end at "a".
  const std::vector<Case> cases = {
      {"ascii", "/home/a b/logs", "/home/a b/logs"},
      {"valid multibyte", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"lone continuation byte", "a\x80z", "a" + r + "z"},
      {"byte that never starts a sequence", "\xff\xfe", r + r},
      {"overlong two-byte form", "\xc0\xaf", r + r},
      {"overlong three-byte form", "\xe0\x80\xaf", r + r + r},
      {"surrogate", "\xed\xa0\x80", r + r + r},
      {"above U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
      {"four-byte sequence cut at the end", "a\xf0\x9f\x98", "a" + r},
      {"three-byte sequence cut before ascii", "\xe2\x82z", r + "z"},
      {"cut sequence followed by a valid one", "\xe2\x82\xc3\xa9", r + "\xc3\xa9"},
      {"embedded NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lossy_utf8(c.in), c.out);
  }
}

}  // namespace
