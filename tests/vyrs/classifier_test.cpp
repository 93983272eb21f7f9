// The question classifier on real turns of both languages, and the memory of recent questions.
#include "vyrs/classifier.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace olvarn::vyrs {
namespace {

// The turn spoken just before the classified one. Tags such as "Right?" and short follow-ups such
// as "Why?" are judged by its speaker, its text and the gap.
struct Previous {
  Speaker speaker = Speaker::Them;
  std::string text;
  std::uint64_t gap_ms = 0;  // from its end to the classified turn's start
};

// The constructor lets a row stop after the last value that matters. An omitted strength means
// Strong, but {} passes the enum's zero value, not that default. This does no harm in rejected
// rows, where the strength is not compared, just as the reason is not compared in candidate rows.
struct ClassifierCase {
  ClassifierCase(std::string text_, std::optional<Signal> signal_ = std::nullopt, Strength strength_ = Strength::Strong,
       RejectReason reason_ = RejectReason::TooShort, Previous previous_ = {},
       std::optional<float> confidence_ = std::nullopt, std::optional<SignalSet> signals_ = std::nullopt)
      : text(std::move(text_)), signal(signal_), strength(strength_), reason(reason_), previous(std::move(previous_)),
        confidence(confidence_), signals(signals_) {}
  std::string text;
  std::optional<Signal> signal;  // none: rejected
  Strength strength;
  RejectReason reason;
  Previous previous;  // none when its text is empty
  std::optional<float> confidence;
  std::optional<SignalSet> signals;  // checked when given
};

// Puts the earlier turn, if there is one, and then the classified turn into a fresh window, so no
// case sees the turns of another. The classified turn is in the window when it is judged.
TurnVerdict classify(const ClassifierCase& c) {
  TurnWindow window;
  // Far enough from zero for the unsigned subtractions below: the largest gap used is 6000, which
  // puts the earlier turn at 91000 to 94000.
  const std::uint64_t start = 100000;
  if (!c.previous.text.empty()) {
    TranscriptTurn p;
    p.turnId = c.previous.speaker == Speaker::Them ? "them-1-1" : "you-1-1";
    p.speaker = c.previous.speaker;
    p.text = c.previous.text;
    p.isFinal = true;
    // The earlier turn lasts 3 s and ends gap_ms before the start.
    p.startMs = start - c.previous.gap_ms - 3000;
    p.endMs = start - c.previous.gap_ms;
    upsert_turn(window, p);
  }
  TurnRow row;
  row.id = "them-1-2";
  row.text = c.text;
  row.confidence = c.confidence;
  row.start_ms = start;
  row.end_ms = start + 1500;
  row.is_final = true;
  insert_turn_sorted(window, row);
  return classify_turn(row, window);
}

// Compares words instead of raw enum values so that a failure can be read. The trace names the
// text of the failing case.
void check(const std::vector<ClassifierCase>& cases) {
  for (const auto& c : cases) {
    const TurnVerdict v = classify(c);
    SCOPED_TRACE(c.text);
    // Fatal, because the later comparisons make sense only when both sides agree on candidate or
    // rejected. It leaves check at once, so the remaining rows of that table are not run.
    ASSERT_EQ(v.is_candidate, c.signal.has_value());
    if (c.signal) {
      EXPECT_EQ(signal_word(v.signal), signal_word(*c.signal));
      EXPECT_EQ(v.strength, c.strength);
      // The full set is compared just for rows that give one; the other rows pin the chosen signal
      // alone.
      if (c.signals) {
        EXPECT_EQ(signal_words(v.signals), signal_words(*c.signals));
      }
    } else {
      EXPECT_EQ(reject_reason_word(v.reason), reject_reason_word(c.reason));
    }
  }
}

// Folds the signals into one bit set, so the order in which a row lists them does not matter.
constexpr SignalSet bits(std::initializer_list<Signal> signals) {
  SignalSet set = 0;
  for (Signal s : signals) set |= signal_bit(s);
  return set;
}

// A statement 800 ms earlier is close enough to make "Right?" a tag; the same text at 3000 ms is
// not.
const Previous kStatement{Speaker::Them, "We moved the launch to Friday", 800};
// Ten words, 2000 ms earlier, let "Why?" count as a follow-up. It stops being one at a gap of 6000
// ms or after the short "Okay we ship it".
const Previous kLongTurn{Speaker::Them, "The vendor changed the shipping schedule for the new warehouse", 2000};

// A verdict names one chosen signal but keeps the whole set that matched. "Why?" after the long
// turn matches WhStart, QuestionMark and FollowUpWh, and FollowUpWh is chosen. Confidence matters
// too: the same words are a strong WhStart at 0.6 and drop to a weak review at 0.4, while a turn
// without a confidence value can still be strong.
TEST(ClassifierTest, WorkedExamples) {
  using enum Signal;
  check({
      {"", std::nullopt, {}, RejectReason::Empty},
      {"?! ...", std::nullopt, {}, RejectReason::Empty},
      {"um, okay, yeah", std::nullopt, {}, RejectReason::Filler},
      {"okay?", QuestionMark, Strength::Strong, {}, {}, {}, bits({QuestionMark})},
      {"What time is the demo?", WhStart, Strength::Strong, {}, {}, {}, bits({WhStart, QuestionMark})},
      {"Okay so, Maria, what\u2019s the timeline for the Q3 launch?", WhStart, Strength::Strong, {}, {}, {},
       bits({WhStart, QuestionMark})},
      {"Can you send the deck?", AuxInversion},
      {"Is it ready", AuxInversion, Strength::Strong, {}, {}, {}, bits({AuxInversion})},
      {"Ano ang plano natin bukas", TagalogInterrogative},
      {"Walk us through the rollout plan", Request, Strength::Strong, {}, {}, {}, bits({Request})},
      {"Tell me", std::nullopt, {}, RejectReason::TooShort},
      {"The budget grew a lot this quarter?", QuestionMark, Strength::Weak, {}, {}, {}, bits({QuestionMark})},
      {"Right?", TagAfterStatement, Strength::Strong, {}, kStatement, {}, bits({QuestionMark, TagAfterStatement})},
      {"Right?", QuestionMark, Strength::Strong, {}, Previous{Speaker::Them, kStatement.text, 3000}},
      {"Why?", FollowUpWh, Strength::Strong, {}, kLongTurn, {}, bits({WhStart, QuestionMark, FollowUpWh})},
      {"why", std::nullopt, {}, RejectReason::TooShort},
      {"Can you hear me", SemanticReview, Strength::Weak},
      {"Can you hear me?", QuestionMark, Strength::Strong},
      {"so what do you think about pricing", SemanticReview, Strength::Weak, {}, {}, 0.4F},
      {"so what do you think about pricing", WhStart, Strength::Strong, {}, {}, 0.6F},
      {"We met. Where is the file? It was late. The team left. Everyone went home.", QuestionMark, Strength::Strong},
      {"Why did that happen? Because the vendor was late.", QuestionMark, Strength::Strong},
  });
}

// Many rows come in pairs that differ in one thing. "How are you?" is strong through its question
// mark, and without it the turn is left for weak review. Length decides what is rejected when no
// signal matches: three words are enough for review, as in "You know what", while one or two words
// need more letters. "Interesting" with 11 is too short and "Extraordinarily" with 15 is not.
// "Correct?" after the user's own statement is no tag, since the statement must come from the same
// speaker.
TEST(ClassifierTest, EnglishTurns) {
  using enum Signal;
  check({
      {"How did the migration go last week?", WhStart},
      {"And where do we keep the backups", WhStart},
      {"John, what do you think about the new vendor", WhStart},
      {"Do you have the numbers for March?", AuxInversion},
      {"Does John cover support", AuxInversion},
      {"Does the contract cover support", SemanticReview, Strength::Weak},  // "the" needs a question mark
      {"Could you explain the pricing model?", AuxInversion, Strength::Strong, {}, {}, {},
       bits({AuxInversion, Request, QuestionMark})},
      {"Please explain the budget", Request},
      {"I'd like to know your timeline for hiring", Request},
      {"I was wondering about the onboarding process", Request},
      {"We went through the list and moved on to the next item", SemanticReview, Strength::Weak},
      {"I know where it is", SemanticReview, Strength::Weak},
      {"How are you?", QuestionMark, Strength::Strong},
      {"How are you", SemanticReview, Strength::Weak},
      {"Does that make sense to you guys", SemanticReview, Strength::Weak},
      {"Any questions so far?", QuestionMark, Strength::Strong},
      {"Where was I?", QuestionMark, Strength::Strong},
      {"Guess what happened at the office", SemanticReview, Strength::Weak},
      {"Let me explain how the pipeline works", SemanticReview, Strength::Weak},
      {"Give me a second to pull that up", SemanticReview, Strength::Weak},
      {"You know what", SemanticReview, Strength::Weak},
      {"Can we get started", SemanticReview, Strength::Weak},
      {"Hmm, okay", std::nullopt, {}, RejectReason::Filler},
      {"Hmm, okay, so", SemanticReview, Strength::Weak},  // "so" is no filler: three words for review
      {"Yes", std::nullopt, {}, RejectReason::Filler},
      {"Thanks po", std::nullopt, {}, RejectReason::TooShort},
      {"Thanks everyone", SemanticReview, Strength::Weak},  // two words of 14 letters
      {"Interesting", std::nullopt, {}, RejectReason::TooShort},
      {"Unbelievably complicated", SemanticReview, Strength::Weak},
      {"Extraordinarily", SemanticReview, Strength::Weak},
      {"What about the budget?", WhStart},
      {"What else?", QuestionMark, Strength::Strong},
      {"what else", std::nullopt, {}, RejectReason::TooShort},
      {"What else?", FollowUpWh, Strength::Strong, {}, kLongTurn},
      {"And how come?", FollowUpWh, Strength::Strong, {}, kLongTurn},
      {"Why?", QuestionMark, Strength::Strong, {}, Previous{Speaker::Them, kLongTurn.text, 6000}},
      {"Why?", QuestionMark, Strength::Strong, {}, Previous{Speaker::Them, "Okay we ship it", 1000}},
      {"Isn't it?", TagAfterStatement, Strength::Strong, {}, kStatement},
      {"Right", std::nullopt, {}, RejectReason::Filler},
      {"Correct?", QuestionMark, Strength::Strong, {}, Previous{Speaker::You, kStatement.text, 500}},
      {"Is that clear?", QuestionMark, Strength::Strong},
      {"What's the word", SemanticReview, Strength::Weak},
      {"Who would have thought it would rain today", SemanticReview, Strength::Weak},
      {"It costs 3.5 dollars. Is that ok?", QuestionMark, Strength::Strong},
      {"Cruz, when is your next clinic?", WhStart},
      {"Dr. Cruz, when is your next clinic?", QuestionMark, Strength::Weak},  // leads with "dr"
  });
}

// Tagalog questions may need no question mark: "Tapos na ba yung deployment" is strong through its
// particle. The rows also pin which signal wins when several match. The particle beats the
// inversion in "Pwede ba natin", a tag beats the particle in "Di ba?", and WhStart beats the
// Tagalog signals in the mixed last row. "Tama ba" is a tag even without a question mark, while
// "Tama" alone is too short.
TEST(ClassifierTest, TagalogAndMixedTurns) {
  using enum Signal;
  check({
      {"Kailan ang deadline natin?", TagalogInterrogative},
      {"Magkano ang budget para sa event", TagalogInterrogative},
      {"Paano natin gagawin yung report", TagalogInterrogative},
      {"Sino ang mag-present bukas?", TagalogInterrogative},
      {"Tapos na ba yung deployment", TagalogParticle, Strength::Strong, {}, {}, {}, bits({TagalogParticle})},
      {"Ready na ba yung slides?", TagalogParticle},
      {"Okay na ba", SemanticReview, Strength::Weak},
      {"Na ba", std::nullopt, {}, RejectReason::TooShort},
      {"Pwede mo bang i-share yung screen mo", SemanticReview, Strength::Weak},
      {"Pwede ba natin i-move yung meeting?", TagalogParticle},
      {"Pwede natin i-move yung meeting?", AuxInversion},
      {"Pakipaliwanag yung bagong policy", Request},
      {"Naririnig mo ba ako?", QuestionMark, Strength::Strong},
      {"Kumusta ka?", QuestionMark, Strength::Strong},
      {"Kamusta na yung project natin", TagalogInterrogative},
      {"Gets mo ba?", QuestionMark, Strength::Strong},
      {"Di ba?", TagAfterStatement, Strength::Strong, {}, Previous{Speaker::Them, "Natapos na natin yung testing kahapon", 700},
       bits({TagalogParticle, QuestionMark, TagAfterStatement})},
      {"Tama ba", TagAfterStatement, Strength::Strong, {}, Previous{Speaker::Them, "Natapos na natin yung testing kahapon", 700}},
      {"Tama", std::nullopt, {}, RejectReason::TooShort, Previous{Speaker::Them, "Natapos na natin yung testing kahapon", 700}},
      {"Ano nga ulit?", QuestionMark, Strength::Strong},
      {"May tanong ako?", QuestionMark, Strength::Strong},
      {"Sige, ano ang next step?", TagalogInterrogative},
      {"Bakit?", FollowUpWh, Strength::Strong, {}, kLongTurn, {}, bits({FollowUpWh, QuestionMark, TagalogInterrogative})},
      {"Sige po, salamat", SemanticReview, Strength::Weak},
      {"Oo nga", std::nullopt, {}, RejectReason::TooShort},
      {"So what's the plan for Q4, ano ba talaga?", WhStart, Strength::Strong, {}, {}, {},
       bits({WhStart, TagalogInterrogative, TagalogParticle, QuestionMark})},
  });
}

// An entry has two separate keys, the question as the server worded it and the text as it was
// heard locally. Both are compared after case and punctuation are removed, so "what's" and "whats"
// are equal.
TEST(RecentQuestionsTest, RemembersWithinTheWindow) {
  RecentQuestions recent(300000);
  // Punctuation alone leaves nothing to compare, so no entry is made. A stored blank key could
  // match other blank turns.
  recent.remember("?!", "...", 1000);
  EXPECT_EQ(recent.size(), 0U);

  recent.remember("What is the budget for Q3?", "so um what's the budget", 1000);
  // The window includes its last millisecond: an entry from 1000 still counts at 1000 + 300000 =
  // 301000.
  EXPECT_TRUE(recent.seen_server("what is the budget for q3", 301000));
  EXPECT_TRUE(recent.seen_local("So, um, whats the budget?", 301000));
  // The two keys never stand in for each other.
  EXPECT_FALSE(recent.seen_local("What is the budget for Q3?", 301000));
  EXPECT_FALSE(recent.seen_server("so um whats the budget", 301000));
  // One millisecond later the entry has expired. This check has to come after the others because
  // the entry is then gone, as the size shows.
  EXPECT_FALSE(recent.seen_server("what is the budget for q3", 301001));
  EXPECT_EQ(recent.size(), 0U);

  // A fresh memory, so the entry that expired above cannot affect these lookups. Here the server
  // wording alone is enough for an entry to be found.
  RecentQuestions keys(300000);
  keys.remember("What's the budget?", "", 0);
  EXPECT_TRUE(keys.seen_server("whats the budget", 10));
  EXPECT_FALSE(keys.seen_local("", 10));
}

}  // namespace
}  // namespace olvarn::vyrs
