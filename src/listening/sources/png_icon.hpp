// Window icons as PNG data URLs: choosing one image from a window's icon property, converting it
// to RGBA rows, encoding it as PNG and wrapping it in a data URL.
//
//   auto image = pick_window_icon(cardinals);           // the largest image of at most 256x256
//   if (image) icon = icon_data_url(*image);            // "data:image/png;base64,iVBOR..."
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace olvarn::listening::sources {

inline constexpr std::uint32_t kMaxIconSide = 256;

// Straight (not premultiplied) RGBA pixels, rows from the top.
struct IconImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes

  friend bool operator==(const IconImage&, const IconImage&) = default;
};

// From a window icon property (repeated: width, height, then width * height ARGB cardinals with
// alpha in the high byte), the largest image whose sides are 1 to 256 pixels (the first of equal
// areas); none when there is none. An image whose alpha is zero everywhere is taken as opaque.
[[nodiscard]] std::optional<IconImage> pick_window_icon(std::span<const std::uint32_t> cardinals);

// The image as a PNG file (8 bits per channel with alpha); none when it cannot be encoded.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> encode_png(const IconImage& image);

// "data:image/png;base64," and the base64 of the PNG form; none when it cannot be encoded.
[[nodiscard]] std::optional<std::string> icon_data_url(const IconImage& image);

}  // namespace olvarn::listening::sources
