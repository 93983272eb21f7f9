// Cost of the speech-to-text send side per second of audio, and how long a frame waits between the
// capture of its first sample and its arrival at the provider.
//
//   BM_Framing          buffer intake, frame cutting, byte conversion and the send records
//   BM_SonioxMessage    reading one Soniox reply of ten word tokens
//   BM_SendLoop         a whole session streaming to a stand-in provider on 127.0.0.1, in virtual
//                       time driven as fast as the loop runs (every handler of the session, the
//                       WebSocket client and the stand-in counts)
#include "asr/framing.hpp"
#include "asr/recognition.hpp"
#include "support/session_harness.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <vector>

namespace {

using namespace std::chrono_literals;
using olvarn::asr::Instant;

// One second of audio through the buffer: 50 chunks of 20 ms in, 20 frames of 50 ms out.
void BM_Framing(benchmark::State& state) {
  std::vector<std::int16_t> chunk(320);
  std::iota(chunk.begin(), chunk.end(), std::int16_t{0});
  olvarn::asr::SttAudioBuffer buffer;
  const Instant start = Instant{} + 100s;
  std::uint64_t chunks = 0;
  for (auto _ : state) {
    olvarn::asr::SentLog sent;
    for (int c = 0; c < 50; ++c, ++chunks) {
      buffer.push_samples(chunk, start + std::chrono::microseconds(chunks * 20'000));
      if (auto frame = buffer.next_frame()) {
        const std::string bytes = olvarn::asr::frame_bytes(*frame);
        benchmark::DoNotOptimize(bytes.data());
        const auto index = sent.record(frame->captured_at, start);
        buffer.remember_sent(index * olvarn::asr::kFrameMs, std::move(*frame));
      }
    }
  }
  state.counters["audio_s_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Framing);

void BM_SonioxMessage(benchmark::State& state) {
  const std::string reply =
      R"({"tokens":[{"text":" one","start_ms":0,"end_ms":100,"confidence":0.9,"is_final":true},)"
      R"({"text":" two","start_ms":100,"end_ms":200,"confidence":0.9,"is_final":true},)"
      R"({"text":" three","start_ms":200,"end_ms":300,"confidence":0.9,"is_final":true},)"
      R"({"text":" four","start_ms":300,"end_ms":400,"confidence":0.9,"is_final":true},)"
      R"({"text":" five","start_ms":400,"end_ms":500,"confidence":0.9,"is_final":true},)"
      R"({"text":" six","start_ms":500,"end_ms":600,"confidence":0.9,"is_final":false},)"
      R"({"text":" seven","start_ms":600,"end_ms":700,"confidence":0.9,"is_final":false},)"
      R"({"text":" eight","start_ms":700,"end_ms":800,"confidence":0.9,"is_final":false},)"
      R"({"text":" nine","start_ms":800,"end_ms":900,"confidence":0.9,"is_final":false},)"
      R"({"text":"<end>","is_final":true}],"total_audio_proc_ms":900})";
  olvarn::asr::ProviderReaderState reader;
  olvarn::asr::reset_reader_state(reader, olvarn::asr::SttProvider::Soniox, "stt-rt-v5");
  for (auto _ : state) {
    auto events = olvarn::asr::read_provider_message(reader, reply);
    benchmark::DoNotOptimize(events.data());
  }
}
BENCHMARK(BM_SonioxMessage);

// Streams audio in 20 ms captures at real-time pace in virtual time; one iteration is one second.
// The second argument shifts the captures against the session's 50 ms tick (the phase decides how
// long a finished frame waits for its tick).
void BM_SendLoop(benchmark::State& state) {
  using olvarn::asr::testing::ProviderStandIn;
  const auto protocol = state.range(0) == 0 ? ProviderStandIn::Protocol::Soniox : ProviderStandIn::Protocol::AssemblyAi;
  olvarn::asr::testing::SessionHarness h(protocol);
  h.provider.server.set_clock(h.loop.clock);
  h.start();
  if (!h.wait_connections(1)) {
    state.SkipWithError("the session did not connect");
    return;
  }
  h.loop.clock.advance(std::chrono::milliseconds(state.range(1)));
  h.audio_start = h.loop.clock.now();
  for (auto _ : state) {
    for (int c = 0; c < 50; ++c) {
      h.feed(20ms);  // settles the loop: the chunk has reached the session
      h.loop.clock.advance(20ms);
    }
  }
  h.loop.settle();
  // Capture-to-arrival delay of every audio frame: its first sample's capture time is in its payload.
  std::vector<double> delays;
  for (const auto& frame : h.provider.last().frames) {
    if (frame.kind != olvarn::asr::testing::PeerFrame::Kind::Binary) continue;
    const auto ms = olvarn::asr::testing::frame_start_ms(frame.payload);
    if (!ms) continue;
    const auto captured = h.audio_start + std::chrono::milliseconds(*ms);
    delays.push_back(std::chrono::duration<double, std::milli>(frame.received_at - captured).count());
  }
  if (!delays.empty()) {
    std::sort(delays.begin(), delays.end());
    state.counters["delay_mean_ms"] = std::accumulate(delays.begin(), delays.end(), 0.0) / static_cast<double>(delays.size());
    state.counters["delay_p95_ms"] = delays[delays.size() * 95 / 100];
    state.counters["delay_max_ms"] = delays.back();
  }
  state.counters["audio_s_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  h.control->set(olvarn::asr::SttControl::QuickStop);
  (void)h.run_until_done(5s);
}
BENCHMARK(BM_SendLoop)
    ->ArgsProduct({{0, 1}, {0, 10, 30}})
    ->ArgNames({"assemblyai", "phase_ms"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace
