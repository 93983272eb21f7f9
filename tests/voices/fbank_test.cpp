// The log-mel filterbank: its tables, the frame and window counts, and its values against an
// independent float64 reference computed with numpy.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "voices/fbank.hpp"
#include "python_support.hpp"

namespace {

using namespace olvarn::voices;

// Built on the first call and then shared by the tests, which only read it.
const FeatureTables& tables() {
  static const FeatureTables t = build_feature_tables();
  return t;
}

// Speech-like test signal: two drifting tones over noise, within [-1, 1).
std::vector<float> signal(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0F, 0.05F);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // The constant 0.1 gives the signal an offset, so the comparison with the reference covers one
    // as well.
    x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (180 + 40 * std::sin(t)) * t) +
                              0.2 * std::sin(2 * M_PI * 1250 * t) + 0.1) +
           noise(rng);
  }
  return x;
}

// The reference matrix for the samples, or empty when the reference gives none.
std::vector<float> reference(const std::vector<float>& x) {
  // Passes the samples to the script and takes the result back through files. The directory has a
  // fixed name, so two calls must not run at the same time.
  const auto dir = voices_test::scratch_dir("fbank_ref");
  voices_test::write_f32(dir / "in.f32", x);
  voices_test::run_script(OLVARN_FBANK_REFERENCE, {(dir / "in.f32").string(), (dir / "out.f32").string()});
  auto values = voices_test::read_f32(dir / "out.f32");
  // Removed after each call so that the next one can't read an old out.f32.
  std::filesystem::remove_all(dir);
  return values;
}

TEST(FeatureTables, WindowFiltersAndTwiddles) {
  const auto& t = tables();
  EXPECT_EQ(t.window[0], 0.0F);
  EXPECT_NEAR(t.window[399], 0.0F, 1e-6F);
  // With 400 symmetric points the peak falls between samples 199 and 200, so neither quite reaches
  // 1.
  EXPECT_NEAR(t.window[199], 0.99999F, 1e-5F);
  for (std::size_t n = 0; n < 400; ++n) {
    EXPECT_NEAR(t.window[n], t.window[399 - n], 1e-6F) << n;
  }
  ASSERT_EQ(t.mel_filters.size(), 80U);
  EXPECT_EQ(t.mel_filters[0].first_bin, 1U);
  ASSERT_EQ(t.mel_filters[0].weights.size(), 2U);
  // Neighbouring triangles overlap: bin 2 has weight 0.136 here and 0.864 in filter 1, which add
  // up to 1.
  EXPECT_NEAR(t.mel_filters[0].weights[0], 0.504F, 5e-4F);
  EXPECT_NEAR(t.mel_filters[0].weights[1], 0.136F, 5e-4F);
  EXPECT_EQ(t.mel_filters[1].first_bin, 2U);
  ASSERT_EQ(t.mel_filters[1].weights.size(), 1U);
  EXPECT_NEAR(t.mel_filters[1].weights[0], 0.864F, 5e-4F);
  EXPECT_EQ(t.mel_filters[79].first_bin, 240U);
  EXPECT_EQ(t.mel_filters[79].weights.size(), 16U);
  // Weights pinned to the bit: each filter's centre is its left edge plus the spacing and its
  // right edge the centre plus the spacing, in float (not the index times the spacing).
  struct Pin {
    std::size_t filter;
    // Counted from bin 0 of the spectrum, not from the filter's first bin.
    std::size_t bin;
    float weight;
  };
  const Pin pins[] = {
      {0, 2, 0x1.15f702p-3F},   {1, 2, 0x1.ba824p-1F},    {40, 57, 0x1.c05678p-3F}, {40, 59, 0x1.f1e2fep-1F},
      {40, 61, 0x1.779fcep-3F}, {79, 240, 0x1.373f58p-4F}, {79, 248, 0x1.e5423ap-1F}, {79, 255, 0x1.df1614p-4F},
  };
  for (const auto& p : pins) {
    SCOPED_TRACE(testing::Message() << "filter " << p.filter << " bin " << p.bin);
    const auto& f = t.mel_filters[p.filter];
    // Checked before the subtraction, which is unsigned and would wrap for a bin below the
    // filter's start.
    ASSERT_GE(p.bin, f.first_bin);
    ASSERT_LT(p.bin - f.first_bin, f.weights.size());
    // Exact comparison, which the hexadecimal literals allow. For filter 79, bin 248 is weight 248
    // − 240 = 8.
    EXPECT_EQ(f.weights[p.bin - f.first_bin], p.weight);
  }
  for (const auto& f : t.mel_filters) {
    EXPECT_GE(f.weights.size(), 1U);
    EXPECT_LE(f.weights.size(), 16U);
    // No filter may reach past bin 255. The last one just fits, with 240 + 16 = 256.
    EXPECT_LE(f.first_bin + f.weights.size(), 256U);
  }
  EXPECT_EQ(t.twiddles[0].first, 1.0F);
  EXPECT_EQ(t.twiddles[0].second, 0.0F);
  // Entry 128 is a quarter turn clockwise, cosine 0 and sine −1, so a full turn takes 512 steps.
  EXPECT_NEAR(t.twiddles[128].first, 0.0F, 1e-6F);
  EXPECT_NEAR(t.twiddles[128].second, -1.0F, 1e-6F);
}

