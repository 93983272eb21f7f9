/*
 * Checks the path from a raw screen frame to a PNG: choosing a size, averaging the pixels down to
 * RGB, and encoding. encode_within_limits ties these together, trying smaller sizes until the
 * encoder's output fits kMaxPngBytes. The encoder is passed in, so a test can fake oversized
 * pictures and record each attempt.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "screenshot/frame.hpp"

namespace olvarn::screenshot {
namespace {

TEST(ScreenshotSize, TheLadderFitsTheLongerSide) {
  struct Case {
    std::uint32_t w, h, limit, ew, eh;
  };
  // At 1600, 3840 × 2160 gives 2160 · 1600 / 3840 = 900. A frame already within the limit keeps
  // its size. 768 · 320 / 1366 = 179.9 rounds to 180, and the 5000 × 1 strip keeps a height of 1
  // instead of rounding to 0.
  const std::array cases{
      Case{3840, 2160, 1600, 1600, 900}, Case{3840, 2160, 1280, 1280, 720}, Case{3840, 2160, 1024, 1024, 576},
      Case{3840, 2160, 800, 800, 450},   Case{1366, 768, 1600, 1366, 768},  Case{1366, 768, 320, 320, 180},
      Case{1080, 1920, 1600, 900, 1600}, Case{5000, 1, 320, 320, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_within(c.w, c.h, c.limit), std::make_pair(c.ew, c.eh)) << c.w << "x" << c.h << " at " << c.limit;
  }
}

TEST(ScreenshotFrame, AreaAveragingRoundsAndDropsTheFourthByte) {
  // 2 × 2 BGRA: the four pixels' red values 10, 20, 30, 41 average to 25.25 → 25.
  const std::vector<std::uint8_t> bgra{1, 2, 10, 9, 3, 4, 20, 9, 5, 6, 30, 9, 7, 9, 41, 9};
  auto one = convert_frame(bgra, PixelKind::bgra, 2, 2, 1, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<std::uint8_t>{25, 5, 4}));  // (4+6+8+9+2)/4 → 5; (1+3+5+7+2)/4 → 4
  auto same = convert_frame(bgra, PixelKind::bgra, 2, 2, 2, 2);
  ASSERT_TRUE(same);
  // At equal size nothing is averaged: the first pixel 1, 2, 10, 9 just becomes red, green, blue.
  EXPECT_EQ((std::vector<std::uint8_t>(same->begin(), same->begin() + 3)), (std::vector<std::uint8_t>{10, 2, 1}));
  // A target wider than the source is refused.
  EXPECT_EQ(convert_frame(bgra, PixelKind::bgra, 2, 2, 3, 1).error(), "bad-frame");
  // As RGB a 2 × 2 frame takes 12 bytes, not the 16 given.
  EXPECT_EQ(convert_frame(bgra, PixelKind::rgb, 2, 2, 1, 1).error(), "bad-frame");
}

TEST(ScreenshotFrame, EncodingStepsDownTheLadderUntilThePngFits) {
  const std::uint32_t w = 3840, h = 2160;
  const std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4, 128);
  std::vector<std::uint32_t> widths;
  // An encoder whose pictures are too large down to 1024 px wide.
  const PngEncoder big_until_800 = [&](std::span<const std::uint8_t> rgb, std::uint32_t pw, std::uint32_t ph)
      -> tl::expected<std::vector<std::uint8_t>, std::string> {
    widths.push_back(pw);
    // One byte over the limit is enough to force the next step.
    if (pw > 800) return std::vector<std::uint8_t>(kMaxPngBytes + 1);
    return encode_png(rgb, pw, ph);
  };
  auto picture = encode_within_limits(bgra, w, h, big_until_800);
  ASSERT_TRUE(picture);
  // The exact list also shows that the search stops at the first fit and that the thumbnail adds
  // no call to this encoder.
  EXPECT_EQ(widths, (std::vector<std::uint32_t>{1600, 1280, 1024, 800}));
  EXPECT_EQ(picture->width, 800u);
  EXPECT_EQ(picture->height, 450u);
  EXPECT_EQ(picture->png[1], 'P');
  EXPECT_EQ(picture->thumbnail.rfind("data:image/png;base64,iVBOR", 0), 0u);

  const PngEncoder always_big = [](std::span<const std::uint8_t>, std::uint32_t, std::uint32_t)
      -> tl::expected<std::vector<std::uint8_t>, std::string> { return std::vector<std::uint8_t>(kMaxPngBytes + 1); };
  EXPECT_EQ(encode_within_limits(bgra, w, h, always_big).error(), "too-large");
}

TEST(ScreenshotFrame, PngIsEightBitRgb) {
  const std::vector<std::uint8_t> rgb(3 * 4 * 2, 200);
  auto png = encode_png(rgb, 4, 2);
  ASSERT_TRUE(png);
  // IHDR: width 4, height 2, bit depth 8, colour type 2 (RGB).
  EXPECT_EQ((*png)[19], 4);
  // Width and height are big-endian from byte 16, so their low bytes sit at 19 and 23.
  EXPECT_EQ((*png)[23], 2);
  EXPECT_EQ((*png)[24], 8);
  EXPECT_EQ((*png)[25], 2);
  // 4 × 3 needs 36 bytes and the buffer has 24.
  EXPECT_FALSE(encode_png(rgb, 4, 3));
}

}  // namespace
}  // namespace olvarn::screenshot
