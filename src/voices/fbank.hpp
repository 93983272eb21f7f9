// Log-mel filterbank features of the other side's speech: 16 kHz mono float samples become 80
// log-mel energies every 10 ms (25 ms frames, DC removal, pre-emphasis 0.97, the Povey window, a
// 512-point FFT, power spectrum, 80 bands from 20 Hz to 8 kHz, natural log with an epsilon floor),
// mean-normalised over the turn and cut into windows of 200 rows for the speaker network.
//
//   const auto tables = voices::build_feature_tables();          // once per loaded model
//   if (auto m = voices::compute_fbank(tables, samples)) {
//     for (auto& window : voices::feature_windows(*m)) { ... }   // 200 x 80 floats each
//   }
//
// Thread safety: the tables are immutable once built and may be read by any number of threads;
// both functions are re-entrant and keep nothing between calls. All arithmetic is 32-bit float.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace olvarn::voices {

inline constexpr std::size_t kFrameLength = 400;   // samples, 25 ms
inline constexpr std::size_t kFrameShift = 160;    // samples, 10 ms
inline constexpr std::size_t kFftLength = 512;
inline constexpr std::size_t kSpectrumBins = 256;  // bins 0..255; the Nyquist bin is never computed
inline constexpr std::size_t kMelBins = 80;
inline constexpr std::size_t kMinFrames = 100;
inline constexpr std::size_t kWindowFrames = 200;
inline constexpr std::size_t kMaxWindows = 3;
inline constexpr float kLogFloor = 1.1920929e-7F;  // single-precision machine epsilon

// One triangular mel band, stored as its non-zero span of spectrum bins only.
struct MelFilter {
  std::size_t first_bin = 0;   // first covered bin, at most 256
  std::vector<float> weights;  // for bins first_bin, first_bin + 1, ...
};

// The three tables every feature computation reads.
struct FeatureTables {
  std::array<float, kFrameLength> window{};                            // analysis window
  std::vector<MelFilter> mel_filters;                                  // 80, rising frequency
  std::array<std::pair<float, float>, kSpectrumBins> twiddles{};       // (re, im) of e^(-2πik/512)
};

// Rows of 80 mel values, row-major; row t is frame t, value 0 the lowest band.
struct FeatureMatrix {
  std::size_t n_frames = 0;
  std::vector<float> values;  // n_frames * 80
};

// One network input: 200 rows of 80 floats, the memory layout of a [1, 200, 80] tensor.
using FeatureWindow = std::vector<float>;

// Builds the window, the 80 mel filters and the FFT twiddles.
[[nodiscard]] FeatureTables build_feature_tables();

// The mean-normalised feature matrix, or none with fewer than 100 frames (fewer than 16,240
// samples). Samples are used unchanged; samples after the last whole frame are not used.
[[nodiscard]] std::optional<FeatureMatrix> compute_fbank(const FeatureTables& tables, std::span<const float> samples);

// One to three windows: the first 200 frames (repeated cyclically from frame 0 when the turn is
// shorter), then frames 200-399 and 400-599 where the turn has them.
[[nodiscard]] std::vector<FeatureWindow> feature_windows(const FeatureMatrix& matrix);

}  // namespace olvarn::voices
