// Conversion of device packets to 16 kHz mono: exact values, packet sizes and the carried position.
#include "audio/convert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace olvarn::audio {
namespace {

// Copies the raw object representation, so samples land in host byte order and T must be trivially
// copyable. An i16 sample becomes 2 bytes and a float 4.
template <class T>
std::vector<std::byte> bytes_of(const std::vector<T>& samples) {
  std::vector<std::byte> out(samples.size() * sizeof(T));
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// The sample `exact` rounds to. The arithmetic is single precision, so where `exact` lies within
// float resolution of a half either neighbour is right.
::testing::AssertionResult rounds_from(std::int16_t got, double exact) {
  // Subtracting the floor keeps the fraction in [0, 1) for negative values too: -2.5 gives 0.5,
  // not -0.5.
  const double frac = exact - std::floor(exact);
  const bool near_half = std::abs(frac - 0.5) < 1.0 / 256.0;
  // Near a half, both neighbours pass: for 10.499, 10 is 0.499 away and 11 is 0.501 away, both
  // within 0.5 + 1/256. Elsewhere the match with lround must be exact.
  if (near_half ? std::abs(got - exact) <= 0.5 + 1.0 / 256.0 : got == std::lround(exact)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << got << " is not " << exact << " rounded";
}

// Starts from an empty output on each call, so the returned size counts this packet's samples
// alone. The resampler is taken by reference because its position and last sample must carry over
// to the next call.
std::vector<std::int16_t> convert(Resampler& r, const std::vector<std::byte>& bytes, std::uint32_t frames,
                                  bool silent = false) {
  std::vector<std::int16_t> out;
  downmix_and_resample(r, bytes, frames, silent, out);
  return out;
}

TEST(Conversion, A48kHzPacketKeepsEveryThirdFrameAveragedOverItsChannels) {
  struct Case {
    const char* name;
    CaptureFormat format;
  };
  for (const auto& c : {Case{"i16 stereo", {48'000, 2, true}}, Case{"f32 stereo", {48'000, 2, false}}}) {
    SCOPED_TRACE(c.name);
    // Left and right differ, so the average shows; every frame differs, so the pick shows.
    std::vector<float> left(480), right(480);
    for (std::size_t k = 0; k < 480; ++k) {
      left[k] = static_cast<float>(k) / 1024.0F;
      right[k] = -static_cast<float>(k) / 4096.0F;
    }
    std::vector<std::byte> bytes;
    if (c.format.is_i16) {
      std::vector<std::int16_t> s;
      for (std::size_t k = 0; k < 480; ++k) {
        // Left becomes 32k and right -8k, both whole numbers within 16 bits, so the cast loses
        // nothing and both formats can share one expected signal.
        s.push_back(static_cast<std::int16_t>(left[k] * 32768.0F));
        s.push_back(static_cast<std::int16_t>(right[k] * 32768.0F));
      }
      bytes = bytes_of(s);
    } else {
      std::vector<float> s;
      for (std::size_t k = 0; k < 480; ++k) {
        s.push_back(left[k]);
        s.push_back(right[k]);
      }
      bytes = bytes_of(s);
    }
    Resampler r(c.format);
    EXPECT_DOUBLE_EQ(r.step(), 3.0);
    const auto out = convert(r, bytes, 480);
    ASSERT_EQ(out.size(), 160U);
    for (std::size_t j = 0; j < out.size(); ++j) {
      // Output 1 comes from frame 3: left 96 and right -24 average to 36 in 16-bit units, and
      // scaling by 32767/32768 still rounds to 36.
      const double mono = (static_cast<double>(left[3 * j]) + static_cast<double>(right[3 * j])) / 2.0;
      ASSERT_TRUE(rounds_from(out[j], mono * 32767.0)) << "output " << j;
    }
    // Position 1 is the packet's first frame, and 0 is the sample carried from the packet before.
    // Here 1 + 160 * 3 - 480 comes back to 1.
    EXPECT_DOUBLE_EQ(r.position(), 1.0);
  }
}

TEST(Conversion, FullScaleAndBeyond) {
  struct Case {
    const char* name;
    CaptureFormat format;
    std::vector<std::byte> frame;
    std::int16_t expected;
  };
  // Input is divided by 32768 but output multiplied by 32767, so i16 max gives 32766 and i16 min
  // -32767. Clamping comes after scaling: -1.5 reaches -32768, which a clamp to -1.0 beforehand
  // would turn into -32767.
  const Case cases[] = {
      {"i16 max", {16'000, 2, true}, bytes_of(std::vector<std::int16_t>{32767, 32767}), 32766},
      {"i16 min", {16'000, 2, true}, bytes_of(std::vector<std::int16_t>{-32768, -32768}), -32767},
      {"f32 over", {16'000, 1, false}, bytes_of(std::vector<float>{1.5F}), 32767},
      {"f32 under", {16'000, 1, false}, bytes_of(std::vector<float>{-1.5F}), -32768},
      {"f32 NaN is silence", {16'000, 1, false}, bytes_of(std::vector<float>{std::nanf("")}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Resampler r(c.format);
    EXPECT_EQ(convert(r, c.frame, 1), std::vector<std::int16_t>{c.expected});
  }
}

TEST(Conversion, EverySixteenBitValueAt16kHzScalesBy32767Over32768) {
  std::vector<std::int16_t> all;
  // The counter is an int because a 16-bit one could never exceed 32767 to end the loop.
  for (int v = -32768; v <= 32767; ++v) all.push_back(static_cast<std::int16_t>(v));
  Resampler r({16'000, 1, true});
  const auto out = convert(r, bytes_of(all), static_cast<std::uint32_t>(all.size()));
  ASSERT_EQ(out.size(), all.size());
  for (std::size_t k = 0; k < all.size(); ++k) {
    // Input 16384 gives exactly 16383.5, a tie that needs the tolerance for either neighbour.
    ASSERT_TRUE(rounds_from(out[k], all[k] * 32767.0 / 32768.0)) << "input " << all[k];
  }
}

TEST(Conversion, PacketSizesAt44100HzCarryThePositionAcrossPackets) {
  struct Case {
    std::uint32_t frames;
    std::vector<std::size_t> first_outputs;
    std::size_t total_for_100;
  };
  // The step is 2.75625 and output continues while the position is at most the frame count. 441
  // frames are exactly 160 steps. With 448, the first packet ends at 450.26875, so the next starts
  // at 2.26875 and yields 162; the third starts at 0.78125 and yields 163 again.
  const Case cases[] = {
      {441, {160, 160, 160}, 16'000},
      {448, {163, 162, 163, 162}, 16'254},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.frames) + " frames");
    Resampler r({44'100, 1, true});
    const std::vector<std::int16_t> packet(c.frames, 100);
    const auto bytes = bytes_of(packet);
    std::size_t total = 0;
    for (std::size_t i = 0; i < 100; ++i) {
      const auto n = convert(r, bytes, c.frames).size();
      if (i < c.first_outputs.size()) {
        EXPECT_EQ(n, c.first_outputs[i]) << "packet " << i;
      }
      total += n;
    }
    EXPECT_EQ(total, c.total_for_100);
  }
}

TEST(Conversion, InterpolationIsSeamlessAcrossPacketBoundaries) {
  // A ramp split into packets of 448 frames: every output lies on the ramp, one sample behind
  // the read position, whether its neighbours came from one packet or two.
  constexpr std::size_t kFrames = 448 * 20;
  std::vector<std::int16_t> ramp(kFrames);
  // The highest value is 8959 * 3 = 26877, so the ramp never wraps in 16 bits.
  for (std::size_t k = 0; k < kFrames; ++k) ramp[k] = static_cast<std::int16_t>(k * 3);
  Resampler r({44'100, 1, true});
  std::vector<std::int16_t> out;
  for (std::size_t at = 0; at < kFrames; at += 448) {
    const std::vector<std::int16_t> part(ramp.begin() + static_cast<std::ptrdiff_t>(at),
                                         ramp.begin() + static_cast<std::ptrdiff_t>(at + 448));
    // Output is appended to one vector over all packets, which lets the index j below run across
    // their boundaries.
    downmix_and_resample(r, bytes_of(part), 448, false, out);
  }
  // Without this, an empty output would skip the loop and pass.
  ASSERT_FALSE(out.empty());
  for (std::size_t j = 0; j < out.size(); ++j) {
    const double position = 1.0 + static_cast<double>(j) * (44'100.0 / 16'000.0);
    // Output 1 reads at position 3.75625, which is 2.75625 frames into the ramp, so about 8.27. A
    // lost carry would show clearly: the third packet starts at 0.78125, where the previous
    // sample, 2685, still weighs 0.21875, or about 587.
    const double expected = (position - 1.0) * 3.0 / 32768.0 * 32767.0;
    ASSERT_NEAR(out[j], expected, 1.0) << "output " << j;
  }
}

TEST(Conversion, SilenceShortPacketsAndEmptyPackets) {
  Resampler r({48'000, 2, true});
  const auto loud = bytes_of(std::vector<std::int16_t>(960, 20'000));
  (void)convert(r, loud, 480);
  // Makes sure there is a non-zero carried sample for the silent packet to clear.
  EXPECT_GT(r.last(), 0.0F);

  // A silent packet: zeros, and the carried last sample is silence too.
  EXPECT_EQ(convert(r, {}, 480, true), std::vector<std::int16_t>(160, 0));
  EXPECT_EQ(r.last(), 0.0F);

  // No frames at all: nothing, and the position stays.
  const double before = r.position();
  EXPECT_TRUE(convert(r, {}, 0, true).empty());
  // The announced frame count limits the work even when the bytes hold 480 frames.
  EXPECT_TRUE(convert(r, loud, 0).empty());
  EXPECT_EQ(r.position(), before);

  // Bytes for fewer frames than announced: only the complete frames (here 7 of 10).
  Resampler mono({16'000, 1, true});
  // Eight samples are 16 bytes; dropping one leaves 15, enough for seven whole frames.
  auto seven_and_a_half = bytes_of(std::vector<std::int16_t>(8, 500));
  seven_and_a_half.pop_back();
  EXPECT_EQ(convert(mono, seven_and_a_half, 10).size(), 7U);
  // Only the seven frames read are subtracted: 1 + 7 - 7 = 1. Subtracting the ten announced would
  // leave -2.
  EXPECT_EQ(mono.position(), 1.0);
}

}  // namespace
}  // namespace olvarn::audio
