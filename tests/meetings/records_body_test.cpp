/*
 * Exercises the batching of pending meeting changes: each test fills a MeetingRecord by hand, has
 * build_meeting_delta turn it into a JSON body with counts and a byte total, and checks what was
 * included. Once a batch counts as sent, merge_sent_batch settles it against the record, so the
 * longer tests go build, merge, build to walk through successive batches. The change_seq stored
 * with an entry links the two calls, as it tells whether the entry changed after it was batched.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "meetings/records_body.hpp"

namespace olvarn::meetings {
namespace {

using Json = nlohmann::json;

// The counter goes up before it is stored, so the first turn of a fresh record gets 1, and a
// repeated id is overwritten under a higher number.
void put_turn(MeetingRecord& meeting, const std::string& id, std::string text) {
  ++meeting.change_seq;
  meeting.turn_changes[id] = {MeetingTurn{id, "them", std::move(text), 1, 2, std::nullopt, std::nullopt},
                              meeting.change_seq};
}

// A turn whose compact JSON is exactly `bytes` long.
void put_turn_of_size(MeetingRecord& meeting, const std::string& id, std::size_t bytes) {
  // With an 11-character id the shell takes 73 bytes, so a 3000-byte turn gets 2927 x's, one byte
  // each because x needs no JSON escape. A size below the shell's would wrap the unsigned
  // subtraction.
  const std::string shell =
      R"({"turnId":")" + id + R"(","speaker":"them","text":"","startMs":1,"endMs":2})";
  put_turn(meeting, id, std::string(bytes - shell.size(), 'x'));
}

// Padding to four digits makes text order match numeric order up to 9999, which lets the split
// test expect id 500 at the front of the second batch.
std::string id_of(int n) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "them-1-%04d", n);
  return buffer;
}

TEST(RecordsBody, NothingPendingMeansNoBatchAndSimilarityAloneIsOne) {
  MeetingRecord meeting(0);
  EXPECT_FALSE(build_meeting_delta(meeting));
  meeting.similarity_change = SimilarityChange{{{1}, {{0.1F}}}, 1};
  auto delta = build_meeting_delta(meeting);
  ASSERT_TRUE(delta);
  const Json body = Json::parse(delta->body);
  for (const char* key : {"turns", "removedTurnIds", "vyrs", "removedVyrIds", "messages"}) {
    EXPECT_EQ(body.at(key), Json::array()) << key;
  }
  // Searching the raw text also pins key order and number format, which parsing would hide; 0.1F
  // widened to double prints as 0.10000000149011612.
  EXPECT_NE(delta->body.find(R"("speakerSimilarity":{"persons":[1],"scores":[[0.10000000149011612]]})"),
            std::string::npos)
      << delta->body;
  // A similarity snapshot is enough for a batch but does not count as a live change.
  EXPECT_FALSE(has_live_changes(meeting));
}

TEST(RecordsBody, EntryLimitsSplitSixHundredTurns) {
  MeetingRecord meeting(0);
  for (int i = 0; i < 600; ++i) put_turn(meeting, id_of(i), "short");
  auto first = build_meeting_delta(meeting);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->turns, 500u);
  merge_sent_batch(meeting, *first);
  auto second = build_meeting_delta(meeting);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->turns, 100u);
  EXPECT_EQ(second->sent_turns.front().first, id_of(500));
  merge_sent_batch(meeting, *second);
  EXPECT_FALSE(build_meeting_delta(meeting));
}

TEST(RecordsBody, ByteBudgetStopsAKindButLaterKindsStillFill) {
  MeetingRecord meeting(0);
  for (int i = 0; i < 310; ++i) put_turn_of_size(meeting, id_of(i), 3000);
  MeetingVyr vyr{"v1", "done", "auto", std::nullopt, std::nullopt, "", {}, std::nullopt, 7};
  meeting.vyr_changes["v1"] = {vyr, ++meeting.change_seq};
  meeting.vyr_changes["removed12"] = {std::nullopt, ++meeting.change_seq};
  auto delta = build_meeting_delta(meeting);
  ASSERT_TRUE(delta);
  // Each turn costs 3000 bytes plus a comma: 307 come to 921307, and a 308th would make 924308,
  // past the budget. The small entries still fit in what is left.
  EXPECT_EQ(delta->turns, 307u);
  EXPECT_EQ(delta->vyrs, 1u);
  EXPECT_EQ(delta->removed_vyrs, 1u);
  const std::size_t vyr_cost =
      std::string(R"({"vyrId":"v1","status":"done","mode":"auto","kind":null,"question":null,"answer":"","triggerTurnIds":[],"questionEndMs":null,"createdAt":7})")
          .size() + 1;
  // The 12 is the removed id: nine characters, two quotes and a comma.
  EXPECT_EQ(delta->bytes, 307u * 3001u + vyr_cost + 12u);
  const Json body = Json::parse(delta->body);
  EXPECT_EQ(body["removedVyrIds"], Json::array({"removed12"}));
  // An unset vyr field is written as null, while an unset turn voice is left out.
  EXPECT_EQ(body["vyrs"][0]["kind"], nullptr);
  EXPECT_FALSE(body["turns"][0].contains("voice"));
}

TEST(RecordsBody, FirstEntryIsTakenEvenWhenLargerThanTheBudget) {
  MeetingRecord meeting(0);
  put_turn_of_size(meeting, id_of(0), kRecordsBudget + 10);
  put_turn(meeting, id_of(1), "next");
  meeting.similarity_change = SimilarityChange{{{1}, {{1.0F}}}, ++meeting.change_seq};
  auto delta = build_meeting_delta(meeting);
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->turns, 1u);
  EXPECT_FALSE(delta->similarity_sent);
  // The first turn alone is 10 bytes over, yet the reported total is capped at the budget.
  EXPECT_EQ(delta->bytes, kRecordsBudget);
}

TEST(RecordsBody, MergeKeepsWhatChangedWhileInFlight) {
  MeetingRecord meeting(0);
  put_turn(meeting, id_of(1), "old");
  put_turn(meeting, id_of(2), "stays");
  meeting.similarity_change = SimilarityChange{{{1}, {{1.0F}}}, ++meeting.change_seq};
  auto delta = build_meeting_delta(meeting);
  ASSERT_TRUE(delta);
  // Turn 1 was batched with change_seq 1 and now holds 4, so the merge must keep it.
  put_turn(meeting, id_of(1), "new");
  merge_sent_batch(meeting, *delta);
  ASSERT_EQ(meeting.turn_changes.size(), 1u);
  EXPECT_EQ(meeting.turn_changes.at(id_of(1)).turn->text, "new");
  EXPECT_FALSE(meeting.similarity_change);
  auto next = build_meeting_delta(meeting);
  ASSERT_TRUE(next);
  EXPECT_EQ(Json::parse(next->body)["turns"][0]["text"], "new");
}

}  // namespace
}  // namespace olvarn::meetings
