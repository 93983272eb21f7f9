// Rotation before the lease ends: the next token in advance, the next socket while the current one
// streams, the switch in a pause of speech, limits during rotation, and short leases.
#include "support/session_harness.hpp"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace olvarn::asr::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Protocol = ProviderStandIn::Protocol;

TEST(SttRotation, WaitsForTheOpenTurnThenSwitchesToThePreopenedSocketWithoutLosingAudio) {
  SessionHarness h(Protocol::Soniox);
  h.lease = 60;
  h.start();
  ASSERT_TRUE(h.wait_connections(1));
  h.stream_for(19'000ms);
  // A turn opens just before the rotation target (20 s after the connect) and stays open.
  h.provider.peer(0).send_text(soniox_tokens({{" still", 18'900, 19'000, false}}));
  h.stream_for(2'000ms);
  // At the target the next token is fetched, but no socket is opened while the turn is open.
  EXPECT_EQ(h.token_purposes(), (std::vector<std::string>{"start", "rotate"}));
  EXPECT_EQ(h.provider.upgraded(), 1u);
  h.stream_for(8'000ms);
  EXPECT_EQ(h.provider.upgraded(), 1u);

  // The turn ends: the next socket opens, and the following tick switches over.
  h.provider.peer(0).send_text(soniox_segment({{" still", 18'900, 19'000}, {" here", 19'000, 29'000}}));
  h.stream_for(1'000ms);
  ASSERT_TRUE(h.wait_connections(2));
  h.stream_for(2'000ms);
  ASSERT_EQ(h.metrics->named("stt.rotate").size(), 1u);
  EXPECT_EQ(h.token_purposes(), (std::vector<std::string>{"start", "rotate"}));  // the held token was used
  const auto connect = h.metrics->named("stt.connect");
  ASSERT_EQ(connect.size(), 2u);
  EXPECT_EQ(connect[1]["purpose"], "rotate");
  EXPECT_EQ(connect[1]["prefetched"], true);
  EXPECT_EQ(connect[1]["preconnected"], true);
  EXPECT_TRUE(connect[1]["spare_idle_ms"].is_number());
  EXPECT_TRUE(connect[1]["switch_ms"].is_number());
  EXPECT_EQ(connect[1]["grant_s"], 60);

  // The old connection was finalized and ended; every millisecond of audio went to one of the two.
  const auto flush = h.metrics->named("stt.flush");
  ASSERT_EQ(flush.size(), 1u);
  EXPECT_EQ(flush[0]["reason"], "rotate");
  EXPECT_EQ(flush[0]["finalize_ok"], true);
  EXPECT_EQ(flush[0]["close_waited"], false);
  const auto first = h.frame_starts(h.provider.peer(0));
  const auto second = h.frame_starts(h.provider.peer(1));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  std::vector<std::uint64_t> all = first;
  all.insert(all.end(), second.begin(), second.end());
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i * 50) << "frame " << i;
  EXPECT_GE(all.size(), 600u);
  const std::string log = h.logs.text();
  EXPECT_THAT(log, HasSubstr("STT them: the next token is ready ("));
  EXPECT_THAT(log, HasSubstr("STT them: the next socket is open (handshake "));
  EXPECT_THAT(log, HasSubstr("STT them: rotated the session"));
  EXPECT_THAT(log, HasSubstr("STT them: connected to soniox (rotate, token "));
  EXPECT_THAT(log, HasSubstr(", switched in "));
}

TEST(SttRotation, ALimitDuringRotationStopsItAndIsReportedOnceAtTheHardDeadline) {
  SessionHarness h(Protocol::Soniox);
  h.lease = 60;
  auto calls = std::make_shared<int>(0);
  h.token_answer = [calls](const SeenRequest&) {
    if (++*calls == 1) return HttpAnswer{200, token_reply("soniox", 60)};
    return HttpAnswer{402, R"({"reason":"transcription-used-up"})"};
  };
  h.start();
  ASSERT_TRUE(h.wait_connections(1));
  h.run_for(21s, 500ms);
  const auto limit = h.metrics->named("stt.limit");
  ASSERT_EQ(limit.size(), 1u);
  EXPECT_EQ(limit[0]["phase"], "rotate");
  EXPECT_EQ(h.stream_state.size(), 0u);
  h.run_for(28s, 500ms);
  EXPECT_EQ(h.stream_state.size(), 0u);  // the hard deadline is 50 s after the token
  h.run_for(2s, 500ms);
  EXPECT_EQ(h.stream_state.size(), 1u);
  h.run_for(30s, 1s);
  EXPECT_EQ(h.stream_state.size(), 1u);  // once, however many ticks follow
  EXPECT_EQ(h.provider.upgraded(), 1u);  // and no rotation
  EXPECT_EQ(*calls, 2);                  // no further next-token fetch
  EXPECT_TRUE(h.metrics->named("stt.rotate").empty());
}

TEST(SttRotation, AFailedPreopenRotatesTheOrdinaryWayWithAFreshNextToken) {
  SessionHarness h(Protocol::AssemblyAi);
  h.lease = 60;
  auto upgrades = std::make_shared<int>(0);
  h.provider.server.set_answer([upgrades](const UpgradeRequest&) {
    return ++*upgrades == 2 ? UpgradeAnswer{503, ""} : UpgradeAnswer{};
  });
  h.start();
  ASSERT_TRUE(h.wait_connections(1));
  h.run_for(30s, 500ms);
  const auto failed = h.metrics->named("stt.preconnect_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["kind"], "handshake");
  ASSERT_EQ(h.metrics->named("stt.rotate").size(), 1u);
  EXPECT_EQ(h.provider.upgraded(), 2u);  // the first and the ordinary rotation's connection
  // start, the prefetched token (used up by the failed pre-open), and a fresh one for the switch.
  EXPECT_EQ(h.token_purposes(), (std::vector<std::string>{"start", "rotate", "rotate"}));
  EXPECT_EQ(h.metrics->named("stt.connect")[1]["preconnected"], false);
  EXPECT_EQ(h.metrics->named("stt.connect")[1]["prefetched"], true);
  EXPECT_THAT(h.logs.text(), HasSubstr("STT them: opening the next socket failed (handshake), rotating the ordinary way"));
}

TEST(SttRotation, AShortLeaseStillWaitsTheMinimumConnectionAgeBetweenRotations) {
  // With a lease of ten seconds or less, the lease end minus the 10 s margin lies at or before the
  // connect itself; rotating at that deadline would replace every connection at once.
  for (const std::uint64_t lease : {5u, 10u}) {
    SCOPED_TRACE(lease);
    SessionHarness h(Protocol::Soniox);
    h.lease = lease;
    h.start();
    ASSERT_TRUE(h.wait_connections(1));
    h.run_for(100s, 250ms);
    // Each connection's deadlines count from its own connect, so the connects are what to space.
    const auto connects = h.metrics->times("stt.connect");
    ASSERT_GE(connects.size(), 4u);
    EXPECT_LE(connects.size(), 6u);
    for (std::size_t i = 1; i < connects.size(); ++i) {
      EXPECT_GE(connects[i] - connects[i - 1], 20s) << "rotation " << i;
    }
    EXPECT_GE(h.metrics->named("stt.rotate").size() + 1, connects.size());
    // The rotation target and the hard deadline fall on one tick, which rotates the ordinary way
    // with a token of its own: no token is fetched ahead as well.
    for (const auto& connect : h.metrics->named("stt.connect")) EXPECT_EQ(connect["prefetched"], false);
    EXPECT_THAT(h.logs.text(), Not(HasSubstr("the next token is ready")));
  }
}

TEST(SttRotation, WithoutALeaseTheConnectionIsRenewedAfterTheFixedInterval) {
  SessionHarness h(Protocol::Soniox);
  h.start();
  ASSERT_TRUE(h.wait_connections(1));
  h.loop.advance(10'199s);
  EXPECT_EQ(h.provider.upgraded(), 1u);
  EXPECT_EQ(h.token_purposes().size(), 1u);
  // Keep-alives went out every 10 s on the quiet connection.
  EXPECT_GE(h.provider.peer(0).text_count(), 1000u);
  h.run_for(2s);
  ASSERT_TRUE(h.wait_connections(2));
  h.run_for(1s);
  EXPECT_EQ(h.metrics->named("stt.rotate").size(), 1u);
  EXPECT_EQ(h.token_purposes(), (std::vector<std::string>{"start", "rotate"}));
}

}  // namespace
}  // namespace olvarn::asr::testing
