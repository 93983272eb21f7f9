/*
 * Converts a window's packed ARGB icon data into a PNG data URL. pick_window_icon walks the
 * size-prefixed images and copies out the largest acceptable one as RGBA bytes; icon_data_url
 * passes such an image through encode_png, which checks its dimensions again, and adds the base64
 * prefix.
 */
#include "listening/sources/png_icon.hpp"

#include <png.h>

#include <cstring>

#include "platform/encoding.hpp"

namespace olvarn::listening::sources {

std::optional<IconImage> pick_window_icon(std::span<const std::uint32_t> cardinals) {
  std::optional<std::size_t> best_at;
  std::uint64_t best_area = 0;
  std::uint32_t best_width = 0;
  std::uint32_t best_height = 0;
  // `at` never passes the end, because an image is stepped over only after its area was found to
  // fit; the subtraction therefore cannot wrap.
  for (std::size_t at = 0; cardinals.size() - at >= 2;) {
    const std::uint32_t width = cardinals[at];
    const std::uint32_t height = cardinals[at + 1];
    // Widened before multiplying: 65536 x 65536 would be 0 in 32 bits and pass the length check
    // below.
    const std::uint64_t area = std::uint64_t{width} * height;
    const std::size_t left = cardinals.size() - at - 2;
    if (area > left) break;  // a cut-off image ends the property
    const bool fits = width >= 1 && height >= 1 && width <= kMaxIconSide && height <= kMaxIconSide;
    if (fits && area > best_area) {
      best_at = at + 2;
      best_area = area;
      best_width = width;
      best_height = height;
    }
    // Images that are too large or have a zero side are stepped over too, so a usable one behind
    // them is still found.
    at += 2 + static_cast<std::size_t>(area);
  }
  if (!best_at) return std::nullopt;

  const auto pixels = cardinals.subspan(*best_at, static_cast<std::size_t>(best_area));
  // Must be known before converting, since a single pixel with alpha makes the whole image keep
  // its alpha values.
  bool any_alpha = false;
  for (const std::uint32_t argb : pixels) any_alpha = any_alpha || (argb >> 24) != 0;
  IconImage image;
  image.width = best_width;
  image.height = best_height;
  image.rgba.reserve(pixels.size() * 4);
  for (const std::uint32_t argb : pixels) {
    // The cardinal 0x80FF0000 becomes the bytes FF 00 00 80; with no alpha anywhere, 0x00FF0000
    // becomes FF 00 00 FF.
    image.rgba.push_back(static_cast<std::uint8_t>(argb >> 16));
    image.rgba.push_back(static_cast<std::uint8_t>(argb >> 8));
    image.rgba.push_back(static_cast<std::uint8_t>(argb));
    image.rgba.push_back(any_alpha ? static_cast<std::uint8_t>(argb >> 24) : std::uint8_t{255});
  }
  return image;
}

std::optional<std::vector<std::uint8_t>> encode_png(const IconImage& image) {
  // libpng reads as many pixels as the dimensions say, so the buffer length must match them
  // exactly.
  if (image.width == 0 || image.height == 0 || image.width > kMaxIconSide || image.height > kMaxIconSide ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return std::nullopt;
  }
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call only measures.
  if (png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr) == 0 || size == 0) {
    png_image_free(&png);
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(size);
  if (png_image_write_to_memory(&png, bytes.data(), &size, 0, image.rgba.data(), 0, nullptr) == 0) {
    png_image_free(&png);
    return std::nullopt;
  }
  png_image_free(&png);
  // `size` now holds the bytes actually written, so any excess is cut off.
  bytes.resize(size);
  return bytes;
}

std::optional<std::string> icon_data_url(const IconImage& image) {
  const auto png = encode_png(image);
  if (!png) return std::nullopt;
  return "data:image/png;base64," + platform::base64_encode(*png);
}

}  // namespace olvarn::listening::sources
