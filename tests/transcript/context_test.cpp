// Chat transcript context: ranking, budgets and the command around the build.
#include "transcript/context.hpp"

#include "support/run_task.hpp"
#include "transcript/support.hpp"
#include "transcript/text.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace olvarn::transcript {
namespace {

using namespace testing;

// One row of a scripted transcript. The speaker isn't a field: store_of() reads it from the id's
// prefix. A row with four values is a final turn; partial turns must pass false as the fifth.
struct Spoken {
  std::string id;
  std::uint64_t start;
  std::uint64_t end;
  std::string text;
  bool is_final = true;
};

// Fills a new store in row order, which need not be time order. Ids starting with "you" become
// Speaker::You and every other id Speaker::Them, so a mistyped prefix silently changes the
// speaker. The writer is a local and is gone before the caller gets the store.
std::shared_ptr<TranscriptStore> store_of(const std::vector<Spoken>& turns) {
  auto store = std::make_shared<TranscriptStore>();
  auto writer = store->write();
  for (const auto& s : turns) {
    TranscriptTurn t;
    t.turnId = s.id;
    t.speaker = s.id.starts_with("you") ? Speaker::You : Speaker::Them;
    t.text = s.text;
    t.isFinal = s.is_final;
    t.startMs = s.start;
    t.endMs = s.end;
    (void)writer->upsert_turn(t);
  }
  return store;
}

// Unwraps both layers of the result: the expected (an error) and the optional (nothing to show).
// Either one missing fails the test but still returns an empty snapshot, so check the size before
// indexing into it. Tests that expect an error or no snapshot must call build_transcript_context()
// directly.
TranscriptSnapshot build(const std::shared_ptr<TranscriptStore>& store, std::string_view query) {
  auto built = build_transcript_context(*store, query);
  EXPECT_TRUE(built);
  if (!built || !*built) {
    ADD_FAILURE() << "no snapshot";
    return {};
  }
  return std::move(**built);
}

// Keeps the list's order, so comparing the result checks the sorting as well as which turns were
// chosen.
std::vector<std::string> ids(const std::vector<TranscriptContext>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.turnId);
  return out;
}

// The limits the chat command checks every snapshot against.
void expect_acceptable(const TranscriptSnapshot& snapshot) {
  // The limits of 40 items and 8000 characters cover both lists together, not each one.
  const std::size_t items = snapshot.recent.size() + snapshot.earlier.size();
  EXPECT_GE(items, 1u);
  EXPECT_LE(items, 40u);
  EXPECT_LE(snapshot_chars(snapshot), 8000u);
  // One set serves both lists, so a turn that shows up in recent and again in earlier fails here.
  std::set<std::string> seen;
  for (const auto* list : {&snapshot.recent, &snapshot.earlier}) {
    for (const auto& item : *list) {
      EXPECT_TRUE(seen.insert(item.turnId).second) << item.turnId;
      EXPECT_FALSE(text::is_blank(item.text)) << item.turnId;
      EXPECT_LE(item.startMs, item.endMs) << item.turnId;
      // Ends must stay below 2^31 ms, which is about 24.8 days.
      EXPECT_LT(item.endMs, std::uint64_t{1} << 31U);
    }
  }
}

