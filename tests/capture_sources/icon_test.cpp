// Window icons: choosing the image, ARGB to RGBA, and the PNG data URL decoded back with libpng.
#include "listening/sources/png_icon.hpp"

#include "platform/encoding.hpp"
#include "png_decode.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace olvarn::listening::sources {
namespace {

using olvarn::listening::testing::base64_decode;
using olvarn::listening::testing::decode_png;

// Builds the flat form pick_window_icon reads: width, height, then width times height ARGB pixels,
// image after image. A size of {2, 3} adds 2 + 6 = 8 values, and {0, 0} adds just its two header
// values. Each image gets its own opaque colour, starting at 0xFF000001.
std::vector<std::uint32_t> icon_property(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& sizes) {
  std::vector<std::uint32_t> data;
  std::uint32_t fill = 0xFF000000;
  for (const auto& [w, h] : sizes) {
    data.push_back(w);
    data.push_back(h);
    ++fill;
    // Widened before multiplying so that the pixel count is not computed in 32 bits.
    data.insert(data.end(), static_cast<std::size_t>(w) * h, fill);
  }
  return data;
}

// The limit applies to each side, not to the area: 257x1 is refused though it has far fewer pixels
// than the accepted 256x256. In the tie, both images have 512 pixels.
TEST(WindowIcon, TheLargestImageOfAtMost256PixelsASideIsChosen) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> chosen;
  };
  const Case cases[] = {
      {"largest that fits", {{16, 16}, {300, 300}, {32, 32}}, std::make_pair(32U, 32U)},
      {"256 fits", {{48, 48}, {256, 256}}, std::make_pair(256U, 256U)},
      {"257 does not", {{257, 1}}, std::nullopt},
      {"empty images are passed over", {{0, 0}, {2, 3}}, std::make_pair(2U, 3U)},
      {"equal areas: the first", {{16, 32}, {32, 16}}, std::make_pair(16U, 32U)},
      {"no images", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto image = pick_window_icon(icon_property(c.sizes));
    ASSERT_EQ(image.has_value(), c.chosen.has_value());
    // Presence was found equal above, so past this line c.chosen holds a value too.
    if (!image) continue;
    EXPECT_EQ(std::make_pair(image->width, image->height), *c.chosen);
    EXPECT_EQ(image->rgba.size(), std::size_t{image->width} * image->height * 4);
  }
}

TEST(WindowIcon, CutOffOrImpossibleImagesEndThePropertySafely) {
  auto data = icon_property({{4, 4}, {8, 8}});
  // The property has 18 values for the 4x4 image and 66 for the 8x8 one; cutting 84 to 83 must
  // leave the complete first image usable.
  data.resize(data.size() - 1);  // the 8x8 image lacks its last pixel
  const auto image = pick_window_icon(data);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 4U);
  // Multiplied in 32 bits, these sides would wrap to a count of 1 and seem to fit in the two
  // values that follow.
  EXPECT_FALSE(pick_window_icon(std::vector<std::uint32_t>{0xFFFFFFFF, 0xFFFFFFFF, 1, 2}).has_value());
  // A width with no height after it.
  EXPECT_FALSE(pick_window_icon(std::vector<std::uint32_t>{5}).has_value());
}

TEST(WindowIcon, ArgbBecomesStraightRgbaAndAllTransparentIconsBecomeOpaque) {
  // 0x80FF0000 becomes 255, 0, 0, 128: alpha moves last and the colour is not scaled by it. The
  // third pixel keeps alpha 0 because others in the image have some.
  const auto mixed = pick_window_icon(std::vector<std::uint32_t>{3, 1, 0x80FF0000, 0xFF00FF00, 0x000000FF});
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(mixed->rgba, (std::vector<std::uint8_t>{255, 0, 0, 128, 0, 255, 0, 255, 0, 0, 255, 0}));
  // Here no pixel has any alpha, so each one gets 255, even the all-zero pixel, which turns into
  // opaque black.
  const auto no_alpha = pick_window_icon(std::vector<std::uint32_t>{2, 1, 0x00123456, 0x00000000});
  ASSERT_TRUE(no_alpha.has_value());
  EXPECT_EQ(no_alpha->rgba, (std::vector<std::uint8_t>{0x12, 0x34, 0x56, 255, 0, 0, 0, 255}));
}

TEST(WindowIcon, Base64IsTheStandardPaddedFormAndTheUrlFormIsUnpadded) {
  struct Vector {
    const char* plain;
    const char* standard;
    const char* url;
  };
  // Lengths 0 to 6 cover every remainder of three: one byte left over gives two characters and
  // "==", two give three characters and "=".
  const Vector vectors[] = {
      {"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},         {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"}, {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.plain);
    const std::string text(v.plain);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    EXPECT_EQ(platform::base64_encode(bytes), v.standard);
    EXPECT_EQ(platform::base64_encode(bytes, platform::Base64::Url), v.url);
  }
  // These 24 bits split into the 6-bit values 62, 63, 62, 63, the only two for which the alphabets
  // differ.
  const std::vector<std::uint8_t> high = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(platform::base64_encode(high), "+/+/");
  EXPECT_EQ(platform::base64_encode(high, platform::Base64::Url), "-_-_");
}

TEST(WindowIcon, TheDataUrlDecodesBackToTheSamePixels) {
  IconImage image;
  image.width = 5;
  image.height = 3;
  // Unequal sides would expose swapped dimensions. Every fourth pixel has alpha 0 but still a
  // colour, which must survive the round trip. The casts wrap large values: for i = 14 the alpha
  // is 560, stored as 48.
  for (std::uint32_t i = 0; i < image.width * image.height; ++i) {
    image.rgba.push_back(static_cast<std::uint8_t>(i * 17));
    image.rgba.push_back(static_cast<std::uint8_t>(255 - i * 13));
    image.rgba.push_back(static_cast<std::uint8_t>(i * 7 + 3));
    image.rgba.push_back(static_cast<std::uint8_t>(i % 4 == 0 ? 0 : 40 * i));
  }
  const auto url = icon_data_url(image);
  ASSERT_TRUE(url.has_value());
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(url->substr(0, prefix.size()), prefix);
  const auto bytes = base64_decode(std::string_view(*url).substr(prefix.size()));
  ASSERT_TRUE(bytes.has_value());
  // Guards the begin() + 8 below, which needs at least eight bytes.
  ASSERT_GE(bytes->size(), 8U);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes->begin(), bytes->begin() + 8),
            (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
  const auto decoded = decode_png(*bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, image);
}

TEST(WindowIcon, ImagesThatCannotBeAnIconAreNotEncoded) {
  EXPECT_FALSE(encode_png(IconImage{}).has_value());
  // A 2x2 image needs 16 bytes, so this buffer is one short.
  EXPECT_FALSE(encode_png(IconImage{2, 2, std::vector<std::uint8_t>(15)}).has_value());
  // The buffer has the right size for 257x1, so the width alone is the reason to refuse; the next
  // line shows that 256 is still allowed.
  EXPECT_FALSE(encode_png(IconImage{257, 1, std::vector<std::uint8_t>(257 * 4)}).has_value());
  EXPECT_TRUE(encode_png(IconImage{256, 256, std::vector<std::uint8_t>(256 * 256 * 4, 7)}).has_value());
}

}  // namespace
}  // namespace olvarn::listening::sources
