// Voice identification per 2 s of voiced audio (one 200-frame network window): the features
// alone, and features plus one run of a generated speaker network of realistic size on one thread.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "voices/embedder.hpp"
#include "voices/fbank.hpp"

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
#endif

}  // namespace
