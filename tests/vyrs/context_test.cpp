// The request context: which turns and earlier questions go to the server, and how texts are cut to
// their budgets.
#include "vyrs/context.hpp"

#include "transcript/text.hpp"
#include "vyrs/orchestrator_support.hpp"

#include <gtest/gtest.h>

namespace olvarn::vyrs {
namespace {

using test::ids_of;

// A turn in short form. window_of sets its end to 1000 ms after its start, which the expected
// times below depend on.
struct Spoken {
  std::string id;
  std::uint64_t start;
  std::string text;
  bool is_final = true;
};

TurnWindow window_of(const std::vector<Spoken>& turns) {
  TurnWindow w;
  for (const auto& t : turns) upsert_turn(w, test::make_turn(t.id, t.start, t.start + 1000, t.text, t.is_final));
  return w;
}

// The trigger and the turns of the question go in separately, and the request is never manual. If
// building fails, the check reports it and an empty request is returned, so the test goes on to
// its own checks.
VyrRequest build(const TurnWindow& w, std::string trigger, std::vector<std::string> turn_ids = {},
                 ContextConfig config = {}, const std::vector<EarlierQuestion>& earlier = {}, std::uint64_t now = 100000) {
  auto built = build_vyr_context(w, ContextSpec{std::move(trigger), std::move(turn_ids), false}, earlier, now, config);
  EXPECT_TRUE(built.has_value());
  return built ? *built : VyrRequest{};
}

// Builds ASCII text of an exact length, so bytes and UTF-16 units agree. The last character
// becomes 'x' because a final space would be trimmed and spoil the length. The length must be at
// least 1, since that character is overwritten.
std::string words(std::size_t units) {
  std::string out;
  while (out.size() < units) out += "word ";
  out.resize(units);
  out.back() = 'x';
  return out;
}

TEST(ContextTest, TheTriggerAloneIsEnough) {
  const auto w = window_of({{"them-1-1", 1000, "  What time is the demo?  "}});
  const VyrRequest r = build(w, "them-1-1");
  ASSERT_EQ(r.turns.size(), 1U);
  // The spaces around the text are gone, and the end time of 2000 is the start plus the 1000 ms
  // that window_of adds.
  EXPECT_EQ(r.turns[0], (ContextTurn{"them-1-1", "What time is the demo?", 1000, 2000, Speaker::Them}));
  EXPECT_EQ(r.trigger_turn_id, "them-1-1");
  EXPECT_TRUE(r.answer);
  EXPECT_FALSE(r.manual);
}

TEST(ContextTest, RefusesTriggersThatCannotHoldTheQuestion) {
  struct Case {
    std::string trigger;
    ContextError error;
  };
  // Each turn fails for one reason: wrong speaker, a first number of eleven digits, or blank text.
  // "them-9-9" is tried below without being in the window.
  auto w = window_of({{"them-1-1", 1000, "What time is the demo?"},
                            {"you-1-2", 2000, "What do you mean?"},
                            {"them-12345678901-3", 3000, "Is that right?"},
                            {"them-1-4", 4000, "   ", false}});
  // Puts the blank row straight into the window, so that the TriggerEmpty case finds its turn
  // whatever upsert_turn does with blank text.
  insert_turn_sorted(w, TurnRow{"them-1-4", "   ", std::nullopt, 4000, 4500, Speaker::Them, false});
  for (const auto& c : std::vector<Case>{{"them-9-9", ContextError::TriggerMissing},
                                         {"you-1-2", ContextError::TriggerNotThem},
                                         {"them-12345678901-3", ContextError::InvalidTriggerId},
                                         {"them-1-4", ContextError::TriggerEmpty}}) {
    auto built = build_vyr_context(w, ContextSpec{c.trigger, {}, false}, {}, 0, {});
    ASSERT_FALSE(built.has_value()) << c.trigger;
    // Comparing the words of the errors makes a failing case readable in the test output.
    EXPECT_EQ(word(built.error()), word(c.error));
  }
  EXPECT_FALSE(build_vyr_context(TurnWindow{}, ContextSpec{"them-1-1", {}, false}, {}, 0, {}).has_value());
}

TEST(ContextTest, CutsALongTriggerAtAWordBoundary) {
  const std::string text = words(2500);
  const auto w = window_of({{"them-1-1", 1000, text}});
  const std::string cut = build(w, "them-1-1").turns.at(0).text;
  ASSERT_TRUE(cut.starts_with("\u2026"));
  // The ellipsis is three bytes in UTF-8, though it counts as one UTF-16 unit in the limit checked
  // next.
  const std::string tail = cut.substr(3);
  EXPECT_LE(transcript::text::utf16_units(cut), 2000U);
  EXPECT_TRUE(text.ends_with(tail));
  EXPECT_TRUE(tail.starts_with("word"));  // the partial word before it was dropped
  // The ellipsis leaves room for 1999 units, which would start at index 501, inside a word.
  // Dropping the rest of that word moves the start to 505 and leaves 1995, so the bound shows that
  // no more than a partial word was lost.
  EXPECT_GT(tail.size(), 1990U);
}

TEST(ContextTest, CutTurnTextCountsUtf16Units) {
  EXPECT_EQ(cut_turn_text("short", 5), "short");
  // The ellipsis uses one of the 11 units, and "beta gamma" fills the other ten exactly.
  EXPECT_EQ(cut_turn_text("alpha beta gamma", 11), "\u2026beta gamma");
  // No white space within 24 characters of the cut: the partial word stays.
  EXPECT_EQ(cut_turn_text("abcdefghijklmnopqrstuvwxyz0123456789", 6), "\u202656789");
  // A character above U+FFFF counts two units.
  EXPECT_EQ(cut_turn_text("a \U0001F600\U0001F600", 5), "\u2026\U0001F600\U0001F600");
  // After the ellipsis three units are left. The second emoji would need four in total, so it is
  // dropped whole and one unit stays unused.
  EXPECT_EQ(cut_turn_text("a \U0001F600\U0001F600", 4), "\u2026\U0001F600");
}

TEST(ContextTest, ChoosesTurnsAroundTheTrigger) {
  const auto w = window_of({
      {"them-1-1", 1000, "We moved the launch"},
      {"them-1-2", 2000, "okay"},
      {"them-1-3", 3000, "What time is the demo?"},
      {"you-1-4", 4500, "okay"},            // the user's reaction after the question
      {"them-1-5", 5000, "okay"},           // the other side's filler
      {"them-1-6", 6000, "and then", false},  // still open
  });
  // "okay" is dropped when the other side says it, before or after the question, but kept as the
  // user's reaction. The open turn is dropped as well.
  EXPECT_EQ(ids_of(build(w, "them-1-3")), (std::vector<std::string>{"them-1-1", "them-1-3", "you-1-4"}));
  // An open turn goes only as a turn of the question.
  EXPECT_EQ(ids_of(build(w, "them-1-3", {"them-1-3", "them-1-6"})),
            (std::vector<std::string>{"them-1-1", "them-1-3", "you-1-4", "them-1-6"}));
  // Turns that ended long before are left out unless they belong to the question.
  ContextConfig narrow;
  // The first turn ended at 2000, too early for this window. Naming it among the question's turns
  // in the second call brings it back.
  narrow.window_ms = 1500;
  EXPECT_EQ(ids_of(build(w, "them-1-3", {}, narrow)), (std::vector<std::string>{"them-1-3", "you-1-4"}));
  EXPECT_EQ(ids_of(build(w, "them-1-3", {"them-1-1", "them-1-3"}, narrow)),
            (std::vector<std::string>{"them-1-1", "them-1-3", "you-1-4"}));
  ContextConfig one;
  // With room for a single turn, the trigger takes it.
  one.max_turns = 1;
  EXPECT_EQ(ids_of(build(w, "them-1-3", {}, one)), std::vector<std::string>{"them-1-3"});
}

TEST(ContextTest, SpendsTheBudgetTriggerFirstThenAfterThenBefore) {
  ContextConfig c;
  c.max_chars = 350;
  const std::string trigger = words(200);
  {
    // 150 units left: the following turn of 200 is cut to 150.
    const auto w = window_of({{"them-1-1", 1000, trigger}, {"you-1-2", 2500, std::string(200, 'a')}});
    const VyrRequest r = build(w, "them-1-1", {}, c);
    ASSERT_EQ(r.turns.size(), 2U);
    // The text of 200 letters has no space, so no partial word is dropped and the cut turn fills
    // the 150 units to the last one.
    EXPECT_EQ(transcript::text::utf16_units(r.turns[1].text), 150U);
  }
  {
    // 60 units left: the following turn is skipped, a short earlier one still fits.
    c.max_chars = 260;
    // The trigger takes 200 of 260 units. The following turn is not cut down to the remaining 60
    // but left out, which leaves room for the earlier turn of 50.
    const auto w = window_of({{"them-1-0", 100, words(50)}, {"them-1-1", 1000, trigger}, {"you-1-2", 2500, words(200)}});
    // The budget is spent outwards from the trigger, but the turns are sent in the order they were
    // spoken.
    EXPECT_EQ(ids_of(build(w, "them-1-1", {}, c)), (std::vector<std::string>{"them-1-0", "them-1-1"}));
  }
}

TEST(ContextTest, SendsTheNewestEarlierQuestionsWithinTenMinutes) {
  const auto w = window_of({{"them-1-1", 1000, "What time is the demo?"}});
  std::vector<EarlierQuestion> earlier;
  // Asked at 700000 to 705000, these are about 100 s old at 800000, well within the 600000 ms
  // allowed. "Too old" is 799900 ms old.
  for (std::uint64_t i = 0; i < 6; ++i) earlier.push_back({"Question " + std::to_string(i), 700000 + i * 1000});
  earlier.push_back({"Too old", 100});
  earlier.push_back({"   ", 705500});
  const VyrRequest r = build(w, "them-1-1", {}, {}, earlier, 800000);
  // Only five fit, so the oldest, Question 0, gives way, and the rest go oldest first. The blank
  // question is the newest of all but doesn't take up one of the five places.
  EXPECT_EQ(r.recent_questions,
            (std::vector<std::string>{"Question 1", "Question 2", "Question 3", "Question 4", "Question 5"}));
  ContextConfig none;
  none.recent_questions = 0;
  EXPECT_TRUE(build(w, "them-1-1", {}, none, earlier, 800000).recent_questions.empty());
}

TEST(ContextTest, TurnIdsBelongToTheirSpeaker) {
  EXPECT_TRUE(is_turn_id_of("them-3-17", Speaker::Them));
  EXPECT_TRUE(is_turn_id_of("you-1-4", Speaker::You));
  EXPECT_FALSE(is_turn_id_of("you-1-4", Speaker::Them));
  EXPECT_FALSE(is_turn_id_of("them-3", Speaker::Them));
  // The first number has eleven digits, which is too long for a valid id.
  EXPECT_FALSE(is_turn_id_of("them-12345678901-1", Speaker::Them));
}

}  // namespace
}  // namespace olvarn::vyrs
