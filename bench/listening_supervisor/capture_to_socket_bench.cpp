// How long a captured 50 ms chunk of each channel takes to reach the speech-to-text provider's
// socket, through the real code on both sides: the "them" and "you" channel supervisors sharing
// the system-audio history, the microphone's software echo canceller (the real processor), and a
// real speech-to-text session per channel streaming to a stand-in provider on 127.0.0.1.
//
//   BM_CaptureToSocket   both captures hand over a 50 ms chunk every 50 ms, on the same capture
//                        boundaries, each a few milliseconds late by its own pseudo-random amount,
//                        so the microphone's chunk comes first about half of the time. Virtual
//                        time: the figures are the delays the code's own waits make, not CPU
//                        cost. One iteration is one second of audio. Counters: p50 and p95 of
//                        (arrival of a 50 ms frame at the provider) - (capture of its first
//                        sample), per channel; the captures' boundaries fall `capture_after_tick_ms`
//                        after a tick of the sessions (0: each chunk is handed over just after
//                        a tick, the longest wait for one).
#include "runtime/runtime.hpp"  // before any other Asio header

#include "listening/supervisor/supervisor.hpp"
#include "support/olvarn_standin.hpp"
#include "support/providers.hpp"
#include "support/recorders.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

using namespace olvarn;
using namespace std::chrono_literals;
using asr::testing::ProviderStandIn;
using listening::Speaker;

constexpr std::size_t kChunkSamples = 800;  // 50 ms at 16 kHz
constexpr auto kChunk = 50ms;

// One channel: its provider, its supervisor and the capture queue feeding it.
struct Channel {
  Channel(runtime::Runtime& rt, runtime::Clock& clock, ProviderStandIn::Protocol protocol)
      : provider(rt.executor(), protocol) {
    provider.server.set_clock(clock);
  }
  ProviderStandIn provider;
  listening::ControlQueue control;
  std::optional<audio::CaptureSender> capture;
  runtime::TaskHandle task;
};

class Scene {
 public:
  explicit Scene(ProviderStandIn::Protocol protocol)
      : olvarn_(rt_.executor(), clock_), them_(rt_, clock_, protocol), you_(rt_, clock_, protocol) {
    const char* word = protocol == ProviderStandIn::Protocol::Soniox ? "soniox" : "assemblyai";
    olvarn_.set_handler([word](const asr::testing::SeenRequest&) {
      return asr::testing::HttpAnswer{200, asr::testing::token_reply(word)};
    });
    link_ = std::make_shared<asr::testing::LoopbackServerLink>(olvarn_.origin());
    tokens_ = std::make_shared<asr::SttTokenSource>(link_, "2f1c4b7a-9d3e-4c55-8a1b-0e6f7d2c9b10", issued_);
    metrics_->clock = &clock_;
    start(Speaker::Them, them_, nullptr);
    start(Speaker::You, you_, audio::create_echo_processor());
    (void)you_.capture->try_send(
        audio::CaptureOpened{audio::CaptureFormat{48'000, 1, false}, audio::OpenCause::Opened, false});
  }

  ~Scene() {
    session_end_.set(1);
    for (int i = 0; i < 400 && !(them_.task.is_finished() && you_.task.is_finished()); ++i) advance(25ms);
    rt_.shutdown();
  }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // Runs the loop with real I/O until both sessions are connected; false after 10 s.
  bool wait_connected() {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (them_.provider.upgraded() < 1 || you_.provider.upgraded() < 1) {
      clock_.run_until_idle();
      if (std::chrono::steady_clock::now() >= give_up) return false;
      if (rt_.context().stopped()) rt_.context().restart();
      rt_.context().run_one_for(5ms);
    }
    return true;
  }

  void advance(runtime::Clock::duration d) {
    clock_.advance(d);
    clock_.run_until_idle();
  }
  [[nodiscard]] runtime::Clock::time_point now() const { return clock_.now(); }

  // Hands over the chunk of both channels captured during period `n` (50 ms each from `start`).
  void send_chunk(Speaker channel, audio::SteadyTime start, std::uint64_t n) {
    audio::AudioChunk chunk;
    chunk.samples.resize(kChunkSamples);
    for (std::size_t i = 0; i < kChunkSamples; ++i) {
      const std::uint64_t index = n * kChunkSamples + i;
      // "them": a tone; "you": another tone with a little of "them" in it, so the canceller has
      // something to do. Neither is ever a whole frame of zeros (those are the session's silence).
      const double t = static_cast<double>(index) / 16'000.0;
      const double them = 6000.0 * std::sin(2.0 * 3.14159265358979 * 330.0 * t);
      const double you = 5000.0 * std::sin(2.0 * 3.14159265358979 * 210.0 * t) + 0.3 * them;
      chunk.samples[i] = static_cast<std::int16_t>(channel == Speaker::Them ? them : you);
    }
    chunk.captured_at = start + n * kChunk;
    auto& sender = channel == Speaker::Them ? them_.capture : you_.capture;
    (void)sender->try_send(std::move(chunk));
    clock_.run_until_idle();
  }

  // Capture-to-provider delays (ms) of the audio frames of a channel, the k-th audio frame being
  // the one captured from `start` + 50 k ms.
  [[nodiscard]] std::vector<double> delays(Speaker channel, audio::SteadyTime start) const {
    const auto& provider = channel == Speaker::Them ? them_.provider : you_.provider;
    std::vector<double> out;
    std::uint64_t k = 0;
    for (const auto& frame : provider.last().frames) {
      if (frame.kind != asr::testing::PeerFrame::Kind::Binary) continue;
      if (std::all_of(frame.payload.begin(), frame.payload.end(), [](char c) { return c == 0; })) continue;
      const auto captured = start + k * kChunk;
      out.push_back(std::chrono::duration<double, std::milli>(frame.received_at - captured).count());
      ++k;
    }
    return out;
  }

 private:
  void start(Speaker channel, Channel& ch, std::unique_ptr<audio::EchoProcessor> echo) {
    asr::SttSessionSettings settings;
    settings.clock = &clock_;
    settings.assemblyai_url = ch.provider.server.url("/v3/ws");
    settings.soniox_url = ch.provider.server.url("/transcribe-websocket");
    settings.random_byte = [] { return std::uint8_t{0}; };
    settings.connection_numbers = numbers_;
    auto factory = asr::make_stt_session({}, metrics_, tokens_, settings);
    listening::SupervisorInputs in{channel, ch.control, session_end_.reader(), factory(channel, engine_, stream_state_),
                                   status_, recorder_, history_, std::move(echo), {}, nullptr, &rt_, &clock_};
    ch.task = rt_.spawn(listening::supervise_channel(std::move(in)), "supervisor");
    auto queue = audio::make_capture_queue(audio::kListeningQueueCapacity);
    ch.capture.emplace(std::move(queue.sender));
    ch.control.push(listening::Switch{clock_.now(), true});
    ch.control.push(listening::Attach{std::move(queue.receiver), std::nullopt});
    clock_.run_until_idle();
  }

  runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1}};
  runtime::VirtualClock clock_{rt_.context()};
  asr::testing::OlvarnStandIn olvarn_;
  Channel them_;
  Channel you_;
  std::shared_ptr<asr::testing::LoopbackServerLink> link_;
  std::shared_ptr<std::atomic<bool>> issued_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<asr::SttTokenSource> tokens_;
  std::shared_ptr<asr::testing::RecordingMetrics> metrics_ = std::make_shared<asr::testing::RecordingMetrics>();
  std::shared_ptr<asr::ConnectionNumbers> numbers_ = std::make_shared<asr::ConnectionNumbers>();
  asr::SttEventSender engine_;
  asr::StreamStateSender stream_state_;
  runtime::Watch<std::uint8_t> session_end_{2};
  std::shared_ptr<listening::StatusCell> status_ =
      std::make_shared<listening::StatusCell>([](const listening::ListeningStatus&) {});
  std::shared_ptr<metrics::MetricsRecorder> recorder_ =
      metrics::new_metrics_recorder(std::nullopt, std::chrono::system_clock::now());
  std::shared_ptr<listening::SystemAudioHistory> history_ = std::make_shared<listening::SystemAudioHistory>();
};

// A small deterministic generator for the hand-over delays.
struct Lcg {
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  // Whole microseconds in [0, limit_us).
  std::chrono::microseconds next(std::uint64_t limit_us) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return std::chrono::microseconds((state >> 33) % limit_us);
  }
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(at, values.size() - 1)];
}

