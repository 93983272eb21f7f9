// The platform's text encodings: base64 in both alphabets, read back only in its one canonical
// text; walking, writing and measuring UTF-8 (broken bytes read as one replacement character
// each), and the ASCII case of protocol words, which leaves every other byte alone whatever the
// locale.
#include "platform/encoding.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

namespace {

namespace platform = olvarn::platform;

TEST(Encoding, WritingACodePointReadsItBack) {
  // The edges of each sequence length.
  const struct {
    char32_t c;
    std::size_t bytes;
  } cases[] = {{0x00, 1}, {0x7F, 1}, {0x80, 2}, {0x7FF, 2}, {0x800, 3}, {0xFFFF, 3}, {0x10000, 4}, {0x10FFFF, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    std::string out = "x";
    platform::append_utf8(out, c.c);
    ASSERT_EQ(out.size(), 1 + c.bytes);
    std::size_t at = 1;
    EXPECT_EQ(platform::next_code_point(out, at), c.c);
    EXPECT_EQ(at, out.size());
    EXPECT_EQ(platform::code_points(out), 2u);
    EXPECT_EQ(platform::utf16_units(out), c.c > 0xFFFF ? 3u : 2u);
  }
}

TEST(Encoding, BrokenBytesCountOneCharacterEach) {
  const struct {
    const char* what;
    std::string_view text;
    std::size_t code_points;
    std::size_t utf16_units;
  } cases[] = {
      {"a lone continuation byte", "a\x80" "b", 3, 3},
      {"a sequence cut short", "\xF0\x9F\x98", 3, 3},
      {"an overlong space", "\xC0\xA0", 2, 2},
      {"a surrogate written out", "\xED\xA0\x80", 3, 3},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 4, 4},
      {"a lead byte before a letter", "\xC3" "A", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::code_points(c.text), c.code_points);
    EXPECT_EQ(platform::utf16_units(c.text), c.utf16_units);
    std::size_t at = 0;
    std::size_t read = 0;
    while (at < c.text.size()) {
      const std::size_t before = at;
      const char32_t got = platform::next_code_point(c.text, at);
      ASSERT_GT(at, before);
      if (got == U'\uFFFD') {
        EXPECT_EQ(at - before, 1u);  // a replacement moves one byte
      }
      ++read;
    }
    EXPECT_EQ(read, c.code_points);
  }
}

TEST(Encoding, AsciiCaseLeavesOtherBytesAlone) {
  // The characters beside each letter range and bytes above 0x7F keep their value.
  EXPECT_EQ(platform::ascii_lower("HTTPS://Api.Example.COM"), "https://api.example.com");
  EXPECT_EQ(platform::ascii_lower("@[`{\xC3\x89\xC0\xDE"), "@[`{\xC3\x89\xC0\xDE");
  EXPECT_EQ(platform::ascii_lower(""), "");
  EXPECT_EQ(platform::ascii_lower('Z'), 'z');
  EXPECT_EQ(platform::ascii_lower('\xC9'), '\xC9');
  EXPECT_EQ(platform::ascii_upper('a'), 'A');
  EXPECT_EQ(platform::ascii_upper('{'), '{');
  EXPECT_EQ(platform::ascii_upper('\xE9'), '\xE9');

  const struct {
    std::string_view a;
    std::string_view b;
    bool equal;
  } pairs[] = {
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"@", "`", false},  // 0x40 and 0x60 differ only in the bit that makes letters small
      {"[", "{", false},
      {"\xC3\xA9", "\xC3\x89", false},  // é and É are not ASCII
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(std::string(p.a) + " / " + std::string(p.b));
    EXPECT_EQ(platform::ascii_iequals(p.a, p.b), p.equal);
    EXPECT_EQ(platform::ascii_iequals(p.b, p.a), p.equal);
  }

  EXPECT_TRUE(platform::ascii_iends_with("Notes.MD", ".md"));
  EXPECT_TRUE(platform::ascii_iends_with(".md", ".md"));
  EXPECT_FALSE(platform::ascii_iends_with("md", ".md"));
  EXPECT_FALSE(platform::ascii_iends_with("notes.mdx", ".md"));
}

TEST(Encoding, Base64ReadsBackOnlyTheTextItWrites) {
  // Every length of the last group, in both alphabets: what is written reads back.
  const std::vector<std::uint8_t> all{0xFB, 0xFF, 0x00, 0x3E, 0x7F};
  for (std::size_t n = 0; n <= all.size(); ++n) {
    const std::vector<std::uint8_t> bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    for (const auto form : {platform::Base64::Standard, platform::Base64::Url}) {
      SCOPED_TRACE(::testing::Message() << n << " bytes, form " << static_cast<int>(form));
      EXPECT_EQ(platform::base64_decode(platform::base64_encode(bytes, form), form), bytes);
    }
  }
  struct Case {
    const char* text;
    platform::Base64 form;
  };
  // Texts no byte string is written as: each reads as nothing.
  const Case refused[] = {
      {"QQ", platform::Base64::Standard},    // padding missing
      {"QQ=", platform::Base64::Standard},   // padding short
      {"Q===", platform::Base64::Standard},  // too much padding
      {"QR==", platform::Base64::Standard},  // bits after the last byte
      {"QQ==QQ==", platform::Base64::Standard},  // padding inside
      {"QU JD", platform::Base64::Standard},  // white space
      {"-_8=", platform::Base64::Standard},  // the other alphabet
      {"QQ==", platform::Base64::Url},       // padding where the form has none
      {"+/8", platform::Base64::Url},        // the other alphabet
      {"Q", platform::Base64::Url},          // a lone character is no byte
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::base64_decode(c.text, c.form), std::nullopt);
  }
}

}  // namespace
