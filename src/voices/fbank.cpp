/*
 * Turns a turn's samples into normalised log-mel rows and cuts them into fixed-size network
 * inputs. The tables are computed once by build_feature_tables, and compute_fbank then reads them
 * for every frame: remove the mean, pre-emphasise, window, transform, sum the power per band, take
 * the log. feature_windows works on the finished matrix only, after the band means have been
 * removed over the whole turn. The order of the float operations affects the last bits of the
 * result, so regrouping them changes the features slightly.
 */
#include "voices/fbank.hpp"

#include <algorithm>
#include <cmath>

namespace olvarn::voices {
namespace {

constexpr float kTwoPi = 6.2831855F;

// Hertz to mel with the natural log: 20 Hz gives about 31.75 and 8000 Hz about 2840.
float mel(float hz) { return 1127.0F * std::log(1.0F + hz / 700.0F); }

// In-place radix-2 transform of 512 points over the precomputed twiddles.
void fft512(const FeatureTables& tables, std::vector<float>& re, std::vector<float>& im) {
  // Puts the input in bit-reversed order over 9 bits, as 512 is 2^9: index 1 trades places with
  // 256. Swapping only when r > i keeps a pair from being swapped back.
  for (std::size_t i = 0; i < kFftLength; ++i) {
    std::size_t r = 0;
    for (std::size_t bit = 0; bit < 9; ++bit) {
      r |= ((i >> bit) & 1U) << (8 - bit);
    }
    if (r > i) {
      std::swap(re[i], re[r]);
      std::swap(im[i], im[r]);
    }
  }
  // Each pass joins transforms of half points into transforms of s points. The twiddle table is
  // laid out for 512 points, so shorter passes stride through it: for s = 4, j = 1 reads entry
  // 128, which is -i. The highest index used is 255.
  for (std::size_t s = 2; s <= kFftLength; s *= 2) {
    const std::size_t half = s / 2;
    const std::size_t step = kFftLength / s;
    for (std::size_t b = 0; b < kFftLength; b += s) {
      for (std::size_t j = 0; j < half; ++j) {
        const auto [tw_re, tw_im] = tables.twiddles[j * step];
        const std::size_t lo = b + j;
        const std::size_t hi = lo + half;
        const float t_re = tw_re * re[hi] - tw_im * im[hi];
        const float t_im = tw_re * im[hi] + tw_im * re[hi];
        // The upper half is written first because both results need the old value at lo.
        re[hi] = re[lo] - t_re;
        im[hi] = im[lo] - t_im;
        re[lo] = re[lo] + t_re;
        im[lo] = im[lo] + t_im;
      }
    }
  }
}

}  // namespace

FeatureTables build_feature_tables() {
  FeatureTables tables;
  for (std::size_t n = 0; n < kFrameLength; ++n) {
    // A Hann window raised to the power 0.85. Dividing by 399, the frame length less one, makes it
    // symmetric with its ends at about zero.
    const float c = std::cos(static_cast<float>(n) * kTwoPi / 399.0F);
    tables.window[n] = std::pow(0.5F - 0.5F * c, 0.85F);
  }

  // A filter's left edge comes from its index; its centre and right edge are each the edge
  // before plus the spacing, in float, so the weights are the same wherever they are computed.
  const float low = mel(20.0F);
  // 80 overlapping triangles need 82 edge points and so 81 gaps, each about 34.67 mel wide.
  const float spacing = (mel(8000.0F) - low) / 81.0F;
  tables.mel_filters.reserve(kMelBins);
  for (std::size_t m = 0; m < kMelBins; ++m) {
    const float left = static_cast<float>(m) * spacing + low;
    const float centre = left + spacing;
    const float right = centre + spacing;
    std::array<float, kSpectrumBins> weight{};
    std::size_t first = kSpectrumBins;
    std::size_t end = 0;
    for (std::size_t k = 0; k < kSpectrumBins; ++k) {
      // Bins are 31.25 Hz apart, which is 16000 / 512.
      const float mel_k = 1127.0F * std::log(static_cast<float>(k) * 31.25F / 700.0F + 1.0F);
      const float up = (mel_k - left) / (centre - left);
      const float down = (right - mel_k) / (right - centre);
      // The lower of the rising and falling slopes forms the triangle, cut off at zero outside it.
      // Band 0 keeps bins 1 and 2, with weights of about 0.50 and 0.14.
      weight[k] = std::max(0.0F, std::min(up, down));
      if (weight[k] > 0.0F) {
        first = std::min(first, k);
        end = k + 1;
      }
    }
    MelFilter filter;
    // A band too narrow to reach any bin keeps a single zero weight, so its energy is zero and its
    // log lands on the floor.
    if (first == kSpectrumBins) {
      filter.first_bin = 0;
      filter.weights.assign(1, weight[0]);
    } else {
      filter.first_bin = first;
      filter.weights.assign(weight.begin() + static_cast<std::ptrdiff_t>(first),
                            weight.begin() + static_cast<std::ptrdiff_t>(end));
    }
    tables.mel_filters.push_back(std::move(filter));
  }

  for (std::size_t k = 0; k < kSpectrumBins; ++k) {
    // 0.001953125 is 1/512, held exactly in a float.
    const float theta = static_cast<float>(k) * -kTwoPi * 0.001953125F;
    tables.twiddles[k] = {std::cos(theta), std::sin(theta)};
  }
  return tables;
}

std::optional<FeatureMatrix> compute_fbank(const FeatureTables& tables, std::span<const float> samples) {
  // Also protects the unsigned subtraction below from wrapping round.
  if (samples.size() < kFrameLength) {
    return std::nullopt;
  }
  FeatureMatrix matrix;
  // Counts whole frames only: 16,240 samples give (16240 - 400) / 160 + 1 = 100.
  matrix.n_frames = (samples.size() - kFrameLength) / kFrameShift + 1;
  matrix.values.resize(matrix.n_frames * kMelBins);

  std::vector<float> re(kFftLength);
  std::vector<float> im(kFftLength);
  std::vector<float> power(kSpectrumBins);
  std::array<float, kFrameLength> y{};
  for (std::size_t t = 0; t < matrix.n_frames; ++t) {
    const auto frame = samples.subspan(t * kFrameShift, kFrameLength);
    float sum = -0.0F;
    for (const float x : frame) {
      sum += x;
    }
    const float mean = sum / static_cast<float>(kFrameLength);
    for (std::size_t i = 0; i < kFrameLength; ++i) {
      y[i] = frame[i] - mean;
    }
    // The first sample is its own predecessor: nothing before the frame is read.
    re[0] = (y[0] - 0.97F * y[0]) * tables.window[0];
    for (std::size_t i = 1; i < kFrameLength; ++i) {
      re[i] = (y[i] - 0.97F * y[i - 1]) * tables.window[i];
    }
    // The transform works in place and the buffers are reused, so samples 400 to 511 and the
    // imaginary part still hold the previous frame's spectrum until cleared.
    std::fill(re.begin() + kFrameLength, re.end(), 0.0F);
    std::fill(im.begin(), im.end(), 0.0F);
    fft512(tables, re, im);
    for (std::size_t k = 0; k < kSpectrumBins; ++k) {
      power[k] = re[k] * re[k] + im[k] * im[k];
    }
    float* row = matrix.values.data() + t * kMelBins;
    for (std::size_t m = 0; m < tables.mel_filters.size() && m < kMelBins; ++m) {
      const MelFilter& filter = tables.mel_filters[m];
      float e = -0.0F;
      // Keeps first_bin + j inside the power array whatever the table holds.
      const std::size_t limit = kSpectrumBins - std::min(filter.first_bin, kSpectrumBins);
      for (std::size_t j = 0; j < filter.weights.size() && j < limit; ++j) {
        e += filter.weights[j] * power[filter.first_bin + j];
      }
      // The floor keeps a silent band at about -15.94 instead of minus infinity, which would spoil
      // the band's mean.
      row[m] = std::log(std::max(e, kLogFloor));
    }
  }
  if (matrix.n_frames < kMinFrames) {
    return std::nullopt;
  }

  // Subtracting each band's mean over the turn removes a constant gain or microphone colouring,
  // which is a fixed offset once in the log domain.
  std::array<float, kMelBins> band_mean{};
  const auto frames = static_cast<float>(matrix.n_frames);
  for (std::size_t t = 0; t < matrix.n_frames; ++t) {
    for (std::size_t b = 0; b < kMelBins; ++b) {
      band_mean[b] += matrix.values[t * kMelBins + b] / frames;
    }
  }
  for (std::size_t t = 0; t < matrix.n_frames; ++t) {
    for (std::size_t b = 0; b < kMelBins; ++b) {
      matrix.values[t * kMelBins + b] -= band_mean[b];
    }
  }
  return matrix;
}

std::vector<FeatureWindow> feature_windows(const FeatureMatrix& matrix) {
  std::vector<FeatureWindow> windows;
  if (matrix.n_frames == 0 || matrix.values.size() < matrix.n_frames * kMelBins) {
    return windows;
  }
  for (std::size_t w = 0; w < kMaxWindows; ++w) {
    // The first window is made however short the turn is; later ones need all their 200 rows. 450
    // frames give two windows, and the last 50 rows go unused.
    if (w > 0 && matrix.n_frames < (w + 1) * kWindowFrames) {
      break;
    }
    FeatureWindow window(kWindowFrames * kMelBins);
    for (std::size_t i = 0; i < kWindowFrames; ++i) {
      // With 150 frames, rows 150 to 199 of the window repeat frames 0 to 49. For later windows
      // the remainder changes nothing.
      const std::size_t row = (w * kWindowFrames + i) % matrix.n_frames;
      std::copy_n(matrix.values.begin() + static_cast<std::ptrdiff_t>(row * kMelBins), kMelBins,
                  window.begin() + static_cast<std::ptrdiff_t>(i * kMelBins));
    }
    windows.push_back(std::move(window));
  }
  return windows;
}

}  // namespace olvarn::voices