void BM_CaptureToSocket(benchmark::State& state) {
  const auto protocol = state.range(0) == 0 ? ProviderStandIn::Protocol::Soniox : ProviderStandIn::Protocol::AssemblyAi;
  Scene scene(protocol);
  if (!scene.wait_connected()) {
    state.SkipWithError("the sessions did not connect");
    return;
  }
  scene.advance(300ms);  // AssemblyAI's Begin and the first ticks
  scene.advance(std::chrono::milliseconds(state.range(1)));
  const audio::SteadyTime start = scene.now();
  Lcg lcg;
  std::uint64_t period = 0;
  for (auto _ : state) {
    for (int c = 0; c < 20; ++c, ++period) {
      // The chunk captured in this period is handed over after it ends, each capture a little late.
      const audio::SteadyTime end = start + (period + 1) * kChunk;
      const auto them_at = end + lcg.next(8000);
      const auto you_at = end + lcg.next(8000);
      const bool them_first = them_at <= you_at;
      const std::array<std::pair<audio::SteadyTime, Speaker>, 2> arrivals{
          {{them_first ? them_at : you_at, them_first ? Speaker::Them : Speaker::You},
           {them_first ? you_at : them_at, them_first ? Speaker::You : Speaker::Them}}};
      for (const auto& [at, channel] : arrivals) {
        if (at > scene.now()) scene.advance(at - scene.now());
        scene.send_chunk(channel, start, period);
      }
    }
  }
  scene.advance(300ms);  // what is still on its way
  const auto them = scene.delays(Speaker::Them, start);
  const auto you = scene.delays(Speaker::You, start);
  if (them.size() < period || you.size() < period) {
    state.SkipWithError("frames went missing on the way to the provider");
    return;
  }
  state.counters["them_p50_ms"] = percentile(them, 0.50);
  state.counters["them_p95_ms"] = percentile(them, 0.95);
  state.counters["you_p50_ms"] = percentile(you, 0.50);
  state.counters["you_p95_ms"] = percentile(you, 0.95);
}
BENCHMARK(BM_CaptureToSocket)
    ->ArgsProduct({{0, 1}, {0, 10, 25}})
    ->ArgNames({"assemblyai", "capture_after_tick_ms"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

}  // namespace
