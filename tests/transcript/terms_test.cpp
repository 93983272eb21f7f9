// Term extraction, the Unicode helpers under it, and the word error rate.
#include "transcript/terms.hpp"
#include "transcript/text.hpp"
#include "transcript/wer.hpp"

#include <gtest/gtest.h>

namespace olvarn::transcript {
namespace {

TEST(Terms, WordsAreLowerCasedAndStopWordsSkipped) {
  // Apostrophes, hyphens and underscores split words, so "Don't" gives "don" and "t". Stop words
  // are matched after lower-casing, which is why "WHAT" is dropped. A run of Chinese characters
  // counts once as a whole and once for each neighbouring pair: 预算案 gives itself, 预算 and 算案, while
  // a single character gives only itself. Lower-casing can lengthen a word: İ becomes i and a
  // combining dot.
  const std::vector<std::pair<std::string, TermCounts>> cases = {
      {"", {}},
      {" ,.!? — ", {}},
      {"The Q3 budget, the Q3 plan", {{"q3", 2}, {"budget", 1}, {"plan", 1}}},
      {"Don't", {{"don", 1}, {"t", 1}}},
      {"Budget budget BUDGET", {{"budget", 3}}},
      {"WHAT would YOU like", {{"like", 1}}},
      {"Straße İstanbul", {{"straße", 1}, {"i\u0307stanbul", 1}}},
      {"预算案", {{"预算案", 1}, {"预算", 1}, {"算案", 1}}},
      {"预", {{"预", 1}}},
      {"Ⅻ chapters ²", {{"ⅻ", 1}, {"chapters", 1}, {"²", 1}}},  // Nl and No count as numeric
      {"e-mail_address", {{"e", 1}, {"mail", 1}, {"address", 1}}},
  };
  for (const auto& [text_in, expected] : cases) {
    SCOPED_TRACE(text_in);
    EXPECT_EQ(count_terms(text_in), expected);
  }
  EXPECT_TRUE(is_stop_word("details"));
  EXPECT_FALSE(is_stop_word("budget"));
}

TEST(Text, TrimmingLengthsAndBrokenInput) {
  // No-break and em spaces are trimmed like ASCII ones, while the space between the words stays.
  EXPECT_EQ(text::trim_unicode("\u00a0 hello world\u2003\n"), "hello world");
  EXPECT_EQ(text::trim_unicode(" \u3000 "), "");
  // A broken sequence that starts like a space is not one: the letter after it stays.
  EXPECT_EQ(text::trim_unicode("\xE2\x80" "A"), "\xE2\x80" "A");
  EXPECT_EQ(text::trim_unicode("ok \xE2\x80\n"), "ok \xE2\x80");
  EXPECT_TRUE(text::is_blank("\t\u2028"));
  // The first three characters take one UTF-16 unit each and the emoji takes a surrogate pair, 3 +
  // 2 = 5. As code points the same text is 4 long.
  EXPECT_EQ(text::utf16_units("a\u00e9\u4e2d\U0001F600"), 5u);
  EXPECT_EQ(text::code_points("a\u00e9\u4e2d\U0001F600"), 4u);
  const std::string broken = "ok\xff\xc3";
  EXPECT_EQ(text::code_points(broken), 4u);  // each bad byte is one replacement character
  // The replacement characters are not word characters, so they end "ok" without becoming terms.
  EXPECT_EQ(count_terms(broken), (TermCounts{{"ok", 1}}));
}

TEST(WordErrorRate, TextsNormaliseToWords) {
  // Unlike term extraction, straight and curly apostrophes are removed without splitting, so
  // "Don't" is one word here.
  EXPECT_EQ(normalize_wer_text("Don't stop \u2014 it's 5 o\u2019clock!"),
            (std::vector<std::string>{"dont", "stop", "its", "5", "oclock"}));
  // The multiplication sign sits among the accented capitals in Latin-1 but is no letter, so it
  // must not survive as a word.
  EXPECT_EQ(normalize_wer_text("\u00c9T\u00c9 \u00d7 Ma\u00dfe"), (std::vector<std::string>{"\u00e9t\u00e9", "ma\u00dfe"}));
  EXPECT_TRUE(normalize_wer_text(" ... ").empty());
}

TEST(WordErrorRate, EditCountsPreferSubstitutionThenDeletion) {
  struct Case {
    std::vector<std::string> ref;
    std::vector<std::string> hyp;
    EditCounts counts;
  };
  // The counts are total edits, substitutions, deletions and insertions. Turning "a b" into "b a"
  // costs 2 either as two substitutions or as a deletion and an insertion; the tie must go to the
  // substitutions for the counts to be stable.
  const std::vector<Case> cases = {
      {{"a", "b", "c"}, {"a", "x", "c"}, {1, 1, 0, 0}},
      {{"a", "b", "c"}, {"a", "c"}, {1, 0, 1, 0}},
      {{"a", "b", "c"}, {"a", "b", "c", "d"}, {1, 0, 0, 1}},
      {{"a", "b"}, {"b", "a"}, {2, 2, 0, 0}},
      {{"a", "b"}, {}, {2, 0, 2, 0}},
      {{}, {"a"}, {1, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ref) + " / " + ::testing::PrintToString(c.hyp));
    EXPECT_EQ(word_edit_counts(c.ref, c.hyp), c.counts);
  }
}

TEST(WordErrorRate, EachReferenceIsScoredAgainstItsChannelsFinalTurns) {
  auto turn = [](Speaker speaker, bool is_final, std::string text) {
    TranscriptTurn t;
    t.turnId = "t";
    t.speaker = speaker;
    t.isFinal = is_final;
    t.text = std::move(text);
    return t;
  };
  const std::vector<TranscriptTurn> turns = {turn(Speaker::Them, true, "A b"), turn(Speaker::You, true, "hello"),
                                             turn(Speaker::Them, false, "ignored"), turn(Speaker::Them, true, "x.")};
  // Final turns of the one speaker are joined by spaces in order, with case and punctuation kept;
  // normalising comes later, when the words are scored.
  EXPECT_EQ(hypothesis_text(Speaker::Them, turns), "A b x.");
  const std::vector<WerReference> references = {
      {Speaker::Them, "a b c"}, {Speaker::Them, "a b x"}, {Speaker::You, ""}, {Speaker::You, "goodbye now"}};
  // Results follow the order of the references, and a channel may have several, each scored
  // against that channel's full text.
  const auto rates = word_error_rates(references, turns);
  ASSERT_EQ(rates.size(), 4u);
  // One substitution over three reference words is 0.3333, rounded to three decimals.
  EXPECT_EQ(rates[0].wer, 0.333);
  EXPECT_EQ(rates[0].edits, (EditCounts{1, 1, 0, 0}));
  EXPECT_EQ(rates[1].wer, 0.0);
  EXPECT_EQ(rates[2].wer, 1.0);  // empty reference, one hypothesis word
  EXPECT_EQ(rates[2].edits.insertions, 1u);
  // "goodbye now" against "hello" is one substitution and one deletion, 2 edits over 2 words.
  EXPECT_EQ(rates[3].wer, 1.0);
  EXPECT_EQ(wer_metric_fields(rates[0]).dump(),
            R"({"channel":"them","wer":0.333,"ref_words":3,"hyp_words":3,"substitutions":1,"deletions":0,"insertions":0})");

  const std::vector<TranscriptTurn> none;
  const auto empty = word_error_rates(std::vector<WerReference>{{Speaker::You, "one two"}, {Speaker::You, ""}}, none);
  EXPECT_EQ(empty[0].hyp_words, 0u);
  EXPECT_EQ(empty[0].edits.deletions, 2u);
  EXPECT_EQ(empty[0].wer, 1.0);
  // Nothing expected and nothing heard scores 0.0; dividing by the reference length would be 0 /
  // 0.
  EXPECT_EQ(empty[1].wer, 0.0);
  EXPECT_TRUE(word_error_rates({}, turns).empty());
}

}  // namespace
}  // namespace olvarn::transcript
