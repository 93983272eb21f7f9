// Everything a speech-to-text session test needs around one session: the stand-in Olvarn server
// for tokens, a scripted provider, the recorders, the engine and stream-state queues, the control
// cell and the capture input, all on one loop in virtual time.
//
//   SessionHarness h(ProviderStandIn::Protocol::Soniox);
//   h.start();
//   ASSERT_TRUE(h.wait_connections(1));
//   h.feed(1000ms);                                   // audio whose samples tell their time
//   h.run_for(600ms);                                 // ticks of 50 ms with I/O between
//   h.control->set(SttControl::Stop);
//   ASSERT_TRUE(h.run_until_done());
//
// Thread safety: all on the test thread.
#pragma once

#include "asr/session.hpp"
#include "support/net_loop.hpp"
#include "support/olvarn_standin.hpp"
#include "support/providers.hpp"
#include "support/recorders.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace olvarn::asr::testing {

// The sample at running index i: its capture time in whole milliseconds (wrapping at 32768).
[[nodiscard]] std::int16_t timed_sample(std::uint64_t index);
// The capture millisecond a frame starts at, read from its first sample; nothing for silence.
[[nodiscard]] std::optional<std::uint64_t> frame_start_ms(const std::string& payload);

class SessionHarness {
 public:
  explicit SessionHarness(ProviderStandIn::Protocol protocol, Speaker channel = Speaker::Them);
  ~SessionHarness();

  LogCapture logs;
  NetLoop loop;
  OlvarnStandIn olvarn;
  ProviderStandIn provider;
  std::shared_ptr<LoopbackServerLink> link;
  std::shared_ptr<std::atomic<bool>> issued = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SttTokenSource> tokens;
  std::shared_ptr<RecordingMetrics> metrics = std::make_shared<RecordingMetrics>();
  std::shared_ptr<RecordingStatus> status = std::make_shared<RecordingStatus>();
  SttEventSender engine;
  StreamStateSender stream_state;
  std::optional<runtime::Watch<SttControl>> control;
  std::optional<audio::CaptureSender> capture;
  Speaker channel;
  std::vector<std::string> key_terms{"Olvarn"};
  std::optional<std::uint64_t> lease;         // the lease the token replies grant
  std::uint64_t expires_in = 60;
  // Answers token requests; default: a token for the provider's protocol with `lease`.
  std::function<HttpAnswer(const SeenRequest&)> token_answer;
  SttSessionBuilder builder;
  bool done = false;
  asio::cancellation_signal abort;     // emit terminal to abort the running session
  Instant audio_start;                 // capture instant of sample 0
  std::uint64_t samples_fed = 0;

  // Builds the factory and the builder (once) and spawns a session.
  void start();
  // Feeds `d` of audio in 20 ms chunks, continuing the running sample index and capture times.
  void feed(std::chrono::milliseconds d, std::uint32_t dropped_before = 0);
  void feed_issue(audio::CaptureIssueKind kind);
  void feed_opened();
  // Streams `d` of audio as capture would: 100 ms fed, then 100 ms of virtual time run, in turn.
  void stream_for(std::chrono::milliseconds d);
  // Moves virtual time on in 50 ms ticks (or `step`), with I/O settled after each.
  void run_for(runtime::Clock::duration d, runtime::Clock::duration step = std::chrono::milliseconds(50));
  // Runs ticks until the session task has ended (false when it does not within `limit`).
  bool run_until_done(runtime::Clock::duration limit = std::chrono::seconds(30));
  // Runs ticks until `condition` holds (false when it does not within `limit` of virtual time).
  bool run_until(const std::function<bool()>& condition, runtime::Clock::duration limit = std::chrono::seconds(30),
                 runtime::Clock::duration step = std::chrono::milliseconds(50));
  bool wait_connections(std::size_t n);

  [[nodiscard]] std::vector<SttEvent> engine_events();  // takes what has arrived
  [[nodiscard]] std::vector<std::string> token_purposes() const;
  [[nodiscard]] std::vector<std::uint64_t> frame_starts(const WsPeer& peer) const;  // audio frames' capture ms
  [[nodiscard]] std::size_t silence_frames(const WsPeer& peer) const;

 private:
  SttSessionFactory factory_;
};

}  // namespace olvarn::asr::testing