// Turns every 10 s from 0 to 600 s; the recent window holds the last two minutes.
std::vector<Spoken> long_meeting() {
  std::vector<Spoken> turns;
  for (std::uint32_t i = 0; i <= 60; ++i) {
    std::string text = "filler talk " + std::to_string(i);
    // The two "budget" turns lie at 200 s and 400 s, well before the recent window, and far enough
    // apart that their neighbours don't overlap.
    if (i == 20) text = "the budget for the launch";
    if (i == 40) text = "what about the Q4 budget";
    turns.push_back({"them-1-" + std::to_string(i), i * 10'000ULL, i * 10'000ULL + 8'000, text});
  }
  return turns;
}

TEST(ChatContext, MatchesBringTheirNeighboursAndRecentTurnsFollow) {
  const auto store = store_of(long_meeting());
  const auto snapshot = build(store, "budget");
  EXPECT_EQ(ids(snapshot.earlier), (std::vector<std::string>{"them-1-19", "them-1-20", "them-1-21", "them-1-39",
                                                             "them-1-40", "them-1-41"}));
  // Turn 48 starts and ends exactly 120 s before turn 60 does (480 and 488 s against 600 and 608
  // s), so the window's edge counts as inside. Turns 48 to 60 make 13.
  ASSERT_EQ(snapshot.recent.size(), 13u);  // ends from 480 s to 608 s
  EXPECT_EQ(snapshot.recent.front().turnId, "them-1-48");
  EXPECT_EQ(snapshot.recent.back().turnId, "them-1-60");
  EXPECT_FALSE(snapshot.truncated);
  EXPECT_EQ(snapshot.earlier[1].speaker, "Them");
  expect_acceptable(snapshot);

  // Without query terms only the recent window is given.
  for (const char* query : {"", "what is the", "?!"}) {
    SCOPED_TRACE(query);
    const auto plain = build(store, query);
    // Turns 20 and 40 contain "the", and turn 40 also "what", so excerpts would appear here if
    // such common words counted as query terms.
    EXPECT_TRUE(plain.earlier.empty());
    EXPECT_EQ(plain.recent.size(), 13u);
  }
}

TEST(ChatContext, ShortTranscriptsAreAllRecentAndTheNewestTurnIsNeverAnExcerpt) {
  const auto store = store_of({{"them-1-1", 0, 5'000, "budget intro"},
                               {"you-1-2", 6'000, 20'000, "sure"},
                               {"them-1-3", 30'000, 100'000, "budget details follow"}});
  const auto snapshot = build(store, "budget");
  // All three turns end within 100 s, yet the match in them-1-1 still goes to earlier and takes
  // its neighbour you-1-2 along. them-1-3 matches too, but as the newest turn it stays in recent.
  EXPECT_EQ(ids(snapshot.earlier), (std::vector<std::string>{"them-1-1", "you-1-2"}));
  EXPECT_EQ(ids(snapshot.recent), (std::vector<std::string>{"them-1-3"}));
  EXPECT_EQ(snapshot.earlier[1].speaker, "You");
}

TEST(ChatContext, NumbersInAQueryTermWeighTwice) {
  // Five old matches of equal weight but for the numeric one; only four get an excerpt window.
  // On equal scores the later turn wins, so the earliest (the one with a number) is in only
  // because its term counts double.
  std::vector<Spoken> turns;
  const std::vector<std::string> words = {"q4", "alpha", "bravo", "charlie", "delta"};
  std::uint64_t at = 0;
  // Word i sits in turn i * 3 with two unmatched turns behind it. The neighbourhoods (2 to 4 for
  // alpha, 5 to 7 for bravo) therefore never share a turn, and each match needs a window of its
  // own.
  for (std::size_t i = 0; i < words.size(); ++i) {
    turns.push_back({"them-1-" + std::to_string(i * 3), at, at + 1'000, words[i] + " topic"});
    turns.push_back({"them-1-" + std::to_string(i * 3 + 1), at + 2'000, at + 3'000, "pause one"});
    turns.push_back({"them-1-" + std::to_string(i * 3 + 2), at + 4'000, at + 5'000, "pause two"});
    at += 6'000;
  }
  // The topics all end by 29 s; this turn at 900 s moves the recent window far past them, so they
  // can only come in as excerpts.
  turns.push_back({"you-1-99", 900'000, 901'000, "later"});
  const auto store = store_of(turns);
  const auto with_number = build(store, "q4 alpha bravo charlie delta");
  EXPECT_EQ(with_number.earlier.front().turnId, "them-1-0");
  // With the digit gone from the query, turn 0 loses its lead and the four windows go to alpha,
  // bravo, charlie and delta.
  const auto without = build(store, "q alpha bravo charlie delta");
  EXPECT_NE(without.earlier.front().turnId, "them-1-0");
  EXPECT_EQ(without.earlier.front().turnId, "them-1-2");  // the neighbour of alpha's turn
}

TEST(ChatContext, BudgetsKeepTheSnapshotSmall) {
  {
    SCOPED_TRACE("a long recent turn keeps its end");
    // 10 + 8990 + 7 = 9007 units, 1007 over the budget. The cut has to come off the front for "
    // ending" to survive.
    const std::string text = "beginning " + std::string(8'990, 'x') + " ending";
    const auto snapshot = build(store_of({{"them-1-1", 0, 1'000, text}}), "");
    ASSERT_EQ(snapshot.recent.size(), 1u);
    EXPECT_EQ(text::utf16_units(snapshot.recent[0].text), 8'000u);
    EXPECT_TRUE(snapshot.recent[0].text.ends_with(" ending"));
    EXPECT_TRUE(snapshot.truncated);
  }
  {
    SCOPED_TRACE("at most forty items");
    std::vector<Spoken> turns;
    // All 45 turns fall within 4.5 s and hold 90 characters in total, so neither the time window
    // nor the character budget interferes. Only the item limit applies, and it drops the five
    // oldest, 0 to 4.
    for (std::uint32_t i = 0; i < 45; ++i) turns.push_back({"you-1-" + std::to_string(i), i * 100ULL, i * 100ULL + 50, "ok"});
    const auto snapshot = build(store_of(turns), "");
    ASSERT_EQ(snapshot.recent.size(), 40u);
    EXPECT_EQ(snapshot.recent.front().turnId, "you-1-5");
    EXPECT_TRUE(snapshot.truncated);
    expect_acceptable(snapshot);
  }
  {
    SCOPED_TRACE("long matches are cut to excerpts");
    std::vector<Spoken> turns = long_meeting();
    for (auto& t : turns) {
      if (t.text.find("budget") != std::string::npos) t.text += " " + std::string(3'000, 'y');
    }
    const auto snapshot = build(store_of(turns), "budget launch");
    // The limit is per item: turns 20 and 40 each hold over 3000 units before the cut.
    for (const auto& item : snapshot.earlier) EXPECT_LE(text::utf16_units(item.text), 1'200u);
    EXPECT_TRUE(snapshot.truncated);
    expect_acceptable(snapshot);
  }
}

TEST(ChatContext, PartialTurnsAreRecentOnly) {
  const auto store = store_of({{"them-1-1", 0, 1'000, "budget talk"},
                               {"them-1-2", 2'000, 3'000, "budget again", false},
                               {"you-1-3", 4'000, 9'000, "fine"}});
  const auto snapshot = build(store, "budget");
  // them-1-2 both matches the query and is the neighbour of a match, but being partial it is not
  // taken as an excerpt.
  EXPECT_EQ(ids(snapshot.earlier), (std::vector<std::string>{"them-1-1"}));
  EXPECT_EQ(ids(snapshot.recent), (std::vector<std::string>{"them-1-2", "you-1-3"}));
  EXPECT_FALSE(snapshot.recent[0].isFinal);
}

TEST(ChatContext, ItemsAreOrderedByStartThenTurnId) {
  const auto store = store_of({{"you-1-2", 5'000, 6'000, "b"}, {"them-1-9", 5'000, 5'500, "a"},
                               {"them-1-1", 1'000, 9'000, "c"}});
  // them-1-1 was stored last and ends last, yet comes first because only the start counts. The tie
  // at 5000 ms is settled by comparing ids as text, "them-1-9" before "you-1-2".
  EXPECT_EQ(ids(build(store, "").recent), (std::vector<std::string>{"them-1-1", "them-1-9", "you-1-2"}));
  // A transcript with only blank text is a success without a snapshot, not an error.
  EXPECT_EQ(build_transcript_context(*store_of({{"you-1-1", 0, 1, " "}}), "x"),
            (tl::expected<std::optional<TranscriptSnapshot>, std::string>(std::nullopt)));
}

TEST(ChatContext, ExcerptsAreThePieceWithTheMostQueryTerms) {
  const std::string a(1'190, 'a');
  const std::string b(1'192, 'b');
  const std::string c(598, 'c');
  // Pieces of 1200, 1200 and 600 units.
  const std::string text = a + " budget q4" + b + " q4 plan" + c + " z";
  ASSERT_EQ(text::utf16_units(text), 3'000u);
  const std::string first = (a + " budget q4").substr(0, 1'200);
  // The first piece holds both terms and the second only "q4". In the full text that first "q4"
  // runs straight into the b's; it stands as a word only because the piece ends right after it.
  EXPECT_EQ(cut_excerpt(text, 1'200, count_terms("budget q4")), first);
  EXPECT_EQ(cut_excerpt(text, 1'200, count_terms("q4")), text.substr(1'200, 1'200));  // tie: the later piece
  // With no match every piece ties at zero, so the last one wins: the 600 units from 2400 on.
  EXPECT_EQ(cut_excerpt(text, 1'200, count_terms("nothing")), text.substr(2'400));
  EXPECT_EQ(cut_excerpt("  short  ", 1'200, {}), "short");
  // Characters above U+FFFF count two units and are never split.
  const std::string emoji = "\U0001F600\U0001F600\U0001F600";
  // Three characters make 6 units, split into pieces of 4 and 2. Without terms they tie, and the
  // later piece is the single last character.
  EXPECT_EQ(cut_excerpt(emoji, 4, {}), "\U0001F600");
}

TEST(ChatContext, SnapshotJson) {
  TranscriptSnapshot snapshot;
  snapshot.recent.push_back({"you-1-1", "You", 1, 2, "hi", true});
  EXPECT_EQ(snapshot_json(snapshot).dump(),
            R"({"version":1,"recent":[{"turnId":"you-1-1","speaker":"You","startMs":1,"endMs":2,"text":"hi",)"
            R"("isFinal":true}],"earlier":[],"truncated":false})");
  TranscriptTurn them;
  them.voice = 2;
  EXPECT_EQ(speaker_label(them), "Them 2");
  // When both are set, the person's number takes precedence over the voice's.
  them.person = 7;
  EXPECT_EQ(speaker_label(them), "Them 7");
}

// Turns the engine built from recorded input whose timing lost different instants: every item
// of the context still starts before it ends.
TEST(ChatContext, EngineTurnsGiveValidItems) {
  EngineFixture engine;
  auto shaped = [](asr::RecognitionUpdate update, std::uint64_t offset, int shape, Speaker channel, std::uint32_t conn) {
    auto timing = timing_for(update, offset);
    // The first send (500 ms) and the capture offset (60,000 ms in the calls below) lie almost a
    // minute apart. If a turn's start were placed by one and its end by the other, they could come
    // out reversed.
    timing.first_frame_sent = at_ms(500);
    if (shape == 1) timing.end->captured_at.reset();
    if (shape == 2) timing.start.reset();
    // Computed before the return statement because the update is moved from there.
    const Instant received = at_ms(offset + update.end_ms + 400);
    return recognition(asr::Final{std::move(update)}, channel, conn, timing, received);
  };
  // The shapes rotate, so three turns each have full timing, no capture instant at the end, or no
  // start.
  for (std::uint32_t i = 0; i < 9; ++i) {
    auto update = segment(i, {{"budget", 1'000 * i, 1'000 * i + 400}, {"line" + std::to_string(i), 1'000 * i + 400,
                                                                          1'000 * i + 900}});
    (void)engine.feed_one(shaped(std::move(update), 60'000, static_cast<int>(i % 3), Speaker::Them, 1));
  }
  const auto snapshot = build(engine.store, "budget line4");
  expect_acceptable(snapshot);
  EXPECT_EQ(snapshot.recent.size() + snapshot.earlier.size(), 9u);
}

// The listening session as the command sees it.
struct FakeSession final : ChatContextSource {
  bool overlay = true;
  // Mutable because transcript_store() is const but has to end the session.
  mutable std::optional<std::uint64_t> running = 7;
  std::uint64_t generation = 7;
  // Three states: no value stands for an unusable lock, a null pointer for an empty slot, and
  // otherwise it holds the store.
  std::optional<std::shared_ptr<TranscriptStore>> slot;
  bool stop_during_build = false;
  std::vector<std::pair<std::uint64_t, ContextMetric>> metrics;

  bool is_overlay_mode() const override { return overlay; }
  std::optional<std::uint64_t> running_session_generation() const override { return running; }
  std::uint64_t current_generation() const override { return generation; }
  std::optional<std::shared_ptr<TranscriptStore>> transcript_store() const override {
    if (stop_during_build) running.reset();  // the session stops once the store is handed out
    return slot;
  }
  void record_context_metric(std::uint64_t gen, const ContextMetric& metric) override {
    metrics.emplace_back(gen, metric);
  }
};

TEST(ChatContextCommand, RepliesErrorsNullOrTheSnapshot) {
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  using Reply = tl::expected<std::optional<TranscriptSnapshot>, std::string>;
  auto ask = [&rt](const std::shared_ptr<FakeSession>& session, std::string query) {
    auto reply = test_support::run_task(rt, get_chat_transcript_context(rt, session, std::move(query)));
    // A task that gives no result becomes an error text of its own, so it can't pass for one of
    // the expected replies.
    return reply ? std::move(*reply) : Reply(tl::unexpected(std::string("no reply")));
  };
  const auto store = store_of(long_meeting());
  auto unusable = store_of({{"you-1-1", 0, 1, "x"}});
  try {
    auto writer = unusable->write();
    // Throwing while the writer is alive is what makes the store unusable; letting go of it
    // normally, as store_of() does, leaves the store readable.
    throw std::runtime_error("fail");
  } catch (const std::runtime_error&) {
  }

  struct Case {
    const char* name;
    std::function<void(FakeSession&)> setup;
    std::string query;
    std::optional<std::string> error;
    bool snapshot;
    bool metric;
  };
  std::string longest;
  // 2500 characters of two UTF-16 units each make exactly 5000 units but 10,000 bytes, so a limit
  // counted in bytes or characters would fail these cases.
  for (int i = 0; i < 2'500; ++i) longest += "\U0001F600";
  const std::vector<Case> cases = {
      {"success", [](FakeSession&) {}, "budget", std::nullopt, true, true},
      {"a query of 5000 units", [](FakeSession&) {}, longest, std::nullopt, true, true},
      {"a query of 5001 units", [](FakeSession&) {}, longest + "a", "The transcript search is too long.", false, false},
      {"not in overlay mode", [](FakeSession& s) { s.overlay = false; }, "", "Listening is available in meeting overlay mode.",
       false, false},
      {"no session", [](FakeSession& s) { s.running.reset(); }, "", std::nullopt, false, false},
      {"slot lock unusable", [](FakeSession& s) { s.slot.reset(); }, "", "Transcript context is unavailable.", false, false},
      {"empty slot", [](FakeSession& s) { s.slot = nullptr; }, "", std::nullopt, false, false},
      {"store lock unusable", [&unusable](FakeSession& s) { s.slot = unusable; }, "",
       "Transcript context is unavailable.", false, false},
      {"no turn with text", [](FakeSession& s) { s.slot = store_of({}); }, "", std::nullopt, false, true},
      {"the session stops during the build", [](FakeSession& s) { s.stop_during_build = true; }, "", std::nullopt,
       false, false},
      {"another session started meanwhile", [](FakeSession& s) { s.generation = 8; }, "", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = std::make_shared<FakeSession>();
    // The working store goes in first so that a case's setup can replace it.
    session->slot = store;
    c.setup(*session);
    const Reply reply = ask(session, c.query);
    if (c.error) {
      EXPECT_EQ(reply, Reply(tl::unexpected(*c.error)));
    } else {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->has_value(), c.snapshot);
    }
    // A metric is also expected when no turn has text, but not when the session ended or changed
    // during the build. The assert guards the indexing below.
    ASSERT_EQ(session->metrics.size(), c.metric ? 1u : 0u);
    if (c.metric) {
      EXPECT_EQ(session->metrics[0].first, 7u);
      const auto& m = session->metrics[0].second;
      if (reply && *reply) {
        EXPECT_EQ(m.excerpts, (*reply)->recent.size() + (*reply)->earlier.size());
        EXPECT_EQ(m.chars, snapshot_chars(**reply));
        EXPECT_EQ(m.truncated, (*reply)->truncated);
      } else {
        EXPECT_EQ(m.excerpts, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace olvarn::transcript
