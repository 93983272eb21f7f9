// Echo suppression: "you" words that repeat "them" words heard at about the same time.
#include "transcript/echo.hpp"

#include "transcript/support.hpp"

#include <gtest/gtest.h>

namespace olvarn::transcript {
namespace {

using namespace testing;

TEST(EchoWords, MatchNeedsTheTimeWindowsAndEqualOrSimilarText) {
  EchoFilter echo(EngineConfig{}, kStart);
  struct Case {
    const char* name;
    NormWord you;
    NormWord them;
    bool match;
  };
  const std::vector<Case> cases = {
      {"equal after normalising", {"hello", 1000, 1300}, {"hello", 800, 1200}, true},
      {"one letter apart, long words", {"recognise", 1000, 1300}, {"recognize", 1000, 1300}, true},
      {"short and unequal", {"cat", 1000, 1300}, {"cap", 1000, 1300}, false},
      {"two of six letters apart is below the similarity", {"hello", 1000, 1300}, {"yellow", 1000, 1300}, false},
      {"starts 600 ms before the them word", {"hello", 1400, 1700}, {"hello", 2000, 2300}, false},
      {"starts 500 ms before the them word", {"hello", 1500, 1700}, {"hello", 2000, 2300}, true},
      {"starts 1600 ms after the them word ended", {"hello", 3900, 4200}, {"hello", 2000, 2300}, false},
      {"starts 1500 ms after the them word ended", {"hello", 3800, 4200}, {"hello", 2000, 2300}, true},
      {"an empty them word", {"hello", 1000, 1300}, {"", 1000, 1300}, false},
      {"characters, not bytes", {"café", 1000, 1300}, {"cafe", 1000, 1300}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(echo.is_echo_of(c.you, std::vector<NormWord>{c.them}), c.match);
  }
  EXPECT_EQ(character_distance(U"recognise", U"recognize"), 1u);
  EXPECT_EQ(character_distance(U"", U"abc"), 3u);
  EXPECT_EQ(character_distance(U"kitten", U"sitting"), 3u);
}

TEST(EchoWords, NormalisingKeepsLowerCaseLettersAndDigitsOnTheSessionClock) {
  EchoFilter echo(EngineConfig{}, kStart);
  auto update = segment(1, {{"Hello,", 100, 400}, {"İstanbul's", 400, 900}, {"—", 900, 950}, {"Q3", 950, 1100}});
  auto words = echo.normalize_words(update, timing_for(update, 20000));
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0], (NormWord{"hello", 20100, 20400}));
  EXPECT_EQ(words[1].text, "i\u0307stanbuls");
  EXPECT_EQ(words[2].text, "");
  EXPECT_EQ(words[3], (NormWord{"q3", 20950, 21100}));
  // Without capture instants the connection's first send places the words.
  asr::RecognitionTiming sent_only;
  sent_only.first_frame_sent = at_ms(3000);
  EXPECT_EQ(echo.normalize_words(update, sent_only)[0].start, 3100u);
  EXPECT_EQ(echo.normalize_words(update, std::nullopt)[0].start, 100u);
}

// Builds "you" words w1..wn 400 ms apart and "them" words that repeat the ones at `matched`
// (1-based) at the same time.
struct Layout {
  asr::RecognitionUpdate you;
  asr::RecognitionUpdate them;
};
Layout layout(std::size_t n, const std::vector<std::size_t>& matched) {
  std::vector<W> you;
  std::vector<W> them;
  for (std::size_t i = 1; i <= n; ++i) {
    const std::uint64_t start = 1000 + (i - 1) * 400;
    const bool echoed = std::find(matched.begin(), matched.end(), i) != matched.end();
    you.push_back({"word" + std::to_string(i) + (echoed ? "" : "mine"), start, start + 300});
    if (echoed) them.push_back({"word" + std::to_string(i), start - 100, start + 200});
  }
  return {segment(1, you), segment(1, them)};
}

TEST(EchoFilter, RunsOfMatchedWordsAreRemoved) {
  struct Case {
    const char* name;
    std::size_t words;
    std::vector<std::size_t> matched;
    std::string kept;
    std::uint64_t removed;
  };
  const std::vector<Case> cases = {
      {"a bridged gap, then the whole turn", 5, {2, 3, 5}, "", 5},
      {"two matches in ten words", 10, {3, 4}, "word1mine word2mine word5mine word6mine word7mine word8mine word9mine word10mine", 2},
      {"a single matching word", 1, {1}, "", 1},
      {"one match is no run", 4, {2}, "word1mine word2 word3mine word4mine", 0},
      {"a gap of three is not bridged", 8, {1, 5}, "word1 word2mine word3mine word4mine word5 word6mine word7mine word8mine", 0},
      {"a leading gap is not bridged", 4, {2, 3}, "word1mine word4mine", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoFilter echo(EngineConfig{}, kStart);
    const auto [you, them] = layout(c.words, c.matched);
    echo.record_them_words({1, 1}, them, std::nullopt);
    const FilterResult result = echo.filter_echo_words(Speaker::You, you, std::nullopt);
    EXPECT_EQ(result.kept.text, c.kept);
    EXPECT_EQ(result.removed, c.removed);
    EXPECT_EQ(result.kept.words.size(), c.words - c.removed);
    if (c.removed > 0 && !result.kept.words.empty()) {
      EXPECT_EQ(result.kept_range, (KeptRange{result.kept.words.front().start_ms, result.kept.words.back().end_ms}));
    } else {
      EXPECT_FALSE(result.kept_range);
    }
    // The "them" side is never filtered.
    EXPECT_EQ(echo.filter_echo_words(Speaker::Them, you, std::nullopt).removed, 0u);
  }
}

TEST(EchoFilter, ThemWordsFarBehindTheNewestAreForgotten) {
  EchoFilter echo(EngineConfig{}, kStart);
  echo.record_them_words({1, 1}, segment(1, {{"hello", 1000, 1300}, {"there", 1300, 1600}}), std::nullopt);
  const auto you = segment(1, {{"hello", 1100, 1400}, {"there", 1400, 1700}});
  EXPECT_EQ(echo.filter_echo_words(Speaker::You, you, std::nullopt).removed, 2u);
  echo.record_them_words({1, 2}, segment(2, {{"later", 31000, 31601}}), std::nullopt);
  EXPECT_EQ(echo.them().segments.size(), 1u);  // 1600 < 31601 - 30000
  EXPECT_EQ(echo.filter_echo_words(Speaker::You, you, std::nullopt).removed, 0u);
}

TEST(EchoSuppression, AYouFinalIsWithdrawnWhenItsThemWordsArriveLater) {
  EngineFixture engine;
  EXPECT_EQ(engine.feed({final_segment(Speaker::You, 1, segment(4, {{"see", 1000, 1200}, {"you", 1200, 1400},
                                                                    {"tomorrow", 1400, 1900}}))}),
            (std::vector<std::string>{"update you-1-4 final 'see you tomorrow' 1000-1900",
                                      "closed you-1-4 provider partials=0 words=3", "speech you stop"}));
  EXPECT_EQ(engine.feed({final_segment(Speaker::Them, 1, segment(8, {{"See", 900, 1100}, {"you", 1100, 1300},
                                                                     {"tomorrow!", 1300, 1800}}))}),
            (std::vector<std::string>{"update them-1-8 final 'See you tomorrow!' 900-1800",
                                      "closed them-1-8 provider partials=0 words=3", "speech them stop",
                                      "withdraw you-1-4", "echo you-1-4 words=3 removed"}));
  const auto turns = engine.turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].turnId, "them-1-8");
}

