// The transcript store: upserts, withdrawals, open partials, the term index and its lock.
#include "transcript/store.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace olvarn::transcript {
namespace {

// Sets only the id, speaker, text and final flag. The times, voice, person and confidence keep
// their defaults, so a case that depends on order in time wraps the result in at().
TranscriptTurn turn(std::string id, bool is_final, std::string text, Speaker speaker = Speaker::You) {
  TranscriptTurn t;
  t.turnId = std::move(id);
  t.speaker = speaker;
  t.text = std::move(text);
  t.isFinal = is_final;
  return t;
}

// Takes its turn by value and returns the changed copy, so calls nest around turn(). The length is
// fixed: at(t, 1000) runs from 1000 to 1500.
TranscriptTurn at(TranscriptTurn t, std::uint64_t start_ms) {
  t.startMs = start_ms;
  t.endMs = start_ms + 500;
  return t;
}

// Keeps the order of the input, so comparing these lists checks positions as well as membership. A
// partial you-1-1 becomes "you-1-1*" and its final "you-1-1".
std::vector<std::string> ids(const std::vector<TranscriptTurn>& turns) {
  std::vector<std::string> out;
  for (const auto& t : turns) out.push_back(t.turnId + (t.isFinal ? "" : "*"));
  return out;
}

TEST(TranscriptStore, UpsertsReportWhatChanged) {
  struct Step {
    TranscriptTurn turn;
    std::vector<std::string> changed;  // "*" marks a partial
    // The whole store after the step, in store order, not just the turns that moved.
    std::vector<std::string> stored;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The steps of a case build on one store, so their order matters. When them-1-4 arrives while
  // them-1-3 is open, both are reported, the closed one first and now final. The late final
  // them-1-2 does not close them-1-5, so the next them-1-5 partial still replaces its text in
  // place. In the last case them-1-1 is withdrawn and comes back at 2000, landing between the
  // turns at 1000 and 3000 instead of at the end.
  const std::vector<Case> cases = {
      {"a partial then its final replace in place",
       {{turn("you-1-1", false, "hel"), {"you-1-1*"}, {"you-1-1*"}},
        {turn("you-1-1", true, "hello"), {"you-1-1"}, {"you-1-1"}}}},
      {"a partial never replaces a final",
       {{turn("you-1-1", true, "hello"), {"you-1-1"}, {"you-1-1"}}, {turn("you-1-1", false, "hel"), {}, {"you-1-1"}}}},
      {"an empty final withdraws a stored turn",
       {{turn("you-1-1", false, "um"), {"you-1-1*"}, {"you-1-1*"}},
        {turn("them-1-1", true, "hi", Speaker::Them), {"them-1-1"}, {"you-1-1*", "them-1-1"}},
        {turn("you-1-1", true, ""), {"you-1-1"}, {"them-1-1"}}}},
      {"an empty final for an unknown id changes nothing", {{turn("you-1-9", true, ""), {}, {}}}},
      {"a new partial closes the speaker's open partial",
       {{turn("them-1-3", false, "so", Speaker::Them), {"them-1-3*"}, {"them-1-3*"}},
        {turn("you-1-1", false, "yes"), {"you-1-1*"}, {"them-1-3*", "you-1-1*"}},
        {turn("them-1-4", false, "and", Speaker::Them), {"them-1-3", "them-1-4*"}, {"them-1-3", "you-1-1*", "them-1-4*"}}}},
      {"a final that is not stored leaves the open partial open",
       {{turn("them-1-5", false, "now", Speaker::Them), {"them-1-5*"}, {"them-1-5*"}},
        {turn("them-1-2", true, "earlier", Speaker::Them), {"them-1-2"}, {"them-1-5*", "them-1-2"}},
        {turn("them-1-5", false, "now then", Speaker::Them), {"them-1-5*"}, {"them-1-5*", "them-1-2"}}}},
      {"a turn that comes back takes its place in time",
       {{at(turn("you-1-1", true, "first"), 1000), {"you-1-1"}, {"you-1-1"}},
        {at(turn("them-1-1", true, "echo", Speaker::Them), 2000), {"them-1-1"}, {"you-1-1", "them-1-1"}},
        {at(turn("you-1-2", true, "third"), 3000), {"you-1-2"}, {"you-1-1", "them-1-1", "you-1-2"}},
        {at(turn("you-1-3", false, "open"), 4000), {"you-1-3*"}, {"you-1-1", "them-1-1", "you-1-2", "you-1-3*"}},
        {at(turn("you-1-1", true, ""), 1000), {"you-1-1"}, {"them-1-1", "you-1-2", "you-1-3*"}},
        {at(turn("you-1-1", true, "first again"), 1000), {"you-1-1"}, {"you-1-1", "them-1-1", "you-1-2", "you-1-3*"}},
        {at(turn("them-1-1", true, ""), 2000), {"them-1-1"}, {"you-1-1", "you-1-2", "you-1-3*"}},
        {at(turn("them-1-1", true, "echo"), 2000), {"them-1-1"}, {"you-1-1", "them-1-1", "you-1-2", "you-1-3*"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so turns left by one case can't close or replace turns in the
    // next.
    TranscriptTurns store;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.turn.turnId);
      // The upsert has to run before turns() is read below, because the expected contents are
      // those after the step. A withdrawn turn is reported here as a final although it is gone
      // from the store.
      EXPECT_EQ(ids(store.upsert_turn(step.turn)), step.changed);
      EXPECT_EQ(ids(store.turns()), step.stored);
    }
  }
}

// A speaker has at most one open partial. A newer partial takes over that place, and a final with
// the same id empties it.
TEST(TranscriptStore, OpenPartialsFollowTheirTurns) {
  TranscriptTurns store;
  (void)store.upsert_turn(turn("them-1-3", false, "so", Speaker::Them));
  EXPECT_EQ(store.open_partial(Speaker::Them), "them-1-3");
  (void)store.upsert_turn(turn("them-1-4", false, "and", Speaker::Them));
  EXPECT_EQ(store.open_partial(Speaker::Them), "them-1-4");
  (void)store.upsert_turn(turn("them-1-4", true, "and so", Speaker::Them));
  EXPECT_FALSE(store.open_partial(Speaker::Them));
  // The two speakers are tracked apart: nothing was said on this side, so there is no id to
  // return.
  EXPECT_FALSE(store.open_partial(Speaker::You));
}

TEST(TranscriptStore, RecentTurnsAddOlderOpenPartials) {
  TranscriptTurns store;
  for (int i = 1; i <= 25; ++i) {
    // Turn 3 is the one partial and the one turn by You. The finals from Them that follow leave it
    // open, so it is still open when 22 newer turns lie after it.
    const bool open = i == 3;
    (void)store.upsert_turn(turn((open ? "you-1-" : "them-1-") + std::to_string(i), !open, "t" + std::to_string(i),
                                 open ? Speaker::You : Speaker::Them));
  }
  // The last 20 of 25 turns are numbers 6 to 25. The open turn 3 is older than that window and is
  // added behind it, which gives 21 entries, so the result is not purely in store order.
  const auto recent = store.recent_turns(20);
  ASSERT_EQ(recent.size(), 21u);
  EXPECT_EQ(recent.front().turnId, "them-1-6");
  EXPECT_EQ(recent[19].turnId, "them-1-25");
  EXPECT_EQ(recent[20].turnId, "you-1-3");
  // With a limit above the store's size the open partial already lies inside the window, and it
  // must not be added a second time: 25, not 26.
  EXPECT_EQ(store.recent_turns(100).size(), 25u);
}

TEST(TranscriptStore, TheTermIndexCountsFinalTurnsWithText) {
  TranscriptTurns store;
  (void)store.upsert_turn(turn("them-1-1", false, "budget draft"));
  // Partials stay out of the index, since their text may still change.
  EXPECT_TRUE(store.term_index().per_turn.empty());
  (void)store.upsert_turn(turn("them-1-1", true, "the budget budget draft"));
  (void)store.upsert_turn(turn("them-1-2", true, "budget plan"));
  // Held by reference through the later upserts, so the checks below see the index being updated
  // in place. A copy would keep the old counts.
  const TermIndex& index = store.term_index();
  EXPECT_EQ(index.per_turn.size(), 2u);
  // "the" is a stop word and isn't counted; "budget" twice and "draft" once make 3.
  EXPECT_EQ(index.per_turn.at("them-1-1").length, 3u);
  // Counts turns, not occurrences: "budget" appears three times, but in two turns.
  EXPECT_EQ(index.document_frequency.at("budget"), 2u);
  EXPECT_EQ(index.total_length, 5u);

  (void)store.upsert_turn(turn("them-1-1", true, "revenue"));  // replaced by other text
  // Replacing a final must first take out what its old text had added. The total goes from 5 to 5
  // - 3 + 1 = 3.
  EXPECT_EQ(index.document_frequency.at("budget"), 1u);
  // A term whose last turn is gone loses its entry; it does not stay behind with a count of zero.
  EXPECT_FALSE(index.document_frequency.contains("draft"));
  EXPECT_EQ(index.document_frequency.at("revenue"), 1u);
  EXPECT_EQ(index.total_length, 3u);

  (void)store.upsert_turn(turn("them-1-2", true, ""));  // withdrawn
  EXPECT_FALSE(index.per_turn.contains("them-1-2"));
  EXPECT_FALSE(index.document_frequency.contains("budget"));
  // The withdrawn turn had two terms, so 3 - 2 leaves the single "revenue".
  EXPECT_EQ(index.total_length, 1u);

  // A partial closed by the next partial of its speaker becomes final and is indexed.
  (void)store.upsert_turn(turn("you-1-1", false, "quarter four"));
  (void)store.upsert_turn(turn("you-1-2", false, "next"));
  EXPECT_EQ(index.per_turn.at("you-1-1").length, 2u);
  // Returns how many turns were removed: them-1-1, you-1-1 and you-1-2. The withdrawn them-1-2 no
  // longer counts.
  EXPECT_EQ(store.clear(), 3u);
  EXPECT_TRUE(store.turns().empty());
  EXPECT_TRUE(store.term_index().per_turn.empty() && store.term_index().document_frequency.empty());
  // you-1-2 was still open, so clearing has to forget open partials along with the turns.
  EXPECT_FALSE(store.open_partial(Speaker::You));
}

// A voice number means something only within one connection and on the Them side, so all three
// must match before a person is assigned. The connection is taken from the turn id.
TEST(TranscriptStore, PersonsAreGivenToTheirVoiceOnTheirConnection) {
  TranscriptTurns store;
  auto voiced = [](std::string id, std::uint32_t voice, Speaker speaker = Speaker::Them) {
    TranscriptTurn t = turn(std::move(id), true, "x", speaker);
    t.voice = voice;
    return t;
  };
  (void)store.upsert_turn(voiced("them-2-1", 1));
  (void)store.upsert_turn(voiced("them-3-1", 1));
  (void)store.upsert_turn(voiced("them-2-2", 2));
  (void)store.upsert_turn(voiced("you-2-3", 1, Speaker::You));
  (void)store.upsert_turn(voiced("them-2-4", 1));
  // The arguments are connection, voice and person. them-3-1 has another connection, them-2-2
  // another voice and you-2-3 the other speaker, so two turns remain.
  EXPECT_EQ(ids(store.assign_person_to_voice_turns(2, 1, 5)), (std::vector<std::string>{"them-2-1", "them-2-4"}));
  EXPECT_EQ(store.turns()[0].person, 5u);
  // Turns that already have this person are not reported again, but a different person, as below,
  // overwrites the first.
  EXPECT_TRUE(store.assign_person_to_voice_turns(2, 1, 5).empty());
  EXPECT_EQ(ids(store.assign_person_to_voice_turns(2, 1, 6)), (std::vector<std::string>{"them-2-1", "them-2-4"}));
}

TEST(TranscriptStore, ConnectionNumbersComeBackFromTurnIds) {
  // The number is what stands between the first dash and the next one, or the end of the id. A
  // leading plus is accepted; an empty part, a space, a letter or a value above 4294967295 gives
  // no number.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"them-12-7", 12u},     {"you-+5-1", 5u},          {"them--3", std::nullopt},
      {"abc", std::nullopt},  {"them-4294967296-1", std::nullopt}, {"them-4294967295-1", 4294967295u},
      {"them-12", 12u},       {"them-+-1", std::nullopt}, {"them-1a-2", std::nullopt},
      {"them- 1-2", std::nullopt}};
  for (const auto& [id, expected] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(connection_from_turn_id(id), expected);
  }
}

TEST(TranscriptStore, AWriterThatFailsMakesTheLockUnusableForReaders) {
  TranscriptStore store;
  (void)store.write()->upsert_turn(turn("you-1-1", true, "kept"));
  ASSERT_TRUE(store.read());
  // Clears you-1-1 and returns 1, so that turn is not among those counted at the end.
  EXPECT_EQ(clear_transcript(store), 1u);
  (void)store.write()->upsert_turn(turn("you-1-2", true, "kept"));

  try {
    // The writer lives inside the try block, so unwinding destroys it while the exception is in
    // flight. That is what marks the lock unusable.
    auto writer = store.write();
    (void)writer->upsert_turn(turn("you-1-3", true, "half"));
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(store.unusable());
  // Readers get nothing rather than a transcript that a failed writer may have left half changed.
  EXPECT_FALSE(store.read());
  EXPECT_EQ(clear_transcript(store), tl::unexpected(std::string("Couldn't restart the transcript. Please retry.")));
  // The engine still writes; the clear changed nothing.
  auto writer = store.write();
  // The turns are you-1-2 and you-1-3: what the failed writer had already stored is not rolled
  // back.
  EXPECT_EQ(writer->turns().size(), 2u);
  EXPECT_EQ(writer->upsert_turn(turn("you-1-4", true, "on")).size(), 1u);
}

TEST(TranscriptStore, TurnsAsJson) {
  TranscriptTurn t = turn("them-2-17", true, "Hi there", Speaker::Them);
  t.startMs = 1200;
  t.endMs = 1900;
  // Comparing the dumped text fixes the key order too. Confidence, voice and person have no value
  // yet, and their keys are left out.
  EXPECT_EQ(turn_json(t).dump(),
            R"({"turnId":"them-2-17","speaker":"them","text":"Hi there","isFinal":true,"startMs":1200,"endMs":1900})");
  t.confidence = 0.86F;
  t.voice = 2;
  t.person = 4;
  // The confidence is a float but must print as 0.86, without the extra digits that plain widening
  // to double would show.
  EXPECT_EQ(turn_json(t).dump(),
            R"({"turnId":"them-2-17","speaker":"them","text":"Hi there","isFinal":true,"startMs":1200,"endMs":1900,)"
            R"("confidence":0.86,"voice":2,"person":4})");
  t.confidence = std::numeric_limits<float>::quiet_NaN();
  // JSON has no NaN, so the value reads as null.
  EXPECT_EQ(turn_json(t)["confidence"], nullptr);
  EXPECT_EQ(make_turn_id(Speaker::You, 1, 4), "you-1-4");
  EXPECT_EQ(clone_turns(std::vector<TranscriptTurn>{t, t}).size(), 2u);
}

}  // namespace
}  // namespace olvarn::transcript
