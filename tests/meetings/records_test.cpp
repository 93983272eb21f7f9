/*
 * Checks how incoming turns, similarity snapshots and chat exchanges become pending changes on a
 * MeetingRecord: what is trimmed, clamped, refused or withdrawn before it is stored. Each accepted
 * change takes the next change_seq and lands in a map keyed by id, or in the single similarity
 * slot, so a later report replaces an earlier one. The record's mutex guards that state, and the
 * tests take it to look inside, releasing it before they call the recording functions again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "meetings/meeting_records.hpp"

namespace olvarn::meetings {
namespace {

using transcript::Speaker;
using transcript::TranscriptTurn;

// Both ids are lower-case version 4 UUIDs, the 4 being the first digit of the third group. The
// refusal cases below break one of these properties at a time.
constexpr const char* kConversation = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
constexpr const char* kExchange = "6fa459ea-ee8a-4ca4-894e-db77e160355e";

// Builds a final turn from 100 to 200 ms unless told otherwise. Speaker, voice and person keep
// their defaults, and the tests expect the default speaker to be recorded as "them".
TranscriptTurn turn(std::string id, std::string text, bool final_turn = true) {
  TranscriptTurn t;
  t.turnId = std::move(id);
  t.text = std::move(text);
  t.isFinal = final_turn;
  t.startMs = 100;
  t.endMs = 200;
  return t;
}

// An empty result means the turn was withdrawn; an id with no pending change throws instead, so
// the two cannot be confused. It takes the mutex itself, so the caller must not hold it, and the
// returned copy stays valid after the unlock.
std::optional<MeetingTurn> recorded(MeetingRecord& meeting, const std::string& id) {
  std::lock_guard lock(meeting.mutex);
  auto found = meeting.turn_changes.find(id);
  if (found == meeting.turn_changes.end()) throw std::runtime_error("no change for " + id);
  return found->second.turn;
}

// True for a pending withdrawal as well as for a pending text, since only the key is looked up.
bool has_change(MeetingRecord& meeting, const std::string& id) {
  std::lock_guard lock(meeting.mutex);
  return meeting.turn_changes.contains(id);
}

TEST(MeetingText, CutsOnCharacterBoundariesCountingUtf16Units) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two units
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"a" + emoji, 2, "a"},
      {"a" + emoji, 3, "a" + emoji},
      {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t"},
      {"", 5, ""},
  };
  // The limit counts UTF-16 units, not bytes: "a" plus the emoji needs 1 + 2 = 3 units, so a limit
  // of 2 drops the whole emoji rather than half of it. In the accented case a limit of 2 keeps
  // three bytes, because the two-byte letter is one unit.
  for (const auto& c : cases) EXPECT_EQ(truncate_utf16(c.text, c.limit), c.expected) << c.text;
  // Normalising trims, cuts, then trims the end the cut exposed.
  EXPECT_EQ(normalize_text("\u00a0 ab  cd ", 4), "ab");
}

TEST(MeetingTurns, RecordFollowsTheTurnRules) {
  MeetingRecord meeting(0);
  collect_turns(meeting, turn("them-1-1", "partial", false));
  EXPECT_FALSE(has_change(meeting, "them-1-1"));

  auto long_turn = turn("them-1-2", std::string(5000, 'x'));
  // The start lies above the signed 32-bit maximum and is clamped to 2147483647. The end of 5
  // would then precede it, so it is raised to the same value.
  long_turn.startMs = 3'000'000'000;
  long_turn.endMs = 5;
  long_turn.voice = 100;
  long_turn.person = 3;
  collect_turns(meeting, long_turn);
  auto kept = recorded(meeting, "them-1-2");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->text.size(), 4000u);
  EXPECT_EQ(kept->start_ms, 2147483647u);
  EXPECT_EQ(kept->end_ms, 2147483647u);
  // The voice of 100 is dropped on its own; the turn and its person 3 survive.
  EXPECT_FALSE(kept->voice);
  EXPECT_EQ(kept->person, 3u);
  EXPECT_EQ(kept->speaker, "them");

  auto you = turn("you-1-1", "hello ");
  you.speaker = Speaker::You;
  you.voice = 2;
  you.person = 2;
  you.endMs = 50;
  collect_turns(meeting, you);
  kept = recorded(meeting, "you-1-1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->text, "hello");
  EXPECT_EQ(kept->end_ms, 100u);
  // Both numbers were acceptable values, but a turn spoken by You carries neither. Its end of 50
  // was also raised to the start, 100.
  EXPECT_FALSE(kept->voice || kept->person);

  // White space only withdraws a recorded turn, and is ignored for an unknown one.
  collect_turns(meeting, turn("you-1-1", " \t"));
  // The entry stays in the map with an empty turn, so the withdrawal is itself a change to
  // deliver.
  EXPECT_FALSE(recorded(meeting, "you-1-1"));
  collect_turns(meeting, turn("them-9-9", "  "));
  EXPECT_FALSE(has_change(meeting, "them-9-9"));
}

TEST(MeetingTurns, RevisionsIncreaseInOrderOfChanges) {
  MeetingRecord meeting(0);
  collect_turns(meeting, turn("them-1-2", "b"));
  collect_turns(meeting, turn("them-1-1", "a"));
  collect_turns(meeting, turn("them-1-2", "b2"));
  std::lock_guard lock(meeting.mutex);
  // The three calls take 1, 2 and 3. The second report of them-1-2 replaces its entry and its 1,
  // so the number follows the latest change, not the first sighting or the id order.
  EXPECT_EQ(meeting.turn_changes.at("them-1-1").change_seq, 2u);
  EXPECT_EQ(meeting.turn_changes.at("them-1-2").change_seq, 3u);
  EXPECT_EQ(meeting.turn_changes.at("them-1-2").turn->text, "b2");
}

TEST(MeetingTurns, ReconcileRemovesTurnsTheTranscriptNoLongerHolds) {
  MeetingRecord meeting(0);
  collect_turns(meeting, turn("them-1-1", "one"));
  collect_turns(meeting, turn("them-1-2", "two"));
  {
    std::lock_guard lock(meeting.mutex);
    // Emptying the pending map must not make the record forget which turns it has seen: them-1-1
    // is missing from the new list and still has to come out as a withdrawal. The inner scope
    // frees the mutex before add_to_meeting and recorded run.
    meeting.turn_changes.clear();  // as after a delivered batch
  }
  const std::vector<TranscriptTurn> now{turn("them-1-2", "two again"), turn("them-1-3", "three")};
  add_to_meeting(meeting, now);
  EXPECT_FALSE(recorded(meeting, "them-1-1"));
  EXPECT_EQ(recorded(meeting, "them-1-2")->text, "two again");
  EXPECT_EQ(recorded(meeting, "them-1-3")->text, "three");
}

TEST(MeetingSaving, PausedRecordTakesNothingAndSwitchingTellsTheSinkOnce) {
  MeetingRecord meeting(0);
  std::vector<std::string> told;
  meeting.status_sink = [&](bool saving, std::optional<SaveTrouble> trouble) {
    told.push_back(serialize_meeting_status({saving, trouble}));
  };
  // A new record starts with saving on, so this call changes nothing and the sink stays silent.
  set_meeting_saving(meeting, true);  // already on: nothing at all
  EXPECT_TRUE(told.empty());
  set_meeting_saving(meeting, false);
  collect_turns(meeting, turn("them-1-1", "hidden"));
  record_similarity(meeting, SpeakerSimilarity{{1}, {{0.5F}}});
  ChatExchange exchange{kExchange, "q", {}, 0, "a", ExchangeStatus::Done, 1};
  record_exchange(meeting, kConversation, exchange);
  // Saving is back on before the checks, which shows that what arrived during the pause was
  // dropped, not queued for later. The unchanged change_seq of 0 shows that no number was used up
  // either.
  set_meeting_saving(meeting, true);
  EXPECT_EQ(told, (std::vector<std::string>{R"({"saving":false,"trouble":null})", R"({"saving":true,"trouble":null})"}));
  std::lock_guard lock(meeting.mutex);
  EXPECT_TRUE(meeting.turn_changes.empty());
  EXPECT_TRUE(meeting.message_changes.empty());
  EXPECT_FALSE(meeting.similarity_change);
  EXPECT_EQ(meeting.change_seq, 0u);
}

TEST(MeetingSimilarity, OnlyWellFormedSnapshotsAreStoredClamped) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::uint32_t> hundred(100);
  // Ids stay within 1 to 99: index 98 gives 99, and index 99 wraps round to 1 again.
  for (std::uint32_t i = 0; i < 100; ++i) hundred[i] = i % 99 + 1;
  struct Case {
    const char* name;
    SpeakerSimilarity snapshot;
    bool valid;
  } cases[] = {
      {"empty", {}, true},
      {"two persons", {{1, 2}, {{1.0F, 0.2F}, {0.2F, 1.0F}}}, true},
      {"100 persons", {hundred, std::vector<std::vector<float>>(100, std::vector<float>(100, 0.0F))}, false},
      {"repeated person", {{1, 1}, {{1.0F, 0.2F}, {0.2F, 1.0F}}}, false},
      {"person 0", {{0}, {{1.0F}}}, false},
      {"NaN score", {{1, 2}, {{1.0F, nan}, {0.2F, 1.0F}}}, false},
      {"missing row", {{1, 2}, {{1.0F, 0.2F}}}, false},
      {"short row", {{1, 2}, {{1.0F}, {0.2F, 1.0F}}}, false},
  };
  // A valid snapshot needs distinct non-zero persons and a square score matrix with one row and
  // one column per person. No persons and no rows also counts as valid.
  for (const auto& c : cases) EXPECT_EQ(is_valid_similarity(c.snapshot), c.valid) << c.name;

  MeetingRecord meeting(0);
  // One NaN discards the whole snapshot, not just that score.
  record_similarity(meeting, SpeakerSimilarity{{1, 2}, {{1.0F, nan}, {0.2F, 1.0F}}});
  {
    std::lock_guard lock(meeting.mutex);
    EXPECT_FALSE(meeting.similarity_change);
  }
  // A finite score out of range is no reason to refuse: 1.5 is stored as 1.0.
  record_similarity(meeting, SpeakerSimilarity{{4}, {{1.5F}}});
  std::lock_guard lock(meeting.mutex);
  ASSERT_TRUE(meeting.similarity_change);
  EXPECT_EQ(meeting.similarity_change->similarity.scores[0][0], 1.0F);
}

TEST(MeetingExchanges, ValidatesAndSharesTheQuestionBudgetWithQuotes) {
  const ChatExchange base{kExchange, "What next?", {}, 0, "Answer", ExchangeStatus::Done, 42};
  struct Case {
    const char* name;
    std::string conversation;
    ChatExchange exchange;
    ExchangeRefusal expected;
  } cases[] = {
      {"upper-case conversation", "1B4E28BA-2FA1-41D2-883F-0016D3CCA427", base, ExchangeRefusal::Invalid},
      {"version 3", "1b4e28ba-2fa1-31d2-883f-0016d3cca427", base, ExchangeRefusal::Invalid},
      {"21 quotes", kConversation, [&] { auto e = base; e.quotes.assign(21, {"q", std::nullopt}); return e; }(),
       ExchangeRefusal::Invalid},
      {"4 screenshots", kConversation, [&] { auto e = base; e.screenshot_count = 4; return e; }(),
       ExchangeRefusal::Invalid},
      {"20 quotes and 3 screenshots", kConversation,
       [&] { auto e = base; e.quotes.assign(20, {"q", "you"}); e.screenshot_count = 3; return e; }(),
       ExchangeRefusal::None},
      {"blank answer", kConversation, [&] { auto e = base; e.answer = "   "; return e; }(), ExchangeRefusal::Empty},
      {"empty question no quotes", kConversation, [&] { auto e = base; e.question = " "; return e; }(),
       ExchangeRefusal::Empty},
  };
  for (const auto& c : cases) {
    auto made = make_meeting_message(c.conversation, c.exchange);
    // The error is read only when no message was made, and success is mapped to None so that one
    // table covers both outcomes.
    EXPECT_EQ(made ? ExchangeRefusal::None : made.error(), c.expected) << c.name;
  }

  auto quoted = base;
  // Quotes are served before the question from a shared budget of 8000: the first takes 5000, the
  // second is cut to the remaining 3000, and the third and the question get nothing. The message
  // still passes with an empty question because it has quotes.
  quoted.quotes = {{std::string(5000, 'a'), "them"}, {std::string(5000, 'b'), std::nullopt}, {"later", "you"}};
  auto made = make_meeting_message(kConversation, quoted);
  ASSERT_TRUE(made);
  ASSERT_EQ(made->quotes.size(), 2u);
  EXPECT_EQ(made->quotes[0].text.size(), 5000u);
  EXPECT_EQ(made->quotes[1].text.size(), 3000u);
  EXPECT_EQ(made->question, "");

  // A second report of the same exchange replaces the first with a newer revision.
  MeetingRecord meeting(0);
  record_exchange(meeting, kConversation, base);
  auto again = base;
  again.answer = "Better answer";
  record_exchange(meeting, kConversation, again);
  std::lock_guard lock(meeting.mutex);
  // Both reports carry the same exchange id, so one entry remains.
  ASSERT_EQ(meeting.message_changes.size(), 1u);
  EXPECT_EQ(meeting.message_changes.begin()->second.message.answer, "Better answer");
  EXPECT_EQ(meeting.message_changes.begin()->second.change_seq, 2u);
}

}  // namespace
}  // namespace olvarn::meetings
