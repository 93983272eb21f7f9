#include "voices/mod.hpp"

#include <algorithm>
#include <cmath>

#include "voices/fbank.hpp"

namespace olvarn::voices {

std::vector<float> select_voiced_frames(std::span<const float> samples) {
  const std::size_t n = samples.size() / kFrameShift;
  std::vector<float> voiced;
  if (n == 0) {
    return voiced;
  }
  std::vector<float> rms(n);
  for (std::size_t f = 0; f < n; ++f) {
    float sum = 0.0F;
    for (const float x : samples.subspan(f * kFrameShift, kFrameShift)) {
      sum += x * x;
    }
    rms[f] = std::sqrt(sum / static_cast<float>(kFrameShift));
  }
  std::vector<float> sorted = rms;
  std::sort(sorted.begin(), sorted.end(), [](float a, float b) { return std::isless(a, b); });
  const float p95 = sorted[95 * (n - 1) / 100];
  const float threshold = std::max(0.1F * p95, 0.002F);
  for (std::size_t f = 0; f < n; ++f) {
    if (rms[f] >= threshold) {
      const auto frame = samples.subspan(f * kFrameShift, kFrameShift);
      voiced.insert(voiced.end(), frame.begin(), frame.end());
    }
  }
  return voiced;
}

}  // namespace olvarn::voices