TEST(Fbank, FrameAndWindowCounts) {
  struct Case {
    std::size_t samples;
    std::size_t frames;  // 0: none
    std::size_t windows;
  };
  // The frame count is 1 + (samples − 400) / 160 rounded down, and fewer than 100 frames give no
  // matrix: 16,240 samples make 100, one sample less makes 99. Windows are the whole groups of 200
  // frames, at least one and at most three, so 399 frames give one and 1,248 give three.
  for (const Case c : {Case{399, 0, 0}, Case{400, 0, 0}, Case{16'239, 0, 0}, Case{16'240, 100, 1},
                       Case{16'399, 100, 1}, Case{32'080, 199, 1}, Case{64'239, 399, 1}, Case{64'240, 400, 2},
                       Case{96'239, 599, 2}, Case{96'240, 600, 3}, Case{200'000, 1'248, 3}}) {
    SCOPED_TRACE(c.samples);
    const auto m = compute_fbank(tables(), signal(c.samples));
    if (c.frames == 0) {
      EXPECT_FALSE(m.has_value());
      continue;
    }
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->n_frames, c.frames);
    EXPECT_EQ(m->values.size(), c.frames * kMelBins);
    const auto windows = feature_windows(*m);
    ASSERT_EQ(windows.size(), c.windows);
    for (std::size_t w = 0; w < windows.size(); ++w) {
      ASSERT_EQ(windows[w].size(), 16'000U);
      for (std::size_t i = 0; i < 200; ++i) {
        // A matrix shorter than a window is repeated from its start: with 100 frames, row 150 of
        // the window is frame 50 again.
        const std::size_t row = (w * 200 + i) % m->n_frames;
        // Checking every thirteenth bin, seven of the 80, keeps the loop short while still
        // covering every row.
        for (std::size_t b = 0; b < kMelBins; b += 13) {
          ASSERT_EQ(windows[w][i * kMelBins + b], m->values[row * kMelBins + b]) << "window " << w << " row " << i;
        }
      }
    }
  }
}

TEST(Fbank, MatchesIndependentReference) {
  for (const std::size_t n : {16'240U, 32'080U, 64'240U, 200'000U}) {
    SCOPED_TRACE(n);
    const auto x = signal(n, static_cast<unsigned>(n));
    const auto m = compute_fbank(tables(), x);
    ASSERT_TRUE(m.has_value());
    const auto ref = reference(x);
    // Must hold before the loop, which indexes both by the reference's size.
    ASSERT_EQ(ref.size(), m->values.size());
    float worst = 0.0F;
    for (std::size_t i = 0; i < ref.size(); ++i) {
      // Keeps only the largest difference, so a mismatch gives one failure per length rather than
      // one per cell.
      worst = std::max(worst, std::abs(ref[i] - m->values[i]));
    }
    EXPECT_LT(worst, 2e-3F);
  }
  // One sample short of 100 frames the reference gives nothing either, so both sides agree on the
  // limit.
  EXPECT_TRUE(reference(signal(16'239)).empty());
}

TEST(Fbank, SilenceAndConstantLevelGiveAllZeroMatrix) {
  // A constant 0.5 must give the same result as silence: a steady level may leave no energy in any
  // filter.
  for (const float level : {0.0F, 0.5F}) {
    SCOPED_TRACE(level);
    const auto m = compute_fbank(tables(), std::vector<float>(20'000, level));
    ASSERT_TRUE(m.has_value());
    // Every cell was ln ε before the mean was taken; only the mean's rounding remains.
    for (const float v : m->values) {
      ASSERT_NEAR(v, 0.0F, 1e-5F);
    }
  }
}

TEST(Fbank, OnlySamplesOfWholeFramesCount) {
  auto x = signal(16'399);
  // 16,240 samples are exactly 100 frames. The 101st would need 16,400, one more than x holds.
  const auto a = compute_fbank(tables(), std::span<const float>(x).first(16'240));
  for (std::size_t i = 16'240; i < x.size(); ++i) {
    x[i] = 0.9F;  // the last 159 samples are not read
  }
  const auto b = compute_fbank(tables(), x);
  ASSERT_TRUE(a && b);
  // Exact equality also shows that the tail doesn't enter the mean that is subtracted from each
  // cell.
  EXPECT_EQ(a->values, b->values);
}

}  // namespace