TEST(EchoSuppression, EchoInAnOpenYouTurnIsFilteredAndReTested) {
  EngineFixture engine;
  (void)engine.feed_one(interim(Speaker::Them, 1, segment(1, {{"the", 1000, 1100}, {"quarterly", 1100, 1600},
                                                              {"numbers", 1600, 2000}})));
  // The "you" partial repeats the "them" words and adds its own.
  EXPECT_EQ(engine.feed({interim(Speaker::You, 1, segment(2, {{"the", 1050, 1150}, {"quarterly", 1150, 1650},
                                                              {"numbers", 1650, 2050}, {"look", 2600, 2800},
                                                              {"fine", 2800, 3000}}))}),
            (std::vector<std::string>{"latency you 300", "update you-1-2 partial 'look fine' 2600-3000"}));
  // "them" revises its words: the re-test gives "you" its words back.
  EXPECT_EQ(engine.feed({interim(Speaker::Them, 1, segment(1, {{"a", 1000, 1100}, {"quiet", 1100, 1600},
                                                               {"number", 1600, 2000}}), 0, 10)}),
            (std::vector<std::string>{"update them-1-1 partial 'a quiet number' 1000-2000",
                                      "update you-1-2 partial 'the quarterly numbers look fine' 1050-3000"}));
  // A "you" final whose words are all echo: the suppression, the withdrawal, the speech stop.
  (void)engine.feed_one(final_segment(Speaker::Them, 2, segment(1, {{"budget", 5000, 5400}, {"review", 5400, 5900}})));
  EXPECT_EQ(engine.feed({final_segment(Speaker::You, 1, segment(3, {{"budget", 5100, 5500}, {"review", 5500, 6000}}))}),
            (std::vector<std::string>{"update you-1-2 final 'the quarterly numbers look fine' 1050-3000",
                                      "closed you-1-2 superseded partials=1 words=5", "speech you stop",
                                      "echo you-1-3 words=2 removed", "speech you stop"}));
}

