// Turn text: normalisation, sentences, words, content words, lead words and phrase tests, and the
// turn window's update rules.
#include "vyrs/lexicon.hpp"
#include "vyrs/turns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include <string>
#include <vector>

namespace olvarn::vyrs {
namespace {

// Each row goes through the normaliser alone. White space, including the no-break and ideographic
// spaces and the line separator, shrinks to one space and is trimmed at both ends. Curly quotes
// become straight ones, and the dash variants in the fourth row become U+2014.
TEST(TurnTextTest, NormalisesCaseWhiteSpaceAndPunctuation) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The odd rows guard the edges of the mappings. U+00D7 lies between the Latin-1 capitals but is
  // no letter, so a blanket shift by 0x20 would turn it into U+00F7. U+0130 grows from one code
  // point to two, so output can be longer than input. The low quote U+201A stays as it is.
  const std::vector<Case> cases = {
      {"  Hello,\tWORLD  ", "hello, world"},
      {"Okay so, Maria, what\u2019s the timeline for the Q3 launch?", "okay so, maria, what's the timeline for the q3 launch?"},
      {"\u201CQuoted\u201D \u2018this\u2019", "\"quoted\" 'this'"},
      {"a\u2013b\u2012c\u2212d\u2015e", "a\u2014b\u2014c\u2014d\u2014e"},
      {"\u3001\uFF0C\u3002\uFF01\uFF1F", ",,.!?"},
      {"x\u00A0\u3000\u2028  y\n", "x y"},
      {"\u00C0\u00DE\u00D7", "\u00E0\u00FE\u00D7"},
      {"\u0130", "i\u0307"},
      {"\u201A", "\u201A"},
      {"", ""},
      {" \t\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_turn_text(c.in), c.out) << c.in;
}

TEST(TurnTextTest, SplitsSentencesKeepingDecimalsAndAbbreviations) {
  struct Case {
    std::string in;
    std::vector<Sentence> out;
  };
  const std::vector<Case> cases = {
      {"It costs 3.5 dollars. Is that ok?", {{"it costs 3.5 dollars", false}, {"is that ok", true}}},
      {"Dr. Cruz is here", {{"dr. cruz is here", false}}},
      {"Call no. 5 now", {{"call no. 5 now", false}}},
      {"I said no.", {{"i said no", false}}},
      {"no. really", {{"no", false}, {"really", false}}},
      {"Wait\u2014what?", {{"wait", false}, {"what", true}}},
      {"Really?!", {{"really", true}}},
      {"Okay...", {{"okay", false}}},
      {"?!", {}},
      {"Mr. and Mrs. Reyes, etc. are coming", {{"mr. and mrs. reyes, etc. are coming", false}}},
      {"Ready \u2026 set. Go!", {{"ready", false}, {"set", false}, {"go", false}}},
      {"So.?. what", {{"so", true}, {"what", false}}},
      {"Kumusta ka? Ayos lang", {{"kumusta ka", true}, {"ayos lang", false}}},
      {"... - ?", {}},
  };
  // The splitter is fed normalised text, as its expected output shows: lower case, with the end
  // marks removed.
  for (const auto& c : cases) EXPECT_EQ(split_sentences(normalize_turn_text(c.in)), c.out) << c.in;
}

TEST(TurnTextTest, TokenizesWordsAndCommas) {
  const Words w = tokenize_words(normalize_turn_text("Okay so, Maria, what\u2019s the timeline for the Q3 launch?"));
  EXPECT_EQ(w.words, (std::vector<std::string>{"okay", "so", "maria", "whats", "the", "timeline", "for", "the", "q3",
                                                "launch"}));
  // comma_after runs parallel to words, so both must have ten entries here. The commas after "so"
  // and "maria" set entries 1 and 2.
  EXPECT_EQ(w.comma_after, (std::vector<bool>{false, true, true, false, false, false, false, false, false, false}));

  // This input skips normalisation, so the tokenizer itself has to lower the case and drop both
  // the curly and the straight apostrophe.
  EXPECT_EQ(tokenize_words("Don\u2019t").words, std::vector<std::string>{"dont"});
  EXPECT_EQ(tokenize_words("I'd").words, std::vector<std::string>{"id"});
  EXPECT_EQ(tokenize_words("L\u2019\u00C9clair").words, std::vector<std::string>{"l\u00E9clair"});
  // The leading comma has no word before it and is dropped. The one after "a" still belongs to "a"
  // despite the space between them.
  EXPECT_EQ(tokenize_words(", a , b,c").comma_after, (std::vector<bool>{true, true, false}));
  // Latin-1 symbols below U+00AA end words; letters beyond it belong to them.
  EXPECT_EQ(tokenize_words("a\u00A9b \u00AAc").words, (std::vector<std::string>{"a", "b", "\u00AAc"}));
  EXPECT_TRUE(tokenize_words("?!").words.empty());
}

// Chinese and Japanese characters count one by one, since no spaces part the words: two kana plus
// "budget" make 3. In the long question only "maria", "timeline", "q3" and "launch" count, which
// makes 4.
TEST(TurnTextTest, CountsContentWords) {
  struct Case {
    std::string in;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"what is it", 0},
      {"budget review", 2},
      {"\u6F22\u5B57\u8868", 3},
      {"Okay so, Maria, what\u2019s the timeline for the Q3 launch?", 4},
      {"ano ang plano natin bukas", 2},
      {"\u3042\u3044 budget", 3},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(content_word_count(c.in), c.count) << c.in;
  // This form takes words that are already split and returns the survivors in their order, where
  // content_word_count gives only their number.
  EXPECT_EQ(content_words({"the", "budget", "um", "why", "q3"}), (std::vector<std::string>{"budget", "q3"}));
}

TEST(TurnTextTest, RecognisesFillerOnlyText) {
  // True needs at least one word, nothing but fillers, and no question mark. Case and commas make
  // no difference.
  EXPECT_TRUE(is_filler_only("ok yeah right"));
  EXPECT_TRUE(is_filler_only("Um, okay, YEAH."));
  EXPECT_TRUE(is_filler_only("sige, opo"));
  EXPECT_FALSE(is_filler_only("sige po"));  // "po" is a stop word, not a filler
  // The question mark alone turns the same words into something other than filler. The next check
  // holds the Arabic question mark to the same rule.
  EXPECT_FALSE(is_filler_only("ok yeah right?"));
  EXPECT_FALSE(is_filler_only("okay \u061F"));
  // With no words at all, a bare "every word is a filler" test would pass, so empty text and lone
  // dots need their own answer.
  EXPECT_FALSE(is_filler_only(""));
  EXPECT_FALSE(is_filler_only("..."));
  EXPECT_FALSE(is_filler_only("okay budget"));
}

// A row the tokenizer can never produce (capitals, apostrophes, double spaces) would never match.
TEST(LexiconTest, EveryRowIsMatchableAndListedOnce) {
  // The tables are listed by hand, so a new lexicon table is checked only once it is added here.
  // The name serves the failure trace.
  const std::vector<std::pair<std::string, std::span<const std::string_view>>> tables = {
      {"english question words", kEnglishQuestionWords}, {"tagalog question words", kTagalogQuestionWords},
      {"auxiliaries", kAuxiliaries},          {"fillers", kFillerWords},
      {"stop words", kStopWords},             {"lead-ins", kLeadInWords},
      {"logistics", kLogisticsPhrases},       {"small talk", kSmallTalkPhrases},
      {"check-ins", kCheckInPhrases},         {"self-talk endings", kSelfTalkEndings},
      {"self-talk openers", kSelfTalkOpeners}, {"rhetorical", kRhetoricalPhrases},
      {"rhetorical openers", kRhetoricalOpeners}, {"self-action", kSelfActionOpeners},
      {"wait", kWaitPhrases},                 {"requests", kRequestPhrases},
      {"polite", kPoliteMarkers},             {"statement openers", kStatementOpeners},
      {"tags", kTagPhrases},                  {"tail words", kTailWords},
      {"answer openers", kAnswerOpeners},
  };
  for (const auto& [name, table] : tables) {
    for (std::size_t i = 0; i < table.size(); ++i) {
      const std::string_view row = table[i];
      SCOPED_TRACE(name + ": " + std::string(row));
      std::string rebuilt;
      // Joining the tokens with single spaces must give back the row exactly. A row written
      // "isn't" would come back as "isnt" and fail.
      for (const auto& w : tokenize_words(row).words) rebuilt += (rebuilt.empty() ? "" : " ") + w;
      EXPECT_EQ(rebuilt, row);
      // The count covers one table only, so the same phrase may still stand in two different
      // tables.
      EXPECT_EQ(std::count(table.begin(), table.end(), row), 1);
    }
  }
}

// Fillers and lead-ins are skipped first: "so um what now" leads with word 2. A name before a
// comma is skipped too when a word like "where" or "can" follows, but "John, the budget" keeps
// index 0. Text made only of skipped words has no lead.
TEST(LexiconTest, FindsTheLeadWord) {
  struct Case {
    std::string in;
    std::optional<std::size_t> index;
  };
  const std::vector<Case> cases = {
      {"so um what now", 2},
      {"Maria, where is it", 1},
      {"so okay", std::nullopt},
      {"Okay so, Maria, what\u2019s the timeline for the Q3 launch?", 3},
      {"John, the budget", 0},
      {"John, can you help", 1},
      {"what, really", 0},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The result may be empty, so the index is compared as an optional: no lead and a lead at word
    // 0 must stay different.
    const auto lead = lead_word(analyze_sentence(normalize_turn_text(c.in)));
    EXPECT_EQ(lead ? std::optional<std::size_t>(lead->index) : std::nullopt, c.index) << c.in;
  }
}

TEST(LexiconTest, MatchesPhrasesAsWholeWords) {
  const auto s = [](std::string_view text) { return analyze_sentence(normalize_turn_text(text)); };
  EXPECT_TRUE(ends_with_phrase(s("does that make sense to you guys"), kCheckInPhrases));
  // The words "make sense" are present, but the sentence goes on to an object of its own, so it is
  // no check-in.
  EXPECT_FALSE(ends_with_phrase(s("make sense of the numbers"), kCheckInPhrases));
  EXPECT_TRUE(ends_with_phrase(s("any questions so far okay"), kCheckInPhrases));
  EXPECT_TRUE(contains_phrase(s("hi can you hear me now"), kLogisticsPhrases));
  // The letters of "can you hear me" do occur in this text, across word edges. A plain substring
  // search would wrongly match.
  EXPECT_FALSE(contains_phrase(s("scan you hear meet"), kLogisticsPhrases));
  // The comparison starts at the lead word, so the opening "so," does not hide the phrase. In the
  // next line there is no lead word, and the answer is false.
  EXPECT_TRUE(lead_starts_with_phrase(s("so, let me explain the plan"), kSelfActionOpeners));
  EXPECT_FALSE(lead_starts_with_phrase(s("so okay"), kSelfActionOpeners));
  EXPECT_TRUE(starts_with_statement_opener(s("I know where it is")));
  EXPECT_FALSE(starts_with_statement_opener(s("ideas on where it is")));
  EXPECT_TRUE(is_tag_phrase(s("di ba")));
  // The apostrophe is gone by the time of the comparison. The tag must fill the whole sentence,
  // which is why "right now" fails although it begins with "right".
  EXPECT_TRUE(is_tag_phrase(s("Isn't that right")));
  EXPECT_FALSE(is_tag_phrase(s("right now")));
  // The sentence is held in a local because starts_with_answer takes a pointer, with null standing
  // for no sentence. It needs both the flag and a sentence that opens with an answer word.
  const auto answer = s("Because the vendor was late");
  EXPECT_TRUE(starts_with_answer(true, &answer));
  EXPECT_FALSE(starts_with_answer(false, &answer));
  EXPECT_FALSE(starts_with_answer(true, nullptr));
  const auto not_answer = s("Becausetheory");
  EXPECT_FALSE(starts_with_answer(true, &not_answer));
}

TEST(LexiconTest, TestsSentenceClasses) {
  const auto s = [](std::string_view text) { return analyze_sentence(normalize_turn_text(text)); };
  // Auxiliary inversion, with and without a question mark.
  EXPECT_TRUE(is_aux_inversion(s("is it ready"), false));
  // A name after the auxiliary needs a further word: "is john coming" is a question, while "is
  // john" could be a fragment.
  EXPECT_TRUE(is_aux_inversion(s("is john coming"), false));
  EXPECT_FALSE(is_aux_inversion(s("is john"), false));
  EXPECT_FALSE(is_aux_inversion(s("can this work"), false));
  // The same words as the line before, but the question mark now tips an unclear case.
  EXPECT_TRUE(is_aux_inversion(s("can this work"), true));
  // "may" is a Tagalog word as well as an English auxiliary, so the Tagalog readings must fail
  // even with a question mark.
  EXPECT_FALSE(is_aux_inversion(s("may tanong ako"), true));
  EXPECT_FALSE(is_aux_inversion(s("may ba"), true));
  EXPECT_FALSE(is_aux_inversion(s("pwede ba tayo"), true));
  EXPECT_TRUE(is_aux_inversion(s("pwede tayo bukas"), false));
  EXPECT_FALSE(is_aux_inversion(s("is"), true));
  // Bare follow-up question words.
  EXPECT_TRUE(is_bare_wh_followup(s("why"), 0));
  const auto how_come = s("and how come");
  EXPECT_TRUE(is_bare_wh_followup(how_come, content_word_count(how_come.words)));
  const auto what_else = s("what else");
  EXPECT_TRUE(is_bare_wh_followup(what_else, content_word_count(what_else.words)));
  const auto budget = s("why did the budget change");
  EXPECT_FALSE(is_bare_wh_followup(budget, content_word_count(budget.words)));
  const auto what_is = s("what is the budget");
  // The count of 1 is not what rules this out alone: the words after "what" make it a full
  // question, not a bare follow-up.
  EXPECT_FALSE(is_bare_wh_followup(what_is, 1));
  // Tagalog interrogatives and particles.
  EXPECT_TRUE(has_tagalog_interrogative(s("ano ang plano natin bukas")));
  // Away from the start, the short "ano" counts only with a particle such as "ba"; the next line
  // drops the particle and fails. At the start it needs more than a filler after it, so "ano" and
  // "ano okay" fail as well.
  EXPECT_TRUE(has_tagalog_interrogative(s("sabi mo ano ba yun")));
  EXPECT_FALSE(has_tagalog_interrogative(s("sabi mo ano yun")));
  EXPECT_FALSE(has_tagalog_interrogative(s("ano, sige")));
  EXPECT_FALSE(has_tagalog_interrogative(s("ano")));
  EXPECT_FALSE(has_tagalog_interrogative(s("ano okay")));
  EXPECT_TRUE(has_tagalog_interrogative(s("tapos kailan")));
  EXPECT_TRUE(has_tagalog_interrogative(s("sino")));  // four to seven letters count anywhere
  EXPECT_TRUE(has_tagalog_particle(s("tapos na ba")));
  EXPECT_TRUE(has_tagalog_particle(s("okay di ba")));
  // Position decides for "kaya": at the end it is a particle, at the start it is not.
  EXPECT_TRUE(has_tagalog_particle(s("sino kaya")));
  EXPECT_FALSE(has_tagalog_particle(s("kaya natin")));
  EXPECT_TRUE(has_question_word(s("I know where it is")));
  // This test is looser than has_tagalog_interrogative, which turns down a lone "ano".
  EXPECT_TRUE(has_question_word(s("ano")));
  EXPECT_FALSE(has_question_word(s("we went through the list")));
}

// The speaker follows from the id: a "you" prefix gives You, anything else Them. Each turn lasts
// 500 ms.
TranscriptTurn turn(std::string id, std::uint64_t start, std::string text, bool is_final = true) {
  TranscriptTurn t;
  t.turnId = std::move(id);
  t.speaker = t.turnId.starts_with("you") ? Speaker::You : Speaker::Them;
  t.text = std::move(text);
  t.isFinal = is_final;
  t.startMs = start;
  t.endMs = start + 500;
  return t;
}

std::vector<std::string> ids(const TurnWindow& w) {
  std::vector<std::string> out;
  for (const auto& row : w.rows) out.push_back(row.id);
  return out;
}

TEST(TurnWindowTest, AppliesUpdatesInPlace) {
  TurnWindow w;
  upsert_turn(w, turn("them-1-1", 1000, "what is the", false));
  // The id is already in the window, so its row is rewritten and the size stays 1.
  upsert_turn(w, turn("them-1-1", 1000, "what is the plan", true));
  upsert_turn(w, turn("them-1-1", 1000, "what is", false));  // a partial never replaces a final
  ASSERT_EQ(w.rows.size(), 1U);
  EXPECT_EQ(w.rows[0].text, "what is the plan");
  EXPECT_TRUE(w.rows[0].is_final);

  upsert_turn(w, turn("them-1-2", 2000, "   ", false));  // blank partial of an unknown id
  EXPECT_EQ(w.rows.size(), 1U);
  upsert_turn(w, turn("them-1-1", 1000, " ", true));  // a blank final withdraws the turn
  EXPECT_TRUE(w.rows.empty());
  upsert_turn(w, turn("them-1-3", 3000, "", true));
  EXPECT_TRUE(w.rows.empty());
}

TEST(TurnWindowTest, KeepsStartOrderAndItsBound) {
  TurnWindow w;
  upsert_turn(w, turn("them-1-2", 2000, "b"));
  upsert_turn(w, turn("you-1-1", 2000, "a"));
  upsert_turn(w, turn("them-1-1", 1000, "earlier"));
  upsert_turn(w, turn("them-1-10", 2000, "c"));
  // Rows sort by start time, then by id compared as text. At 2000 ms "them-1-10" therefore comes
  // before "them-1-2", and both come before "you-1-1".
  EXPECT_EQ(ids(w), (std::vector<std::string>{"them-1-1", "them-1-10", "them-1-2", "you-1-1"}));

  // Equal keys keep their arrival order.
  TurnWindow same;
  // The rows are inserted directly because upsert_turn would replace the first one, both having
  // the same id.
  insert_turn_sorted(same, turn_row(turn("them-1-1", 5, "first")));
  insert_turn_sorted(same, turn_row(turn("them-1-1", 5, "second")));
  EXPECT_EQ(same.rows[1].text, "second");

  TurnWindow full;
  // Ids run from 0 to 200, one more than fits. The earliest, "them-1-0", is dropped, so the front
  // is "them-1-1".
  for (std::uint32_t i = 0; i < 201; ++i) upsert_turn(full, turn(transcript::make_turn_id(Speaker::Them, 1, i), i * 10, "x"));
  ASSERT_EQ(full.rows.size(), kTurnWindowMax);
  EXPECT_EQ(full.rows.front().id, "them-1-1");
  EXPECT_EQ(full.rows.back().id, "them-1-200");
}

}  // namespace
}  // namespace olvarn::vyrs
