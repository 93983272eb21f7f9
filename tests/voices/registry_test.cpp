// The voice registry on synthetic embeddings: deciding tracks, thresholds, the handover on a new
// connection, the person cap, merges and the snapshot.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "voices/registry.hpp"

namespace {

using namespace olvarn::voices;

// `axis` must be below `dims`, since the write is unchecked. Two of these vectors with different
// axes have similarity 0, so tests can make voices that match nobody.
std::vector<float> unit(std::size_t dims, std::size_t axis) {
  std::vector<float> v(dims, 0.0F);
  v[axis] = 1.0F;
  return v;
}
const std::vector<float> e1 = {1, 0, 0, 0};
const std::vector<float> e2 = {0, 1, 0, 0};
// Similarity exactly 0.5 to e1 in f32.
const std::vector<float> half_e1 = {0.5F, 0.5F, 0.5F, 0.5F};
// Similarity 0.55 to e1.
const std::vector<float> near_e1 = {0.55F, std::sqrt(1.0F - 0.55F * 0.55F), 0, 0};

TEST(VoiceRegistry, FirstDecisionCreatesPersonOneWithoutScore) {
  VoiceRegistry r;
  EXPECT_TRUE(r.add_print({1, 0}, e1, 2000).empty());
  EXPECT_TRUE(r.add_print({1, 0}, e1, 1999).empty());  // 3999 ms: still undecided
  EXPECT_EQ(r.undecided(), 1U);
  // 2000 + 1999 + 1000 = 4999 ms passes the 4000 ms a track needs. The total keeps its excess
  // instead of stopping at 4000.
  const auto d = r.add_print({1, 0}, e1, 1000);
  ASSERT_EQ(d.size(), 1U);
  EXPECT_EQ(d[0], (VoiceDecision{false, 0.0F, {1, 0}, 1, true, false}));
  EXPECT_EQ(assignment_of(d[0]), (VoiceAssignment{1, 0, 1}));
  EXPECT_EQ(r.track_speech_ms({1, 0}), 4999U);
  // A track that was never fed reads as absent, not as 0 ms.
  EXPECT_FALSE(r.track_speech_ms({1, 1}).has_value());
  EXPECT_EQ(r.people(), 1U);
  EXPECT_EQ(r.undecided(), 0U);
}

// The first two cases use the same 0.55 embedding. On connection 2 it clears 0.5 and joins person
// 1; on connection 1, which person 1 already holds, it misses 0.65 and becomes person 2. The third
// case shows that the limit itself still matches.
TEST(VoiceRegistry, ThresholdDependsOnSharedConnections) {
  struct Case {
    const char* name;
    TrackKey second;
    std::vector<float> embedding;
    std::uint32_t person;
    bool new_person;
    float score;
  };
  for (const Case& c : {Case{"0.55 apart joins", {2, 0}, near_e1, 1, false, 0.55F},
                        Case{"0.55 in the same connection stays apart", {1, 1}, near_e1, 2, true, 0.55F},
                        Case{"exactly 0.5 apart joins", {2, 0}, half_e1, 1, false, 0.5F}}) {
    SCOPED_TRACE(c.name);
    VoiceRegistry r;
    ASSERT_EQ(r.add_print({1, 0}, e1, 4000).size(), 1U);
    const auto d = r.add_print(c.second, c.embedding, 4000);
    ASSERT_EQ(d.size(), 1U);
    EXPECT_TRUE(d[0].has_score);
    // The score is that of the best comparison even when it was too low to join, as in the second
    // case.
    EXPECT_NEAR(d[0].score, c.score, 1e-6F);
    EXPECT_EQ(d[0].person, c.person);
    EXPECT_EQ(d[0].new_person, c.new_person);
    EXPECT_EQ(r.people(), c.person);
  }
  VoiceRegistry r;
  // One shared connection, here 2, is enough for the stricter threshold; empty sets share none.
  EXPECT_EQ(r.match_threshold({1, 2}, {2}), 0.65F);
  EXPECT_EQ(r.match_threshold({1}, {2, 3}), 0.5F);
  EXPECT_EQ(r.match_threshold({}, {}), 0.5F);
}

// The first print of connection 3 decides tracks of earlier connections that hold at least 1500
// ms: (2,0) has exactly that and (1,1) has 2000, while (1,0) with 1499 is left. Key order sets the
// person ids, so (1,1) becomes person 1 although (2,0) was heard first.
TEST(VoiceRegistry, NewConnectionHandsOverOlderTracksInKeyOrder) {
  VoiceRegistry r;
  EXPECT_TRUE(r.add_print({2, 0}, e2, 1500).empty());
  EXPECT_TRUE(r.add_print({1, 1}, e1, 2000).empty());
  EXPECT_TRUE(r.add_print({1, 0}, e1, 1499).empty());
  const auto d = r.add_print({3, 5}, unit(4, 2), 1000);
  ASSERT_EQ(d.size(), 2U);
  EXPECT_EQ(d[0], (VoiceDecision{false, 0.0F, {1, 1}, 1, true, false}));
  EXPECT_EQ(d[1], (VoiceDecision{true, 0.0F, {2, 0}, 2, true, false}));
  EXPECT_EQ(r.undecided(), 2U);  // (1,0) with 1499 ms and the print's own track
  // An older connection's print does not trigger the rule again.
  EXPECT_TRUE(r.add_print({2, 1}, e2, 1000).empty());
  // This brings (1,0) to 1500 ms, but without a new connection the 1500 ms limit does not apply.
  // The next 2500 ms make exactly 4000.
  EXPECT_TRUE(r.add_print({1, 0}, e1, 1).empty());
  // Reaching 4000 ms still decides the track left behind.
  const auto late = r.add_print({1, 0}, e1, 2500);
  ASSERT_EQ(late.size(), 1U);
  EXPECT_EQ(late[0].key, (TrackKey{1, 0}));
  EXPECT_EQ(late[0].person, 1U);
}

TEST(VoiceRegistry, EqualSimilarityGoesToTheLowerId) {
  VoiceRegistry r;
  ASSERT_EQ(r.add_print({1, 0}, e1, 4000).size(), 1U);
  ASSERT_EQ(r.add_print({1, 1}, e2, 4000).size(), 1U);
  const float a = std::sqrt(0.5F);
  // Similarity is about 0.707 to both persons, above the 0.5 that applies because connection 2 is
  // new to both.
  const auto d = r.add_print({2, 0}, std::vector<float>{a, a, 0, 0}, 4000);
  ASSERT_EQ(d.size(), 1U);
  EXPECT_EQ(d[0].person, 1U);
  EXPECT_FALSE(d[0].new_person);
}

// Each person needs an axis of its own, and axis 120 must stay free for the extra voice, so
// kMaxPersons may not exceed 120 here.
TEST(VoiceRegistry, NoHundredthPersonIsEverCreated) {
  VoiceRegistry r;
  for (std::uint32_t v = 0; v < kMaxPersons; ++v) {
    const auto d = r.add_print({1, v}, unit(128, v), 4000);
    ASSERT_EQ(d.size(), 1U);
    ASSERT_TRUE(d[0].new_person);
  }
  ASSERT_EQ(r.persons().size(), kMaxPersons);
  // Matches nobody: joins the most similar person (all tie at 0, so person 1).
  const auto d = r.add_print({1, 200}, unit(128, 120), 4000);
  ASSERT_EQ(d.size(), 1U);
  // At the cap the threshold no longer blocks joining: score 0 is far below 0.65, yet the track is
  // placed and `new_person` stays false.
  EXPECT_EQ(d[0], (VoiceDecision{true, 0.0F, {1, 200}, 1, false, false}));
  // Comparable to nobody at all (other length): no person is created either; the track waits.
  EXPECT_TRUE(r.add_print({1, 201}, unit(64, 3), 4000).empty());
  EXPECT_EQ(r.persons().size(), kMaxPersons);
  EXPECT_EQ(r.undecided(), 1U);
}

TEST(VoiceRegistry, MergesAtEqualThresholdAndDropsMergedPersonFromSnapshot) {
  VoiceRegistry r;
  ASSERT_EQ(r.add_print({1, 0}, e1, 4000).size(), 1U);
  const auto b = r.add_print({2, 0}, std::vector<float>{0, 0.5F, 0.5F, 0.5F}, 4000);
  ASSERT_EQ(b.size(), 1U);
  ASSERT_TRUE(b[0].new_person);
  EXPECT_EQ(r.people_snapshot(), (PeopleSnapshot{{1, 2}, {{1, 0}, {0, 1}}}));
  // Person 2's sum becomes (2,2,2,2): similarity to person 1 exactly 0.5, apart.
  const auto d = r.add_print({2, 0}, std::vector<float>{0.5F, 0, 0, 0}, 4000);
  ASSERT_EQ(d.size(), 1U);
  // The print lands on a track already decided, so this decision reports the merge: key (2,0) now
  // belongs to person 1. The sums (4,0,0,0) and (2,2,2,2) give 8 / (4 * 4) = 0.5.
  EXPECT_EQ(d[0], (VoiceDecision{true, 0.5F, {2, 0}, 1, false, true}));
  EXPECT_EQ(r.people(), 1U);
  // The merged person keeps its slot, so index = id - 1 still holds, while `people()` leaves it
  // out.
  EXPECT_EQ(r.persons().size(), 2U);
  EXPECT_TRUE(r.persons()[1].merged);
  EXPECT_EQ(r.persons()[0].connections, (std::set<std::uint32_t>{1, 2}));
  EXPECT_EQ(r.people_snapshot(), (PeopleSnapshot{{1}, {{1}}}));
}

TEST(VoiceRegistry, MergePassesRepeatWithinOneStep) {
  VoiceRegistry r;
  ASSERT_EQ(r.add_print({1, 0}, std::vector<float>{1, 0, 0}, 4000).size(), 1U);
  ASSERT_EQ(r.add_print({2, 0}, std::vector<float>{0, 1, 0}, 4000).size(), 1U);
  const auto c = r.add_print({3, 0}, std::vector<float>{0.49F, 0.2F, 0.85F}, 4000);
  ASSERT_EQ(c.size(), 1U);
  EXPECT_EQ(c[0].person, 3U);
  EXPECT_NEAR(c[0].score, 0.489F, 1e-3F);
  // Snapshot scores are rounded to two decimals: 0.489 shows as 0.49.
  EXPECT_EQ(r.people_snapshot(), (PeopleSnapshot{{1, 2, 3}, {{1, 0, 0.49F}, {0, 1, 0.2F}, {0.49F, 0.2F, 1}}}));
  // Person 2 drifts towards 1 and merges; the merged voice is then close enough to person 3.
  const auto d = r.add_print({2, 0}, std::vector<float>{1, 0, 0}, 4000);
  // Person 2's sum becomes (4,4,0), 0.707 to person 1 but about 0.487 to person 3. Only the merged
  // sum (8,4,0) reaches 0.527 with person 3, so a single pass would miss the second merge.
  ASSERT_EQ(d.size(), 2U);
  EXPECT_EQ(d[0].key, (TrackKey{2, 0}));
  EXPECT_NEAR(d[0].score, std::sqrt(0.5F), 1e-6F);
  EXPECT_EQ(d[1].key, (TrackKey{3, 0}));
  EXPECT_NEAR(d[1].score, 0.527F, 1e-3F);
  for (const auto& m : d) {
    EXPECT_TRUE(m.merged);
    EXPECT_EQ(m.person, 1U);
  }
  EXPECT_EQ(r.people(), 1U);
  EXPECT_EQ(r.tracks(), 3U);
}

// An undefined similarity is an empty result, distinct from a score of 0. Length cancels out: -6 /
// (2 * 3) = -1.
TEST(CosineSimilarity, UndefinedForMismatchedOrNullVectors) {
  EXPECT_FALSE(cosine_similarity(std::vector<float>{1, 0}, std::vector<float>{1, 0, 0}));
  EXPECT_FALSE(cosine_similarity(std::vector<float>{}, std::vector<float>{}));
  EXPECT_FALSE(cosine_similarity(std::vector<float>{0, 0}, std::vector<float>{1, 0}));
  EXPECT_EQ(cosine_similarity(std::vector<float>{2, 0}, std::vector<float>{-3, 0}), -1.0F);
}

}  // namespace