// A "you" turn removed as echo must stay removed when the "them" words it echoed fall out of the
// history: the "you" words outlast them by up to the tail margin, so with one cut-off for both
// histories the re-test used to find nothing to match and published the echo again.
TEST(EchoSuppression, RemovedEchoTurnsStayRemovedWhenTheHistoriesArePruned) {
  EngineFixture engine;
  (void)engine.feed_one(final_segment(Speaker::Them, 1, segment(1, {{"hello", 1000, 1300}, {"there", 1300, 1600},
                                                                    {"friend", 1600, 2000}})));
  EXPECT_EQ(engine.feed({final_segment(Speaker::You, 1, segment(1, {{"hello", 1400, 1700}, {"there", 1700, 2000},
                                                                    {"friend", 2000, 3400}}))}),
            (std::vector<std::string>{"echo you-1-1 words=3 removed", "speech you stop"}));
  // "them" talks on; the newest "them" word at 32100 ms puts the first segment (ending at 2000)
  // behind the 30 s history while the "you" turn (ending at 3400) is still within it.
  const auto lines = engine.feed({final_segment(Speaker::Them, 1, segment(2, {{"unrelated", 31000, 31500},
                                                                              {"remark", 31500, 32100}}))});
  EXPECT_EQ(lines, (std::vector<std::string>{"update them-1-2 final 'unrelated remark' 31000-32100",
                                             "closed them-1-2 provider partials=0 words=2", "speech them stop"}));
  EXPECT_EQ(engine.state.echo.them().segments.size(), 1u);
  for (const auto& turn : engine.turns()) EXPECT_NE(turn.turnId, "you-1-1");

  // Entries well inside the history are still re-tested.
  (void)engine.feed_one(final_segment(Speaker::You, 1, segment(2, {{"fresh", 40000, 40400}, {"words", 40400, 40900}})));
  EXPECT_EQ(engine.feed({final_segment(Speaker::Them, 1, segment(3, {{"fresh", 39900, 40300},
                                                                     {"words", 40300, 40800}}))}),
            (std::vector<std::string>{"update them-1-3 final 'fresh words' 39900-40800",
                                      "closed them-1-3 provider partials=0 words=2", "speech them stop",
                                      "withdraw you-1-2", "echo you-1-2 words=2 removed"}));
}

