#include "support/session_harness.hpp"

#include <nlohmann/json.hpp>

namespace olvarn::asr::testing {

// At 16 kHz there are 16 samples to a millisecond: index 320 gives 20, and index 524288 (32.768 s)
// is back at 0. Staying below 32768 keeps the value non-negative.
std::int16_t timed_sample(std::uint64_t index) { return static_cast<std::int16_t>((index / 16) % 32768); }

// Audio from millisecond 0 also begins with zero samples, so the whole payload is checked: 17
// samples from index 0 end in a 1 and count as audio, while 16 would pass for silence.
std::optional<std::uint64_t> frame_start_ms(const std::string& payload) {
  if (payload.size() < 4) return std::nullopt;
  bool zero = true;
  for (const char c : payload) {
    if (c != 0) {
      zero = false;
      break;
    }
  }
  if (zero) return std::nullopt;
  // Low byte first: 2C 01 gives 44 + 256 = 300. The unsigned casts stop a byte above 127 from
  // turning negative and spoiling the result.
  const auto lo = static_cast<std::uint8_t>(payload[0]);
  const auto hi = static_cast<std::uint8_t>(payload[1]);
  return static_cast<std::uint64_t>(lo | (hi << 8));
}

SessionHarness::SessionHarness(ProviderStandIn::Protocol protocol, Speaker ch)
    : olvarn(loop.executor(), loop.clock), provider(loop.executor(), protocol), channel(ch) {
  link = std::make_shared<LoopbackServerLink>(olvarn.origin());
  tokens = std::make_shared<SttTokenSource>(link, "2f1c4b7a-9d3e-4c55-8a1b-0e6f7d2c9b10", issued);
  // token_answer, lease and expires_in are read on each request, so a test can change them between
  // two tokens.
  olvarn.set_handler([this](const SeenRequest& request) {
    if (token_answer) return token_answer(request);
    const char* word = provider.protocol == ProviderStandIn::Protocol::Soniox ? "soniox" : "assemblyai";
    return HttpAnswer{200, token_reply(word, lease, expires_in)};
  });
  audio_start = loop.clock.now();
  // A raw pointer into this harness: a copy of metrics kept longer must not record after the
  // harness is gone.
  metrics->clock = &loop.clock;
}

SessionHarness::~SessionHarness() {
  // A session still running sees its cell go (a quick stop) and winds down within its bounds, so
  // nothing of it is left when the loop and its clock go away.
  control.reset();
  capture.reset();
  (void)run_until_done(std::chrono::seconds(5));
}

void SessionHarness::start() {
  // A builder set by the test beforehand is used as it is. Otherwise it is made on the first start
  // and reused later, so a restart goes through the same factory.
  if (!builder) {
    SttSessionSettings settings;
    settings.clock = &loop.clock;
    settings.assemblyai_url = provider.server.url("/v3/ws");
    settings.soniox_url = provider.server.url("/transcribe-websocket");
    // A constant byte in place of randomness makes runs repeatable.
    settings.random_byte = [] { return std::uint8_t{0}; };
    factory_ = make_stt_session(key_terms, metrics, tokens, settings);
    builder = factory_(channel, engine, stream_state);
  }
  control.emplace(SttControl::Run);
  auto queue = audio::make_capture_queue(1024);
  capture.emplace(std::move(queue.sender));
  // Cleared before the spawn, because the session may already end while the loop settles below.
  done = false;
  loop.spawn(builder(SttSessionInputs{control->reader(), std::move(queue.receiver),
                                      ChannelStatusHandle(status, status->generation, channel)}),
             &done, &abort);
  loop.settle();
}

void SessionHarness::feed(std::chrono::milliseconds d, std::uint32_t dropped_before) {
  // Only whole chunks are fed: 50 ms gives 2 chunks and leaves 10 ms out. Below 20 ms nothing is
  // sent, and dropped_before is lost with it.
  const std::uint64_t chunks = static_cast<std::uint64_t>(d.count()) / 20;
  for (std::uint64_t c = 0; c < chunks; ++c) {
    audio::AudioChunk chunk;
    chunk.samples.resize(320);
    for (std::size_t i = 0; i < 320; ++i) chunk.samples[i] = timed_sample(samples_fed + i);
    // Derived from the sample count, not from the clock: after 320 samples it is audio_start +
    // 20,000 us, however far virtual time has moved.
    chunk.captured_at = audio_start + std::chrono::microseconds(samples_fed * 1'000'000 / 16'000);
    chunk.dropped_before = c == 0 ? dropped_before : 0;
    samples_fed += 320;
    (void)capture->try_send(std::move(chunk));
  }
  loop.settle();
}

void SessionHarness::feed_issue(audio::CaptureIssueKind kind) {
  (void)capture->try_send(audio::CaptureIssue{kind, "The microphone was disconnected."});
  loop.settle();
}

void SessionHarness::feed_opened() {
  (void)capture->try_send(audio::CaptureOpened{audio::CaptureFormat{48'000, 2, false}, audio::OpenCause::Opened, false});
  loop.settle();
}

void SessionHarness::stream_for(std::chrono::milliseconds d) {
  // Rounds up to whole turns: 250 ms streams 300 ms.
  for (std::chrono::milliseconds streamed{}; streamed < d; streamed += std::chrono::milliseconds(100)) {
    feed(std::chrono::milliseconds(100));
    run_for(std::chrono::milliseconds(100));
  }
}

void SessionHarness::run_for(runtime::Clock::duration d, runtime::Clock::duration step) {
  loop.advance_in_steps(d, step);
}

bool SessionHarness::run_until(const std::function<bool()>& condition, runtime::Clock::duration limit,
                               runtime::Clock::duration step) {
  // The condition is tested before time moves. With a limit of 100 ms and steps of 50 it is tested
  // at 0, 50 and 100, and once more after the loop at 150, so a failed wait overshoots by one
  // step. The step must be positive or the loop would not end.
  for (runtime::Clock::duration waited{}; waited <= limit; waited += step) {
    loop.settle();
    if (condition()) return true;
    loop.clock.advance(step);
  }
  loop.settle();
  return condition();
}

bool SessionHarness::run_until_done(runtime::Clock::duration limit) {
  return run_until([this] { return done; }, limit, std::chrono::milliseconds(25));
}

bool SessionHarness::wait_connections(std::size_t n) {
  return loop.until([&] { return provider.upgraded() >= n; });
}

std::vector<SttEvent> SessionHarness::engine_events() {
  std::vector<SttEvent> out;
  for (;;) {
    auto got = engine.try_pop();
    if (!got) break;
    out.push_back(std::move(*got));
  }
  return out;
}

std::vector<std::string> SessionHarness::token_purposes() const {
  std::vector<std::string> out;
  for (const auto& request : olvarn.requests()) {
    if (request.target != "/api/stt/token") continue;
    // A request without a purpose gives an empty string, so there is one entry per token request.
    // A body that is not a JSON object throws.
    out.push_back(nlohmann::json::parse(request.body).value("purpose", ""));
  }
  return out;
}

std::vector<std::uint64_t> SessionHarness::frame_starts(const WsPeer& peer) const {
  std::vector<std::uint64_t> out;
  for (const auto& frame : peer.frames) {
    if (frame.kind != PeerFrame::Kind::Binary) continue;
    if (auto ms = frame_start_ms(frame.payload)) out.push_back(*ms);
  }
  return out;
}

std::size_t SessionHarness::silence_frames(const WsPeer& peer) const {
  std::size_t n = 0;
  for (const auto& frame : peer.frames) {
    // Counts the binary frames that frame_starts() leaves out, payloads under 4 bytes included, so
    // the two together cover every binary frame.
    if (frame.kind == PeerFrame::Kind::Binary && !frame_start_ms(frame.payload)) ++n;
  }
  return n;
}

}  // namespace olvarn::asr::testing
