// Feature extraction for one network window: 200 frames of 10 ms, that is 2 s of 16 kHz audio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "voices/fbank.hpp"

namespace {

using namespace olvarn::voices;

void BM_FbankPerTwoSecondWindow(benchmark::State& state) {
  const FeatureTables tables = build_feature_tables();
  std::vector<float> samples((kWindowFrames - 1) * kFrameShift + kFrameLength);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.3F * std::sin(static_cast<float>(i) * 0.07F) + 0.1F * std::sin(static_cast<float>(i) * 0.9F);
  }
  for (auto _ : state) {
    auto matrix = compute_fbank(tables, samples);
    auto windows = feature_windows(*matrix);
    benchmark::DoNotOptimize(windows);
  }
}
BENCHMARK(BM_FbankPerTwoSecondWindow)->Unit(benchmark::kMillisecond);

}  // namespace
