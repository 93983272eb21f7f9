// How the session meets refusals, closes, token failures, limits and stops while connecting.
#include "support/session_harness.hpp"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace olvarn::asr::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Protocol = ProviderStandIn::Protocol;

// The session must show this exact text for three different causes: a second 401 on the AssemblyAI
// upgrade, close code 1008 after Begin, and Soniox's "unauthenticated" reply. The tests compare it
// for equality, so a change of wording in the session has to be repeated here.
const std::string kCredentials =
    "Speech-to-text rejected Olvarn's credentials. Check the server's speech-to-text key and restart it.";

// One way for a first connection to fail, with the metrics it must produce. A row triggers through
// refuse, close, empty_close or error_reply and leaves the others at their defaults; refuse 0
// means the upgrade is accepted and the failure comes afterwards.
struct Failure {
  const char* name;
  Protocol protocol;
  unsigned refuse = 0;                          // refuse the first upgrade with this status
  std::optional<std::uint16_t> close;           // or close the first connection with this code...
  bool empty_close = false;                     // ... or with a close frame without code
  std::string error_reply;                      // or send this Soniox error reply
  // Held as JSON because a close frame without a code has to be reported as null, while the other
  // rows expect a number.
  nlohmann::json code;                          // expected "stt.provider_error"
  const char* error_type;
  const char* kind;
  const char* reconnect_kind;                   // expected "stt.reconnect"
  std::uint64_t delay_ms;
};