// A "you" turn longer than the "them" history: its last words are still re-tested when their
// echo arrives late, while the words removed at its start, whose "them" words are forgotten by
// then, stay removed.
TEST(EchoSuppression, ALongYouTurnIsReTestedUntilItsLastWordsFallBehind) {
  std::vector<W> you_words;
  std::string you_text;
  for (std::uint64_t i = 0; i < 40; ++i) you_words.push_back({"t" + std::to_string(i), i * 1000, i * 1000 + 900});
  const auto words_text = [&](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += (out.empty() ? "" : " ") + you_words[i].text;
    return out;
  };
  const auto them_part = [&](std::size_t from, std::size_t to) {
    return std::vector<W>(you_words.begin() + static_cast<std::ptrdiff_t>(from),
                          you_words.begin() + static_cast<std::ptrdiff_t>(to));
  };
  EngineFixture engine;
  (void)engine.feed_one(final_segment(Speaker::Them, 1, segment(1, them_part(0, 3))));
  EXPECT_EQ(engine.feed({final_segment(Speaker::You, 1, segment(1, you_words))}),
            (std::vector<std::string>{"echo you-1-1 words=3 kept",
                                      "update you-1-1 final '" + words_text(3, 40) + "' 3000-39900",
                                      "closed you-1-1 provider partials=0 words=37", "speech you stop"}));
  // The echo of the last words arrives; the first "them" segment (ending at 2900) falls behind
  // the 30 s history of the newest "them" word (39900).
  EXPECT_EQ(engine.feed({final_segment(Speaker::Them, 1, segment(2, them_part(37, 40)))}),
            (std::vector<std::string>{"update them-1-2 final '" + words_text(37, 40) + "' 37000-39900",
                                      "closed them-1-2 provider partials=0 words=3", "speech them stop",
                                      "update you-1-1 final '" + words_text(3, 37) + "' 3000-36900",
                                      "echo you-1-1 words=6 kept"}));
  EXPECT_EQ(engine.state.echo.them().segments.size(), 1u);
  ASSERT_EQ(engine.state.echo.you().size(), 1u);
  // Once its last word is out of reach of every "them" word still held, the entry is let go.
  (void)engine.feed_one(final_segment(Speaker::Them, 1, segment(3, {{"much", 71000, 71500}, {"later", 71500, 71500}})));
  EXPECT_TRUE(engine.state.echo.you().empty());
  const auto turns = engine.turns();
  ASSERT_EQ(turns.size(), 4u);
  EXPECT_EQ(turns[1].turnId, "you-1-1");
  EXPECT_EQ(turns[1].text, words_text(3, 37));
}

TEST(EchoSuppression, RememberedYouTurnsReportTheirRemovals) {
  EchoFilter echo(EngineConfig{}, kStart);
  const auto [you, them] = layout(10, {3, 4});
  echo.record_them_words({1, 1}, them, std::nullopt);
  const auto filtered = echo.filter_echo_words(Speaker::You, you, std::nullopt);
  const auto event = echo.remember_you_turn(4, you, std::nullopt, filtered);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (EchoSuppressed{"you-4-1", 2, false}));
  ASSERT_EQ(echo.you().size(), 1u);
  EXPECT_EQ(echo.you().front().published_text, filtered.kept.text);
  EXPECT_EQ(echo.you().front().last_end, 4900u);
  EXPECT_FALSE(echo.remember_you_turn(4, segment(2, {{"mine", 5000, 5200}}), std::nullopt,
                                      echo.filter_echo_words(Speaker::You, segment(2, {{"mine", 5000, 5200}}),
                                                             std::nullopt)));
  // Entries older than history_ms + 30 s behind the newest "you" end are dropped.
  const auto late = segment(3, {{"much", 64901, 65000}});
  (void)echo.remember_you_turn(4, late, std::nullopt, echo.filter_echo_words(Speaker::You, late, std::nullopt));
  EXPECT_EQ(echo.you().size(), 2u);
}

}  // namespace
}  // namespace olvarn::transcript
