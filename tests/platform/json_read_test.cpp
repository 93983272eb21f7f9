// The nesting bound of outside JSON: how deep the pre-scan counts, what it ignores inside strings,
// and the parse that refuses what nests too deep.
#include "platform/json_read.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using olvarn::platform::json_depth_within;
using olvarn::platform::kJsonDepthLimit;
using olvarn::platform::parse_json;

// Small generators build texts of a chosen nesting depth, and tables of cases run them through the
// pre-scan and then through the parse. The table texts go in twice, as characters and as a span of
// bytes, so both forms of input must give the same answer. The edge cases are built from
// kJsonDepthLimit and move with it.
std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The innermost member needs a value, so a 1 stands there and adds no level: objects(2) is
// {"k":{"k":1}} and objects(0) is just 1.
std::string objects(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += R"({"k":)";
  out += "1";
  out.append(depth, '}');
  return out;
}

// Arrays and objects taking turns: [{"k":[{"k":…}]}].
std::string mixed(std::size_t depth) {
  std::string open;
  std::string close;
  for (std::size_t i = 0; i < depth; ++i) {
    open += i % 2 == 0 ? "[" : R"({"k":)";
    // Closers go in at the front, so the bracket opened last is closed first: mixed(2) opens with
    // [{"k": and closes with }].
    close.insert(0, i % 2 == 0 ? "]" : "}");
  }
  return open + "null" + close;
}

struct Case {
  const char* what;
  std::string text;
  bool within;
};

TEST(JsonDepth, CountsOnlyTheNestingOfArraysAndObjects) {
  const std::size_t n = kJsonDepthLimit;
  const std::string many_openers(n + 1, '[');
  const std::string many_braces(n + 1, '{');
  // Opens 6n + 2 brackets but is never more than three deep, so a count that forgot to go down at
  // a closer would refuse it.
  std::string siblings = "[";
  for (std::size_t i = 0; i < 3 * n; ++i) siblings += "[[]],";
  siblings += "[]]";
  // In the escaped backslash pair the string ends after two backslashes, so the outer array and
  // arrays(n) make n + 1 levels, while arrays(n - 1) makes exactly n. The stray closers need a
  // count that does not fall below zero, or ten of them would hide the level too many.
  const std::vector<Case> cases = {
      {"empty text", "", true},
      {"a scalar", "12", true},
      {"arrays at the limit", arrays(n), true},
      {"arrays one over", arrays(n + 1), false},
      {"objects at the limit", objects(n), true},
      {"objects one over", objects(n + 1), false},
      {"arrays and objects at the limit", mixed(n), true},
      {"arrays and objects one over", mixed(n + 1), false},
      {"about 75,000 deep", arrays(75'000), false},
      {"unclosed openers one over", many_openers, false},
      {"siblings do not add up", siblings, true},
      {"brackets in a string", "[\"" + many_openers + many_braces + "\"]", true},
      {"brackets in a member name", "{\"" + many_openers + "\":1}", true},
      {"an escaped quote keeps the string open", R"(["\")" + many_openers + "\"]", true},
      {"an escaped backslash ends before the quote", R"(["\\",)" + arrays(n) + "]", false},
      {"an escaped backslash, then at the limit", R"(["\\",)" + arrays(n - 1) + "]", true},
      {"a unicode escape is no quote", R"(["\u0022)" + many_openers + "\"]", true},
      {"stray closers do not make room", std::string(10, ']') + arrays(n + 1), false},
      {"closers end a level", arrays(n) + "," + arrays(n), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(json_depth_within(c.text), c.within);
    const std::vector<std::uint8_t> bytes(c.text.begin(), c.text.end());
    EXPECT_EQ(json_depth_within(std::span<const std::uint8_t>(bytes)), c.within);
  }
}

// A limit of 0 leaves room for scalars alone, and a limit of 2 takes an array inside an object but
// not a third level.
TEST(JsonDepth, TheLimitCanBeGiven) {
  EXPECT_TRUE(json_depth_within("1", 0));
  EXPECT_FALSE(json_depth_within("[]", 0));
  EXPECT_TRUE(json_depth_within(R"({"a":[1]})", 2));
  EXPECT_FALSE(json_depth_within(R"({"a":[[1]]})", 2));
}

TEST(JsonParse, RefusesWhatNestsTooDeepAndReadsTheRestAsTheParserDoes) {
  struct ParseCase {
    const char* what;
    std::string text;
    bool readable;
  };
  const std::vector<ParseCase> cases = {
      {"arrays at the limit", arrays(kJsonDepthLimit), true},
      {"arrays one over", arrays(kJsonDepthLimit + 1), false},
      {"objects at the limit", objects(kJsonDepthLimit), true},
      {"about 75,000 deep", arrays(75'000), false},
      {"a small object with white space", " {\"a\":[1,\"[[\"]} \n", true},
      {"not JSON", "{\"a\":", false},
      {"two values", "1 2", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto value = parse_json(c.text);
    // A refusal comes back as a discarded value, whether the cause is depth or syntax.
    EXPECT_EQ(!value.is_discarded(), c.readable);
    if (c.readable) {
      // This parse throws on bad text, so it runs for readable cases only.
      EXPECT_EQ(value, nlohmann::json::parse(c.text));
    }
    const std::vector<std::uint8_t> bytes(c.text.begin(), c.text.end());
    EXPECT_EQ(!parse_json(std::span<const std::uint8_t>(bytes)).is_discarded(), c.readable);
  }
}

}  // namespace