TEST(SttSessionFailures, RefusalsAndClosesAreClassifiedAndRetriedWithTheirPacing) {
  const Failure cases[] = {
      {"assemblyai 429", Protocol::AssemblyAi, 429, {}, false, "", 429, "too_many_sessions", "rate_limited",
       "rate_limited", 5000},
      {"soniox 429", Protocol::Soniox, 429, {}, false, "", 429, "handshake", "rate_limited", "rate_limited", 5000},
      {"soniox 403", Protocol::Soniox, 403, {}, false, "", 403, "handshake", "retryable", "normal", 500},
      {"assemblyai 500", Protocol::AssemblyAi, 500, {}, false, "", 500, "handshake", "retryable", "normal", 500},
      {"assemblyai 3008", Protocol::AssemblyAi, 0, 3008, false, "", 3008, "session_expired", "retryable", "immediate",
       0},
      {"assemblyai 3009", Protocol::AssemblyAi, 0, 3009, false, "", 3009, "too_many_sessions", "rate_limited",
       "rate_limited", 5000},
      {"assemblyai 1011", Protocol::AssemblyAi, 0, 1011, false, "", 1011, "server_error", "retryable", "normal", 500},
      {"assemblyai 3007", Protocol::AssemblyAi, 0, 3007, false, "", 3007, "audio_rate", "retryable", "normal", 500},
      {"assemblyai no code", Protocol::AssemblyAi, 0, {}, true, "", nullptr, "connection_lost", "retryable", "normal",
       500},
      {"soniox 1000", Protocol::Soniox, 0, 1000, false, "", 1000, "closed", "retryable", "normal", 500},
      {"soniox limit", Protocol::Soniox, 0, {}, false, R"({"error_type":"limit_exceeded","error_code":429})", 429,
       "limit_exceeded", "rate_limited", "rate_limited", 5000},
      {"soniox expired", Protocol::Soniox, 0, {}, false, R"({"error_type":"max_duration_reached","error_code":408})",
       408, "max_duration_reached", "retryable", "immediate", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h(c.protocol);
    if (c.refuse != 0) {
      // The server keeps the lambda beyond this block, so the flag lives in a shared_ptr that the
      // lambda owns a share of. It makes the refusal a one-off: the second upgrade gets the
      // default answer, so the reconnect isn't refused again.
      auto refused = std::make_shared<bool>(false);
      h.provider.server.set_answer([refused, status = c.refuse](const UpgradeRequest&) {
        if (*refused) return UpgradeAnswer{};
        *refused = true;
        return UpgradeAnswer{status, "no"};
      });
    }
    h.start();
    ASSERT_TRUE(h.loop.until([&] { return h.provider.server.requests() >= 1; }));
    if (c.refuse == 0) {
      ASSERT_TRUE(h.wait_connections(1));
      h.run_for(100ms);
      if (!c.error_reply.empty()) h.provider.last().send_text(c.error_reply);
      // In the "no code" row c.close is empty, and passing the empty optional on is what sends a
      // close frame without a code. That is why empty_close has to be tested separately from
      // close.
      if (c.close || c.empty_close) h.provider.last().send_close(c.close);
    }
    // The error is read right after this wait, with no wait of its own, so the session has to have
    // recorded stt.provider_error by the time stt.reconnect appears. Exactly one error is allowed
    // per failure: reporting both the close and the lost connection behind it would break the size
    // check.
    ASSERT_TRUE(h.loop.until([&] { return !h.metrics->named("stt.reconnect").empty(); }));
    const auto error = h.metrics->named("stt.provider_error");
    ASSERT_EQ(error.size(), 1u);
    EXPECT_EQ(error[0]["code"], c.code);
    EXPECT_EQ(error[0]["error_type"], c.error_type);
    EXPECT_EQ(error[0]["kind"], c.kind);
    EXPECT_EQ(error[0]["provider"], c.protocol == Protocol::Soniox ? "soniox" : "assemblyai");
    const auto reconnect = h.metrics->named("stt.reconnect");
    EXPECT_EQ(reconnect[0]["kind"], c.reconnect_kind);
    EXPECT_EQ(reconnect[0]["delay_ms"], c.delay_ms);
    EXPECT_EQ(reconnect[0]["attempt"], 1);
    // The next attempt waits out the delay, no less.
    if (c.delay_ms > 0) {
      // Stops 50 ms short of the delay, and the 100 ms below then carry the clock past it, so the
      // retry is pinned from both sides. Rows with delay 0 skip this, since their second request
      // may already have been made.
      h.run_for(std::chrono::milliseconds(c.delay_ms - 50));
      EXPECT_EQ(h.provider.server.requests(), 1u);
    }
    h.run_for(100ms);
    ASSERT_TRUE(h.loop.until([&] { return h.provider.server.requests() == 2; }));
    // The retry asks for a new token, with its own purpose, instead of using the first one again.
    EXPECT_EQ(h.token_purposes().back(), "reconnect");
  }
}

// A 401 on the upgrade gets one second chance. The first is classed as retryable and the next as
// fatal, although the two answers are identical, so the class depends on what the session has
// already seen and not on the status alone.
TEST(SttSessionFailures, AssemblyAiUnauthorizedIsRetriedOnceThenTheChannelFails) {
  SessionHarness h(Protocol::AssemblyAi);
  h.provider.server.set_answer([](const UpgradeRequest&) { return UpgradeAnswer{401, "bad key"}; });
  h.start();
  ASSERT_TRUE(h.loop.until([&] { return h.provider.server.requests() == 1; }));
  // Long enough to pass the 500 ms that a first normal retry waits.
  h.run_for(600ms);
  ASSERT_TRUE(h.loop.until([&] { return h.status->phase(Speaker::Them) == ChannelPhase::Failed; }));
  EXPECT_EQ(h.provider.server.requests(), 2u);
  EXPECT_EQ(h.status->message(Speaker::Them), kCredentials);
  const auto errors = h.metrics->named("stt.provider_error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0]["kind"], "retryable");
  EXPECT_EQ(errors[1]["kind"], "fatal");
  const auto failed = h.metrics->named("stt.error");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["message"], kCredentials);
  // It stays failed, without further attempts, until the channel is switched off.
  h.run_for(60s, 1s);
  EXPECT_EQ(h.provider.server.requests(), 2u);
  // Failing ends the attempts but not the session: it stays alive, holding the Failed phase and
  // its message, until the control cell tells it to stop. Code that waits for the session to
  // finish must therefore send a stop even after a failure.
  EXPECT_FALSE(h.done);
  h.control->set(SttControl::Stop);
  ASSERT_TRUE(h.run_until_done(1s));
  EXPECT_EQ(h.status->phase(Speaker::Them), ChannelPhase::Stopped);
  const std::string log = h.logs.text();
  EXPECT_THAT(log, HasSubstr("STT them: assemblyai connect failed (retryable, 401)"));
  EXPECT_THAT(log, HasSubstr("STT them: assemblyai connect failed (fatal, 401)"));
  EXPECT_THAT(log, HasSubstr("[ERROR][vyr_lib::asr::session] STT them: stopped until the channel is switched on again"));
}

// The counterpart of the 401 retry above: once a provider has accepted the connection, these
// errors are final the first time. The table also ties each cause to its own advice for the user,
// so credentials, balance and settings must not fall into one general message.
TEST(SttSessionFailures, UnauthorizedAfterBeginAndFatalProviderErrorsFailAtOnce) {
  struct Case {
    const char* name;
    Protocol protocol;
    std::function<void(WsPeer&)> act;
    std::string message;
  };
  const Case cases[] = {
      {"assemblyai 1008 after Begin", Protocol::AssemblyAi, [](WsPeer& p) { p.send_close(1008); }, kCredentials},
      {"soniox unauthenticated", Protocol::Soniox,
       [](WsPeer& p) { p.send_text(R"({"error_type":"unauthenticated","error_code":401})"); }, kCredentials},
      {"soniox balance", Protocol::Soniox,
       [](WsPeer& p) { p.send_text(R"({"error_type":"organization_balance_exhausted","error_code":402})"); },
       "The speech-to-text account can't start a session. Check its balance and limits, then turn this channel off "
       "and on again."},
      {"soniox invalid request", Protocol::Soniox,
       [](WsPeer& p) { p.send_text(R"({"error_type":"invalid_request","error_code":400})"); },
       "Speech-to-text refused Olvarn's session settings. Check STT_MODEL on the server, then turn this channel off "
       "and on again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h(c.protocol);
    h.start();
    ASSERT_TRUE(h.wait_connections(1));
    h.run_for(100ms);
    c.act(h.provider.last());
    ASSERT_TRUE(h.loop.until([&] { return h.status->phase(Speaker::Them) == ChannelPhase::Failed; }));
    EXPECT_EQ(h.status->message(Speaker::Them), c.message);
    // With no reconnect recorded, the failure went straight to Failed without passing through a
    // back-off.
    EXPECT_TRUE(h.metrics->named("stt.reconnect").empty());
    const auto events = h.engine_events();
    ASSERT_FALSE(events.empty());
    // The engine has to learn that the connection is over, and why, as the last event. std::get
    // throws if that event is of another type, so the order is checked along with the reason.
    EXPECT_EQ(std::get<SttConnectionEnded>(events.back().item).end, ConnectionEnd::Failed);
    h.control->set(SttControl::QuickStop);
    ASSERT_TRUE(h.run_until_done(1s));
  }
}

// The server's Retry-After on a refused token lengthens the reconnect wait up to the class's cap;
// it never shortens the session's own schedule.
TEST(SttSessionFailures, RefusedTokenWaitsWhatTheServerAsksWithinTheCap) {
  // The expected wait is the larger of the session's own schedule and the server's wish, after
  // that wish is cut to the cap. For 429 the schedule gives 5 s and the cap is 30 s: asking 20
  // gives 20 s, asking 90 gives 30 s, asking 2 leaves 5 s. For 503 the cap is 10 s, so 60 becomes
  // 10 s. A Retry-After written as a date has no effect on the 5 s.
  struct Case {
    const char* name;
    unsigned status;
    const char* retry_after;
    std::int64_t delay_ms;
  } const cases[] = {
      {"busy, asks 20 s", 429, "20", 20'000},
      {"busy, asks past the 30 s cap", 429, "90", 30'000},
      {"busy, asks less than the schedule", 429, "2", 5'000},
      {"busy, a date", 429, "Wed, 21 Oct 2026 07:28:00 GMT", 5'000},
      {"unavailable, asks 8 s", 503, "8", 8'000},
      {"unavailable, asks past the 10 s cap", 503, "60", 10'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h(Protocol::Soniox);
    // Declared after the harness and so destroyed before it; the callback's own copy of the
    // pointer keeps the counter valid for as long as the harness holds the callback.
    auto calls = std::make_shared<int>(0);
    h.token_answer = [calls, &c](const SeenRequest&) {
      if (++*calls > 1) return HttpAnswer{200, token_reply("soniox")};
      HttpAnswer refused{c.status, ""};
      refused.headers = {{"Retry-After", c.retry_after}};
      return refused;
    };
    h.start();
    ASSERT_TRUE(h.loop.until([&] { return !h.metrics->named("stt.reconnect").empty(); }));
    EXPECT_EQ(h.metrics->named("stt.reconnect")[0]["delay_ms"], c.delay_ms);
    // Brackets the wait as in the refusal test, here by 100 ms on both sides: for a 20 s delay
    // nothing is asked at 19.9 s, and the connection may follow after 20.1 s.
    h.run_for(std::chrono::milliseconds(c.delay_ms - 100));
    EXPECT_EQ(*calls, 1);  // not asked again before the wait ends
    h.run_for(200ms);
    ASSERT_TRUE(h.wait_connections(1));
    h.control->set(SttControl::QuickStop);
    ASSERT_TRUE(h.run_until_done(1s));
  }
}

// Three refusals by the token endpoint, with three different outcomes: 429 is retried after a
// back-off, 401 fails the channel, and 402 with a spending reason is a limit, which is neither
// retried nor counted as an error.
TEST(SttSessionFailures, TokenFailuresBackOffFailOrPauseForTheLimit) {
  {
    SCOPED_TRACE("busy");
    SessionHarness h(Protocol::Soniox);
    auto calls = std::make_shared<int>(0);
    h.token_answer = [calls](const SeenRequest&) {
      return ++*calls == 1 ? HttpAnswer{429, ""} : HttpAnswer{200, token_reply("soniox")};
    };
    h.start();
    ASSERT_TRUE(h.loop.until([&] { return !h.metrics->named("stt.reconnect").empty(); }));
    const auto error = h.metrics->named("stt.provider_error");
    ASSERT_EQ(error.size(), 1u);
    // Comparing the dumped text covers the whole record, so an added, missing or reordered field
    // fails here as well as a wrong value.
    EXPECT_EQ(error[0].dump(),
              R"({"channel":"them","provider":"assemblyai","code":null,"error_type":"token","kind":"rate_limited"})");
    EXPECT_EQ(h.metrics->named("stt.reconnect")[0]["delay_ms"], 5000);
    h.run_for(5s);
    ASSERT_TRUE(h.wait_connections(1));
    EXPECT_THAT(h.logs.text(), HasSubstr("STT them: token request failed (rate_limited)"));
  }
  {
    SCOPED_TRACE("signed out");
    SessionHarness h(Protocol::Soniox);
    h.token_answer = [](const SeenRequest&) { return HttpAnswer{401, ""}; };
    h.start();
    ASSERT_TRUE(h.loop.until([&] { return h.status->phase(Speaker::Them) == ChannelPhase::Failed; }));
    // A 401 from the token endpoint concerns the user's sign-in, not the provider's key, so it
    // gets a different message from a 401 on the upgrade, and it isn't given a second try.
    EXPECT_EQ(h.status->message(Speaker::Them), "Your session expired. Sign in again.");
    // Without a token the session must not contact the provider at all.
    EXPECT_EQ(h.provider.server.requests(), 0u);
  }
  {
    SCOPED_TRACE("limit");
    SessionHarness h(Protocol::Soniox, Speaker::You);
    h.token_answer = [](const SeenRequest&) { return HttpAnswer{402, R"({"reason":"spending-cap-reached"})"}; };
    h.start();
    // The limit travels on its own queue, apart from the status phases and the engine events.
    // Waiting for a size of one also makes it valid to dereference the popped value below.
    ASSERT_TRUE(h.loop.until([&] { return h.stream_state.size() == 1; }));
    const auto update = h.stream_state.try_pop();
    EXPECT_EQ(*update, (StreamStateUpdate{Speaker::You, TranscriptionLimit::SpendingCapReached}));
    const auto limit = h.metrics->named("stt.limit");
    ASSERT_EQ(limit.size(), 1u);
    EXPECT_EQ(limit[0].dump(), R"({"channel":"you","limit":"spending-cap-reached","phase":"connect"})");
    h.run_for(120s, 1s);
    EXPECT_EQ(h.olvarn.count("/api/stt/token"), 1u);  // no further attempt
    EXPECT_TRUE(h.metrics->named("stt.provider_error").empty());
    EXPECT_FALSE(h.done);
    h.control->set(SttControl::Stop);
    ASSERT_TRUE(h.run_until_done(1s));
    EXPECT_THAT(h.logs.text(),
                HasSubstr("STT you: the server refused more transcription time (spending-cap-reached, connect)"));
  }
}

// A plain Stop tries to deliver audio that is still waiting, even if no connection exists yet, but
// for a limited time. The blocks cover running out of that time, having nothing worth sending,
// losing the control cell, and connecting soon enough.
TEST(SttSessionFailures, AStopWhileConnectingDrainsWithinItsBound) {
  {
    SCOPED_TRACE("gives up after 5 s");
    SessionHarness h(Protocol::AssemblyAi);
    h.provider.server.set_answer([](const UpgradeRequest&) { return UpgradeAnswer{0, ""}; });  // never answers
    h.start();
    ASSERT_TRUE(h.loop.until([&] { return h.provider.server.requests() == 1; }));
    h.feed(1000ms);
    h.control->set(SttControl::Stop);
    // The bound counts from the stop: 4.9 s later the session is still trying, and at 5.05 s it
    // has given up and reports Stopped, not Failed.
    h.run_for(4900ms);
    EXPECT_FALSE(h.done);
    h.run_for(150ms);
    EXPECT_TRUE(h.done);
    EXPECT_EQ(h.status->phase(Speaker::Them), ChannelPhase::Stopped);
    EXPECT_THAT(h.logs.text(), HasSubstr("STT them: gave up connecting to send the last audio"));
  }
  // These end without the 5 s wait, for two reasons. 20 ms of audio is less than one 50 ms frame,
  // so even a Stop has no whole frame to deliver; a quick stop and an idle give up the connect
  // although 1000 ms are waiting.
  for (const auto& [name, control, feed] : {std::tuple{"stop, less than a frame", SttControl::Stop, 20},
                                            std::tuple{"quick stop", SttControl::QuickStop, 1000},
                                            std::tuple{"idle", SttControl::Idle, 1000}}) {
    SCOPED_TRACE(name);
    SessionHarness h(Protocol::AssemblyAi);
    h.provider.server.set_answer([](const UpgradeRequest&) { return UpgradeAnswer{0, ""}; });
    h.start();
    ASSERT_TRUE(h.loop.until([&] { return h.provider.server.requests() == 1; }));
    h.feed(std::chrono::milliseconds(feed));
    h.control->set(control);
    // Settling, with no run_for, is the point of the check: the session has to finish without the
    // test moving time forward.
    h.loop.settle();
    EXPECT_TRUE(h.done);
  }
  {
    SCOPED_TRACE("the control cell is gone");
    SessionHarness h(Protocol::AssemblyAi);
    h.provider.server.set_answer([](const UpgradeRequest&) { return UpgradeAnswer{0, ""}; });
    h.start();
    ASSERT_TRUE(h.loop.until([&] { return h.provider.server.requests() == 1; }));
    h.feed(1000ms);
    // Drops the harness's reference without setting any command. The session must take the loss of
    // the cell as a reason to end at once, without draining, or it would be left with nobody able
    // to stop it.
    h.control.reset();
    h.loop.settle();
    EXPECT_TRUE(h.done);
  }
  {
    SCOPED_TRACE("the connect finishes in time and the audio goes out");
    SessionHarness h(Protocol::Soniox);
    // The token takes 2 s, so the stop arrives while the request is still pending, but the connect
    // can finish within the 5 s bound.
    h.token_answer = [](const SeenRequest&) { return HttpAnswer{200, token_reply("soniox"), 2s}; };
    h.start();
    ASSERT_TRUE(h.loop.until([&] { return h.olvarn.requests().size() == 1; }));
    h.feed(1000ms);
    h.control->set(SttControl::Stop);
    ASSERT_TRUE(h.run_until_done(10s));
    const auto flush = h.metrics->named("stt.flush");
    ASSERT_EQ(flush.size(), 1u);
    // Nothing is lost by stopping early: the 1000 ms fed before the connection existed go out as
    // 20 frames of 50 ms, and all of them count as flushed.
    EXPECT_EQ(flush[0]["flushed_ms"], 1000);
    EXPECT_EQ(h.frame_starts(h.provider.last()).size(), 20u);
  }
}

TEST(SttSessionFailures, ABackOffDuringAStopConnectsOnceMoreForTheLastAudio) {
  SessionHarness h(Protocol::AssemblyAi);
  h.provider.server.set_answer([](const UpgradeRequest&) { return UpgradeAnswer{500, ""}; });
  h.start();
  ASSERT_TRUE(h.loop.until([&] { return h.metrics->named("stt.reconnect").size() == 1; }));
  // Two whole frames, so the stop has something to deliver. With less than a frame the session
  // would end without the second connect.
  h.feed(100ms);
  h.control->set(SttControl::Stop);
  // The back-off answers at once with a drain connect, which fails too; the second back-off stops.
  ASSERT_TRUE(h.loop.until([&] { return h.provider.server.requests() == 2; }));
  ASSERT_TRUE(h.run_until_done(1s));
  EXPECT_EQ(h.provider.server.requests(), 2u);
  // The failed drain connect is recorded as a reconnect too, though no third request follows it.
  // The metric therefore counts back-offs entered, not connections tried.
  EXPECT_EQ(h.metrics->named("stt.reconnect").size(), 2u);
}

// The 30 s run from the first issue: at 29 s the connection is still open, and by 30.5 s it has
// been flushed as idle and the channel is Waiting. If the second issue, at 20 s, restarted the
// count, the close would not come before 50 s.
TEST(SttSessionFailures, ACaptureIssueOfThirtySecondsClosesTheConnectionUntilCaptureReturns) {
  SessionHarness h(Protocol::Soniox);
  h.start();
  ASSERT_TRUE(h.wait_connections(1));
  // The second argument is the number of packets the capture lost, which comes back as both
  // "packets" and "total" in the drops metric.
  h.feed(200ms, 3);
  h.feed_issue(audio::CaptureIssueKind::Disconnected);
  EXPECT_EQ(h.status->issue(Speaker::Them)->kind, audio::CaptureIssueKind::Disconnected);
  const auto drops = h.metrics->named("audio.capture_drops");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].dump(), R"({"channel":"them","packets":3,"total":3})");
  h.run_for(20s, 1s);
  h.feed_issue(audio::CaptureIssueKind::Disconnected);  // a second issue keeps the first one's start
  h.run_for(9s, 1s);
  EXPECT_TRUE(h.metrics->named("stt.flush").empty());
  h.run_for(1500ms);
  ASSERT_TRUE(h.loop.until([&] { return h.status->phase(Speaker::Them) == ChannelPhase::Waiting; }));
  const auto flush = h.metrics->named("stt.flush");
  ASSERT_EQ(flush.size(), 1u);
  EXPECT_EQ(flush[0]["reason"], "idle");
  h.run_for(30s, 1s);
  EXPECT_EQ(h.provider.upgraded(), 1u);  // no connection while capture is away
  // The return of capture clears the issue and by itself brings the session back, with no command
  // on the control cell. The new token is asked for as a "reconnect", even though the session
  // closed the old connection on purpose.
  h.feed_opened();
  EXPECT_FALSE(h.status->issue(Speaker::Them).has_value());
  h.run_for(500ms);
  ASSERT_TRUE(h.wait_connections(2));
  EXPECT_EQ(h.token_purposes(), (std::vector<std::string>{"start", "reconnect"}));
  EXPECT_THAT(h.logs.text(), HasSubstr("STT them: capture unavailable, closed the session until it returns"));
}

// While no connection exists, audio waits in a buffer of 10 s that discards its oldest part. Of 11
// s fed, the first second is lost, which is 16000 samples, so the first frame sent starts at
// capture millisecond 1000. The loss has to show in the metric and in the status alike.
TEST(SttSessionFailures, ElevenSecondsOfAudioWhileConnectingKeepTheNewestTen) {
  SessionHarness h(Protocol::Soniox);
  h.token_answer = [](const SeenRequest&) { return HttpAnswer{200, token_reply("soniox"), 1s}; };
  h.start();
  ASSERT_TRUE(h.loop.until([&] { return h.olvarn.requests().size() == 1; }));
  h.feed(11000ms);
  h.run_for(1000ms);
  ASSERT_TRUE(h.wait_connections(1));
  h.run_for(100ms);
  const auto drops = h.metrics->named("audio.drops");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].dump(), R"({"channel":"them","dropped_samples":16000,"total":16000})");
  EXPECT_EQ(h.status->drops(Speaker::Them), 16000u);
  ASSERT_TRUE(h.loop.until([&] { return h.provider.last().binary_count() >= 1; }));
  EXPECT_EQ(h.frame_starts(h.provider.last()).front(), 1000u);
}

// The number tells the engine which connection an event belongs to, so a second session from the
// same builder must not begin at 1 again. The events are read once, after both sessions have
// ended, to see the two numbers side by side.
TEST(SttSessionFailures, ConnectionNumbersContinueAcrossSessionsOfOneBuilder) {
  SessionHarness h(Protocol::Soniox);
  h.start();
  ASSERT_TRUE(h.wait_connections(1));
  h.control->set(SttControl::QuickStop);
  ASSERT_TRUE(h.run_until_done(5s));
  h.start();
  ASSERT_TRUE(h.wait_connections(2));
  h.control->set(SttControl::QuickStop);
  ASSERT_TRUE(h.run_until_done(5s));
  std::vector<std::uint32_t> numbers;
  for (const auto& event : h.engine_events()) {
    if (const auto* ended = std::get_if<SttConnectionEnded>(&event.item)) numbers.push_back(ended->connection);
  }
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 2}));
}

// Three refused upgrades bring the count to 3 before a connection succeeds. If it lasts 12 s, the
// next drop counts as attempt 1 and waits 500 ms. If it lasts 9 s, the drop is attempt 4 and the
// doubling goes on: 500, 1000, 2000, 4000 ms. The stable time thus lies between the two.
TEST(SttSessionFailures, AStableConnectionStartsTheAttemptsOverAndAShortOneDoesNot) {
  for (const auto& [lasted, attempt, delay_ms] : {std::tuple{12s, 1, 500}, std::tuple{9s, 4, 4000}}) {
    SCOPED_TRACE(lasted.count());
    SessionHarness h(Protocol::AssemblyAi);
    auto upgrades = std::make_shared<int>(0);
    h.provider.server.set_answer([upgrades](const UpgradeRequest&) {
      return ++*upgrades <= 3 ? UpgradeAnswer{500, ""} : UpgradeAnswer{};
    });
    h.start();
    ASSERT_TRUE(h.run_until([&] { return h.provider.upgraded() == 1; }, 10s));  // after 0.5 + 1 + 2 s
    EXPECT_EQ(h.metrics->named("stt.reconnect").back()["attempt"], 3);
    h.run_for(lasted, 500ms);
    h.provider.last().drop();
    ASSERT_TRUE(h.loop.until([&] { return h.metrics->named("stt.reconnect").size() == 4; }));
    const auto last = h.metrics->named("stt.reconnect").back();
    EXPECT_EQ(last["attempt"], attempt);
    EXPECT_EQ(last["delay_ms"], delay_ms);
  }
}

TEST(SttSessionFailures, AProviderThatEndsEverySessionAtOnceIsNotReconnectedInAStorm) {
  // Each new connection is ended as "expired" 100 ms after it opens. Only the first of these
  // reconnects at once; the rest back off as any short connection does.
  struct Case {
    const char* name;
    Protocol protocol;
    std::optional<std::uint16_t> close;
    std::string error_reply;
  };
  const Case cases[] = {
      {"assemblyai 3008", Protocol::AssemblyAi, 3008, ""},
      {"soniox max_duration_reached", Protocol::Soniox, {},
       R"({"error_type":"max_duration_reached","error_code":408})"},
      {"soniox temp_api_key_session_expired", Protocol::Soniox, {},
       R"({"error_type":"temp_api_key_session_expired","error_code":401})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h(c.protocol);
    h.start();
    const Instant begin = h.loop.clock.now();
    std::size_t ended = 0;
    // Two limits, because a session that reconnected without waiting would use up just 100 ms per
    // round; the count of 50 then ends the loop before the 6 s do.
    while (h.loop.clock.now() - begin < 6s && ended < 50) {
      // A wait that begins before the 6 s are over may end after them. The fourth connection ends
      // at about 3.4 s and the next back-off is 4 s, so the fifth opens near 7.4 s and is still
      // counted in the limit of five below.
      if (!h.run_until([&] { return h.provider.upgraded() > ended; }, 6s)) break;
      h.run_for(100ms);
      if (!c.error_reply.empty()) h.provider.last().send_text(c.error_reply);
      if (c.close) h.provider.last().send_close(c.close);
      ++ended;
    }
    const auto reconnects = h.metrics->named("stt.reconnect");
    ASSERT_GE(reconnects.size(), 3u);
    EXPECT_EQ(reconnects[0]["kind"], "immediate");
    EXPECT_EQ(reconnects[0]["delay_ms"], 0);
    for (std::size_t i = 1; i < reconnects.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(reconnects[i]["kind"], "normal");
      // The immediate reconnect uses up attempt 1 although it waits 0 ms. That is why the second
      // one already waits 1000 ms and not 500.
      EXPECT_EQ(reconnects[i]["attempt"], i + 1);
    }
    EXPECT_EQ(reconnects[1]["delay_ms"], 1000);
    EXPECT_EQ(reconnects[2]["delay_ms"], 2000);
    // 0 + 1 + 2 s of waiting and 100 ms per connection: five connections at most in 6 s.
    EXPECT_LE(h.provider.upgraded(), 5u);
    // One token request per connection: the back-off has to hold back the calls to the token
    // endpoint as well as those to the provider.
    EXPECT_EQ(h.token_purposes().size(), h.provider.upgraded());
  }
}

TEST(SttSessionFailures, ACloseRightAfterAMessageKeepsItsCodeAndTheMessageWhileAudioFlows) {
  // With audio going out, the session's next send fails as soon as the close frame is read; the
  // message before it and the close code must still count.
  struct Case {
    const char* name;
    bool final_first;
    std::uint16_t code;
    const char* kind;
    int delay_ms;
  };
  const Case cases[] = {
      {"final, then too many sessions", true, 3009, "rate_limited", 5000},
      {"final, then expired", true, 3008, "immediate", 0},
      {"speech started, then too many sessions", false, 3009, "rate_limited", 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h(Protocol::AssemblyAi);
    h.start();
    ASSERT_TRUE(h.wait_connections(1));
    // Two seconds of audio, fed in step with the clock, so the connection is in the middle of a
    // steady stream when the message and the close arrive.
    for (int i = 0; i < 20; ++i) {
      h.feed(100ms);
      h.loop.clock.advance(100ms);
    }
    h.loop.settle();
    if (c.final_first) {
      h.provider.last().send_text(assemblyai_turn(0, true, {{"all", 0, 1900}}, "All.", true));
    } else {
      h.provider.last().send_text(R"({"type":"SpeechStarted","timestamp":100})");
    }
    h.provider.last().send_close(c.code);
    // The audio continues from 2000 to 3000 ms after the close was sent, so the session has frames
    // to send on a connection that the provider is ending.
    for (int i = 0; i < 10; ++i) {
      h.feed(100ms);
      h.loop.clock.advance(100ms);
    }
    h.loop.settle();
    const auto reconnect = h.metrics->named("stt.reconnect");
    ASSERT_EQ(reconnect.size(), 1u);
    EXPECT_EQ(reconnect[0]["kind"], c.kind);
    EXPECT_EQ(reconnect[0]["delay_ms"], c.delay_ms);
    // The text stops right after the number, so whatever the log adds behind the code is left
    // open.
    EXPECT_THAT(h.logs.text(), HasSubstr("provider closed the session (" + std::to_string(c.code)));
    // The next connection gets every frame after the last final, the one whose send failed too.
    h.run_for(10s, 100ms);
    ASSERT_EQ(h.provider.upgraded(), 2u);
    const auto starts = h.frame_starts(h.provider.peer(1));
    std::vector<std::uint64_t> expected;
    // The final ends at 1900 ms, so the resend starts with the frame at 1900 and runs to the one
    // at 2950, 22 frames without a gap or a repeat. In the row without a final, the complete list
    // isn't compared, and just the last frame is checked.
    for (std::uint64_t ms = c.final_first ? 1900 : 0; ms < 3000; ms += 50) expected.push_back(ms);
    if (c.final_first) {
      EXPECT_EQ(starts, expected);
    }
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts.back(), 2950u);
  }
}

// Whether an expiry may reconnect at once depends on the connections before it. The first does,
// and so does the second, since its 12 s reset the count to attempt 1. The third connection lasts
// 100 ms, so its expiry is attempt 2 and waits 1000 ms.
TEST(SttSessionFailures, AnExpiredSessionAfterAStableOneReconnectsAtOnceAgain) {
  SessionHarness h(Protocol::AssemblyAi);
  h.start();
  ASSERT_TRUE(h.wait_connections(1));
  h.run_for(100ms);
  h.provider.last().send_close(3008);
  ASSERT_TRUE(h.run_until([&] { return h.provider.upgraded() == 2; }, 1s));
  // The second connection lasts beyond the stable time, so its expiry is again an immediate one.
  h.run_for(12s, 500ms);
  h.provider.last().send_close(3008);
  ASSERT_TRUE(h.run_until([&] { return h.provider.upgraded() == 3; }, 1s));
  h.run_for(100ms);
  h.provider.last().send_close(3008);
  ASSERT_TRUE(h.loop.until([&] { return h.metrics->named("stt.reconnect").size() == 3; }));
  const auto reconnects = h.metrics->named("stt.reconnect");
  // The kinds have to be checked as well as the arrival: a normal first retry of 500 ms would also
  // fit within the 1 s allowed for the second connection.
  EXPECT_EQ(reconnects[0]["kind"], "immediate");
  EXPECT_EQ(reconnects[1]["kind"], "immediate");
  EXPECT_EQ(reconnects[1]["attempt"], 1);
  EXPECT_EQ(reconnects[2]["kind"], "normal");
  EXPECT_EQ(reconnects[2]["attempt"], 2);
  EXPECT_EQ(reconnects[2]["delay_ms"], 1000);
}

// An abort differs from every stop above: it drops the connection without a flush, an
// end-of-stream message or a closing handshake. Nobody is told either, so whoever aborts must not
// wait for a ConnectionEnded event or a Stopped phase.
TEST(SttSessionFailures, AnAbortedSessionClosesItsConnectionAtOnceAndSendsNothingMore) {
  SessionHarness h(Protocol::AssemblyAi);
  h.start();
  ASSERT_TRUE(h.wait_connections(1));
  h.feed(500ms);
  h.run_for(200ms);
  // Taken before the abort and compared afterwards, so a late audio frame or a closing message
  // would show as a difference.
  const std::size_t frames = h.provider.last().frames.size();
  h.abort.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(h.loop.until([&] { return h.done && h.provider.last().ended; }));
  EXPECT_FALSE(h.provider.last().client_closed);  // no closing handshake
  EXPECT_EQ(h.provider.last().frames.size(), frames);
  EXPECT_TRUE(h.metrics->named("stt.flush").empty());
  for (const auto& event : h.engine_events()) EXPECT_NE(event.kind(), SttEventKind::ConnectionEnded);
  EXPECT_EQ(h.status->phase(Speaker::Them), ChannelPhase::Streaming);  // no further report either
  // The cancellation has to end inside the session and must not reach the loop as a failure.
  EXPECT_TRUE(h.loop.failures.empty());
}

}  // namespace
}  // namespace olvarn::asr::testing
