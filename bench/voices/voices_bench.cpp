// Voice identification per 2 s of voiced audio (one 200-frame network window): the features
// alone, and features plus one run of a generated speaker network of realistic size on one thread;
// and the voice task's whole step for one turn (its 8 s window cut from a full 60 s ring, the
// voiced frames picked, the print), reported per second of the turn's audio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "voices/embedder.hpp"
#include "voices/fbank.hpp"
#include "voices/mod.hpp"
#include "voices/ring.hpp"

namespace {

using namespace olvarn::voices;

std::vector<float> two_seconds() {
  std::vector<float> samples((kWindowFrames - 1) * kFrameShift + kFrameLength);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.3F * std::sin(static_cast<float>(i) * 0.07F) + 0.1F * std::sin(static_cast<float>(i) * 0.9F);
  }
  return samples;
}

void BM_FbankPerTwoSecondWindow(benchmark::State& state) {
  const FeatureTables tables = build_feature_tables();
  const auto samples = two_seconds();
  for (auto _ : state) {
    auto matrix = compute_fbank(tables, samples);
    auto windows = feature_windows(*matrix);
    benchmark::DoNotOptimize(windows);
  }
}
BENCHMARK(BM_FbankPerTwoSecondWindow)->Unit(benchmark::kMillisecond);

#ifdef OLVARN_BENCH_MODEL
void BM_EmbeddingPerTwoSecondWindow(benchmark::State& state) {
  const auto model = load_embedding_model(OLVARN_BENCH_MODEL);
  if (!model) {
    state.SkipWithError("the benchmark model did not load");
    return;
  }
  const auto samples = two_seconds();
  for (auto _ : state) {
    auto e = (*model)->embed_samples(samples);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_EmbeddingPerTwoSecondWindow)->Unit(benchmark::kMillisecond);

// One turn of 8 s of speech-like audio (a tone whose loudness rises and falls four times a
// second) at the end of a ring holding 60 s in 20 ms chunks. The time is per second of audio.
void BM_VoiceTaskStepPerSecondOfAudio(benchmark::State& state) {
  const auto model = load_embedding_model(OLVARN_BENCH_MODEL);
  if (!model) {
    state.SkipWithError("the benchmark model did not load");
    return;
  }
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto ring = new_voice_ring(std::chrono::seconds(60));
  std::vector<std::int16_t> chunk(320);
  for (std::size_t c = 0; c < 3000; ++c) {
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      const auto n = static_cast<float>(c * chunk.size() + i);
      const float envelope = 0.55F + 0.45F * std::sin(n * 2.0F * 3.14159265F * 4.0F / 16000.0F);
      chunk[i] = static_cast<std::int16_t>(9000.0F * envelope * std::sin(n * 0.07F));
    }
    ring->push_chunk(start + std::chrono::milliseconds(20 * c), chunk);
  }
  const auto from = start + std::chrono::seconds(52);
  const auto to = from + std::chrono::seconds(8);
  for (auto _ : state) {
    auto window = ring->read_window(from, to);
    auto voiced = select_voiced_frames(window->samples);
    auto e = (*model)->embed_samples(voiced);
    benchmark::DoNotOptimize(e);
  }
  // Reported per second of the turn: 8 s per iteration.
  state.counters["cpu_s_per_audio_s"] = benchmark::Counter(8.0 * static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VoiceTaskStepPerSecondOfAudio)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
