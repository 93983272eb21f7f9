// Close classification, the reconnect back-off and the rotation deadlines.
#include "asr/close.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace olvarn::asr {
namespace {

using namespace std::chrono_literals;

// A reader as it stands at the start of a connection attempt. The reset selects the AssemblyAI
// alternative of the variant; without it std::get could throw.
ProviderReaderState assemblyai(bool began = false) {
  ProviderReaderState state;
  reset_reader_state(state, SttProvider::AssemblyAi, "m");
  std::get<AssemblyAiReader>(state).began = began;
  return state;
}

// No code at all means the connection dropped without a close frame. Codes with no meaning of
// their own, such as 1000 and 4321, give "closed" and stay retryable. 3008 is the one row that
// asks for an immediate reconnect, and 3009 the one that counts as rate limited.
TEST(CloseFrames, AssemblyAiCodes) {
  struct Case {
    std::optional<std::uint16_t> code;
    const char* reason;
    SttFailureClass failure_class;
    bool immediate;
  };
  const Case cases[] = {
      {std::nullopt, "connection_lost", SttFailureClass::Retryable, false},
      {1011, "server_error", SttFailureClass::Retryable, false},
      {3005, "server_error", SttFailureClass::Retryable, false},
      {3006, "invalid_message", SttFailureClass::Retryable, false},
      {3007, "audio_rate", SttFailureClass::Retryable, false},
      {3008, "session_expired", SttFailureClass::Retryable, true},
      {3009, "too_many_sessions", SttFailureClass::RateLimited, false},
      {1000, "closed", SttFailureClass::Retryable, false},
      {4321, "closed", SttFailureClass::Retryable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // A new reader per row, because classifying can change the state it is given, as the count of
    // refusals below shows.
    auto reader = assemblyai();
    const auto info = classify_close_frame(SttProvider::AssemblyAi, c.code, reader);
    EXPECT_EQ(info.code, c.code);
    EXPECT_EQ(info.reason, c.reason);
    EXPECT_EQ(info.failure_class, c.failure_class);
    EXPECT_EQ(info.immediate, c.immediate);
  }
}

// 1008 has no special meaning for this provider: it is an ordinary retryable close, while for
// AssemblyAI it counts as a refused authorisation.
TEST(CloseFrames, SonioxClosesAreRetryable) {
  ProviderReaderState reader;
  reset_reader_state(reader, SttProvider::Soniox, "m");
  auto info = classify_close_frame(SttProvider::Soniox, 1008, reader);
  EXPECT_EQ(info.reason, "closed");
  EXPECT_EQ(info.code, std::optional<std::uint16_t>(1008));
  EXPECT_EQ(info.failure_class, SttFailureClass::Retryable);
  info = classify_close_frame(SttProvider::Soniox, std::nullopt, reader);
  EXPECT_EQ(info.reason, "connection_lost");
}

// The reader carries the count of refusals from one attempt to the next, so the order of the calls
// matters: first refusal retryable, second fatal, then a Begin and the same again with refused
// upgrades.
TEST(CloseFrames, UnauthorizedIsRetriedOnceBeforeBeginAndFatalAfterIt) {
  auto reader = assemblyai();
  EXPECT_EQ(classify_close_frame(SttProvider::AssemblyAi, 1008, reader).failure_class, SttFailureClass::Retryable);
  reset_reader_state(reader, SttProvider::AssemblyAi, "m");  // a new attempt keeps the count
  EXPECT_EQ(classify_close_frame(SttProvider::AssemblyAi, 1008, reader).failure_class, SttFailureClass::Fatal);
  // A Begin clears the count: the next refusal before a Begin is retried again.
  (void)read_provider_message(reader, R"({"type":"Begin"})");
  // Fatal although the count was just cleared: once a connection has begun, this close gets no
  // retry.
  EXPECT_EQ(classify_close_frame(SttProvider::AssemblyAi, 1008, reader).failure_class, SttFailureClass::Fatal);
  reset_reader_state(reader, SttProvider::AssemblyAi, "m");
  // The reset starts a new attempt that has not begun, so the 401 takes the one retry the Begin
  // gave back. The 403 after it, with no Begin in between, must be fatal.
  EXPECT_EQ(classify_refused_upgrade(SttProvider::AssemblyAi, 401, reader).failure_class, SttFailureClass::Retryable);
  reset_reader_state(reader, SttProvider::AssemblyAi, "m");
  EXPECT_EQ(classify_refused_upgrade(SttProvider::AssemblyAi, 403, reader).failure_class, SttFailureClass::Fatal);
}

// 429 is rate limited for both providers, but the reason differs: AssemblyAI gives
// "too_many_sessions" and Soniox "handshake". The AssemblyAI 401 is retryable here because each
// row starts with a fresh reader and so a first refusal.
TEST(RefusedUpgrades, ByProviderAndStatus) {
  struct Case {
    SttProvider provider;
    std::uint16_t status;
    const char* reason;
    SttFailureClass failure_class;
  };
  const Case cases[] = {
      {SttProvider::Soniox, 429, "handshake", SttFailureClass::RateLimited},
      {SttProvider::Soniox, 401, "handshake", SttFailureClass::Retryable},
      {SttProvider::AssemblyAi, 429, "too_many_sessions", SttFailureClass::RateLimited},
      {SttProvider::AssemblyAi, 401, "unauthorized", SttFailureClass::Retryable},
      {SttProvider::AssemblyAi, 500, "handshake", SttFailureClass::Retryable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ProviderReaderState reader;
    reset_reader_state(reader, c.provider, "m");
    const auto info = classify_refused_upgrade(c.provider, c.status, reader);
    EXPECT_EQ(info.reason, c.reason);
    EXPECT_EQ(info.failure_class, c.failure_class);
    // The HTTP status is reported in the same field that holds the WebSocket close code elsewhere.
    EXPECT_EQ(info.code, std::optional<std::uint16_t>(c.status));
  }
}

TEST(Backoff, DoublesUpToTheCapAndJitterComesAfterIt) {
  SttSessionConfig config;
  config.reconnect_jitter = false;
  // 500 ms doubled per attempt and capped at 10 s: attempt 5 gives 8 s, and attempt 6 would give
  // 16 s, so the cap applies.
  const std::chrono::milliseconds normal[] = {500ms, 1000ms, 2000ms, 4000ms, 8000ms, 10000ms};
  // Rate limits start at 5 s and stop at 30 s; attempt 4 would be 40 s.
  const std::chrono::milliseconds limited[] = {5000ms, 10000ms, 20000ms, 30000ms, 30000ms, 30000ms};
  for (std::uint32_t attempt = 1; attempt <= 6; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(backoff_delay(SttFailureClass::Retryable, false, attempt, config, 0).delay, normal[attempt - 1]);
    EXPECT_EQ(backoff_delay(SttFailureClass::RateLimited, false, attempt, config, 0).delay, limited[attempt - 1]);
  }
  EXPECT_EQ(backoff_delay(SttFailureClass::Retryable, false, 40, config, 0).delay, 10s);
  // Attempt 0 is treated like attempt 1. The largest count must still give the cap, so the
  // doubling may not overflow or wrap.
  EXPECT_EQ(backoff_delay(SttFailureClass::Retryable, false, 0, config, 0).delay, 500ms);
  EXPECT_EQ(backoff_delay(SttFailureClass::Retryable, false, 0xFFFFFFFFu, config, 0).delay, 10s);
  // An immediate reconnect ignores the attempt number and has no delay.
  const auto immediate = backoff_delay(SttFailureClass::Retryable, true, 5, config, 255);
  EXPECT_EQ(immediate.delay, 0s);
  EXPECT_EQ(immediate.kind, ReconnectKind::Immediate);
  EXPECT_EQ(backoff_delay(SttFailureClass::RateLimited, false, 1, config, 0).kind, ReconnectKind::RateLimited);

  // The last argument is the random byte, passed in so that the result is fixed. 0 adds nothing
  // and 255 adds a fifth, on top of the cap: 10 s becomes 12 s and 30 s becomes 36 s.
  config.reconnect_jitter = true;
  EXPECT_EQ(backoff_delay(SttFailureClass::Retryable, false, 1, config, 0).delay, 500ms);
  EXPECT_EQ(backoff_delay(SttFailureClass::Retryable, false, 30, config, 255).delay, 12s);
  EXPECT_EQ(backoff_delay(SttFailureClass::RateLimited, false, 30, config, 255).delay, 36s);
  // 51 is a fifth of 255, so it adds a fifth of the 20 percent: 500 ms times 1.04 is 520 ms.
  const auto mid = backoff_delay(SttFailureClass::Retryable, false, 1, config, 51).delay;  // factor 1.04
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(mid), 520ms);
}

// The count restarts at 1 only if the connection had begun and lasted long enough: 12 s against a
// limit of 10 s does, 9 s does not, and 60 s without a Begin does not either. Otherwise 7 becomes
// 8.
TEST(Attempts, AStableBegunConnectionStartsOverAndImmediateClosesKeepTheCount) {
  EXPECT_EQ(attempts_after_disconnect(7, false, true, 12s, 10s), 1u);
  EXPECT_EQ(attempts_after_disconnect(7, false, true, 9s, 10s), 8u);
  EXPECT_EQ(attempts_after_disconnect(7, false, false, 60s, 10s), 8u);
  // An immediate close leaves the count at 7 even after a long, begun connection, but the result
  // is at least 1, as the next line shows for 0.
  EXPECT_EQ(attempts_after_disconnect(7, true, true, 60s, 10s), 7u);
  EXPECT_EQ(attempts_after_disconnect(0, true, false, 0s, 10s), 1u);
  // The count stays at its maximum instead of wrapping to 0, which would bring back the shortest
  // delay.
  EXPECT_EQ(next_attempt(0xFFFFFFFFu), 0xFFFFFFFFu);
}

// With a lease, the target is 90 s and the hard deadline 10 s before its end, and neither comes
// earlier than 20 s after the connect. Without one, the target is the fixed interval and the hard
// deadline follows 60 s later.
TEST(RotationDeadlines, LeasesAndTheFixedInterval) {
  const SttSessionConfig config;
  const Instant fetched = Instant{} + 1000s;
  // The 2 s gap separates the two clocks: the lease runs from the fetch, the minimum age from the
  // connect. For 18000 s the target is 17910 s after the fetch, so 17908 s after the connect.
  const Instant connected = fetched + 2s;
  struct Case {
    std::optional<std::uint64_t> lease_s;
    std::chrono::seconds target_after_connect;
    std::chrono::seconds hard_after_connect;
  };
  // In the 25 s row the hard deadline would be 15 s after the fetch, 13 s after the connect, so it
  // is raised to 20 s. With 35 s it is 23 s, above the minimum, and stays.
  const Case cases[] = {
      {60, 20s, 48s},               // target = connect + 20 s; hard = fetch + 50 s
      {18000, 17908s, 17988s},      // fetch + 17910 s, fetch + 17990 s
      {std::nullopt, 10200s, 10260s},
      // A lease of ten seconds or less would put the hard deadline before the connect; it waits the
      // minimum connection age instead, so connections do not rotate back to back.
      {10, 20s, 20s},
      {5, 20s, 20s},
      {25, 20s, 20s},
      {35, 20s, 23s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lease_s.value_or(0));
    std::optional<Instant> lease_end;
    if (c.lease_s) lease_end = fetched + std::chrono::seconds(*c.lease_s);
    const auto d = rotation_deadlines(connected, lease_end, config);
    EXPECT_EQ(d.target - connected, c.target_after_connect);
    EXPECT_EQ(d.hard - connected, c.hard_after_connect);
  }
  // The configured interval replaces the default of 10200 s where no lease is given.
  SttSessionConfig custom;
  custom.rotation_interval = 600s;
  EXPECT_EQ(rotation_deadlines(connected, std::nullopt, custom).target - connected, 600s);
}

}  // namespace
}  // namespace olvarn::asr
