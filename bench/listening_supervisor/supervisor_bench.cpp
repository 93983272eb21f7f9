// What the channel supervisor costs per captured chunk, and how long a chunk takes from its
// capture to the speech-to-text session's input queue.
//
//   BM_ThemChunk          one 20 ms "them" chunk from the capture queue into a session, with the
//                         echo-reference history and the voices ring filled on the way; one thread
//                         drives the runtime, so this is the CPU cost per chunk of the whole hop
//   BM_YouChunkSoftware   the same for "you" through the software echo canceller (the real
//                         processor), the dominant cost of the microphone path
//   BM_CaptureToSession   real worker threads: a chunk stamped at its capture instant is pushed
//                         the way the capture thread pushes it; the time until the session takes
//                         it from its input queue is the iteration time
#include "listening/supervisor/supervisor.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace {

using namespace olvarn;
using namespace std::chrono_literals;
using listening::Speaker;
namespace asio = boost::asio;

// Where the stand-in session reports what it took.
struct Intake {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t chunks = 0;
  std::chrono::steady_clock::duration last_latency{};
};

// A session that only takes its input, noting when each chunk arrived relative to its capture.
asio::awaitable<void> counting_session(asr::SttSessionInputs in, std::shared_ptr<Intake> intake) {
  for (;;) {
    auto got = co_await in.input.pop();
    if (!got) co_return;
    const auto* chunk = std::get_if<audio::AudioChunk>(&*got);
    if (!chunk) continue;
    const auto latency = std::chrono::steady_clock::now() - chunk->captured_at;
    {
      std::lock_guard lock(intake->mutex);
      ++intake->chunks;
      intake->last_latency = latency;
    }
    intake->changed.notify_all();
  }
}

struct Setup {
  explicit Setup(runtime::RuntimeOptions options) : rt(options) {}

  void start(Speaker channel, runtime::Clock& clock, std::unique_ptr<audio::EchoProcessor> echo) {
    auto build = [intake = intake](asr::SttSessionInputs in) { return counting_session(std::move(in), intake); };
    listening::SupervisorInputs in{channel, control, session_end.reader(), build, status, recorder, history,
                                   std::move(echo), {}, nullptr, &rt, &clock};
    if (channel == Speaker::Them) in.voices = voices::new_voice_ring(std::chrono::seconds(60));
    task = rt.spawn(listening::supervise_channel(std::move(in)), "supervisor");
    auto queue = audio::make_capture_queue(audio::kListeningQueueCapacity);
    sender.emplace(std::move(queue.sender));
    control.push(listening::Switch{clock.now() - 1s, true});
    control.push(listening::Attach{std::move(queue.receiver), std::nullopt});
  }

  runtime::Runtime rt;
  std::shared_ptr<Intake> intake = std::make_shared<Intake>();
  listening::ControlQueue control;
  runtime::Watch<std::uint8_t> session_end{2};
  std::shared_ptr<listening::StatusCell> status =
      std::make_shared<listening::StatusCell>([](const listening::ListeningStatus&) {});
  std::shared_ptr<metrics::MetricsRecorder> recorder =
      metrics::new_metrics_recorder(std::nullopt, std::chrono::system_clock::now());
  std::shared_ptr<listening::SystemAudioHistory> history = std::make_shared<listening::SystemAudioHistory>();
  runtime::TaskHandle task;
  std::optional<audio::CaptureSender> sender;
};

// Chunks on a continuous timeline of 20 ms steps, driven on the calling thread.
void run_driven(benchmark::State& state, Speaker channel, std::unique_ptr<audio::EchoProcessor> echo) {
  Setup setup(runtime::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1});
  runtime::VirtualClock clock(setup.rt.context());
  setup.start(channel, clock, std::move(echo));
  clock.run_until_idle();
  if (channel == Speaker::You) {
    (void)setup.sender->try_send(audio::CaptureOpened{audio::CaptureFormat{48'000, 1, false}, audio::OpenCause::Opened, false});
  }
  std::vector<std::int16_t> samples(320);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>((i * 37) % 2000);
  audio::SteadyTime at = clock.now();
  for (auto _ : state) {
    (void)setup.sender->try_send(audio::AudioChunk{samples, at, 0});
    at += 20ms;
    clock.run_until_idle();
  }
  state.counters["chunks_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  setup.session_end.set(0);
  clock.run_until_idle();
  setup.rt.shutdown();
}

void BM_ThemChunk(benchmark::State& state) { run_driven(state, Speaker::Them, nullptr); }
BENCHMARK(BM_ThemChunk);

void BM_YouChunkSoftware(benchmark::State& state) { run_driven(state, Speaker::You, audio::create_echo_processor()); }
BENCHMARK(BM_YouChunkSoftware);

void BM_CaptureToSession(benchmark::State& state) {
  Setup setup(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  setup.start(Speaker::Them, runtime::system_clock(), nullptr);
  const std::vector<std::int16_t> samples(320, 100);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    const auto captured = std::chrono::steady_clock::now();
    (void)setup.sender->try_send(audio::AudioChunk{samples, captured, 0});
    ++sent;
    std::unique_lock lock(setup.intake->mutex);
    if (!setup.intake->changed.wait_for(lock, 5s, [&] { return setup.intake->chunks >= sent; })) {
      state.SkipWithError("the chunk did not arrive within 5 s");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(setup.intake->last_latency).count());
  }
  setup.session_end.set(0);
  setup.rt.shutdown();
}
BENCHMARK(BM_CaptureToSession)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
