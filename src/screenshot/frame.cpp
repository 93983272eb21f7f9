/*
 * Turns a raw BGRA frame into a PNG that stays within the size limit, plus a small thumbnail as a
 * data URL. encode_within_limits walks the size ladder: fit_within picks the dimensions,
 * convert_frame averages the pixels down to RGB, and the first PNG that is small enough wins.
 * Nothing is shared between calls, and failures travel up as kind strings.
 */
#include "screenshot/frame.hpp"

#include <png.h>

#include <algorithm>
#include <cstring>

#include "listening/sources/png_icon.hpp"
#include "platform/encoding.hpp"

namespace olvarn::screenshot {

// Keeps the aspect ratio, rounds to nearest and never enlarges. With a limit of 1280, 2560x1440
// becomes 1280x720; with a limit of 1000, 3000x1 would round to a height of 0, so each side is
// held at 1 or more.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t limit) {
  const std::uint64_t longer = std::max(width, height);
  if (longer <= limit) return {width, height};
  const auto scale = [&](std::uint64_t side) {
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (side * limit + longer / 2) / longer));
  };
  return {scale(width), scale(height)};
}

tl::expected<std::vector<std::uint8_t>, std::string> convert_frame(std::span<const std::uint8_t> pixels, PixelKind kind,
                                                                  std::uint32_t width, std::uint32_t height,
                                                                  std::uint32_t to_width, std::uint32_t to_height) {
  const std::size_t bpp = kind == PixelKind::bgra ? 4 : 3;
  // Enlarging is refused because it would leave some boxes without a pixel, and the average below
  // would divide by zero.
  if (to_width == 0 || to_height == 0 || to_width > width || to_height > height ||
      pixels.size() != std::size_t{width} * height * bpp) {
    return tl::unexpected(std::string("bad-frame"));
  }
  std::vector<std::uint8_t> out(std::size_t{to_width} * to_height * 3);
  // Byte offsets within a source pixel; green is at 1 in both layouts.
  const std::size_t red = kind == PixelKind::bgra ? 2 : 0;
  const std::size_t blue = kind == PixelKind::bgra ? 0 : 2;
  if (to_width == width && to_height == height) {  // every box is one pixel
    for (std::size_t i = 0, n = std::size_t{width} * height; i < n; ++i) {
      out[i * 3] = pixels[i * bpp + red];
      out[i * 3 + 1] = pixels[i * bpp + 1];
      out[i * 3 + 2] = pixels[i * bpp + blue];
    }
    return out;
  }
  // Box edges along x, shared by every row.
  std::vector<std::uint32_t> xs(to_width + 1);
  // Neighbouring boxes share an edge, so no column is skipped or counted twice. Going from 5
  // columns to 2 gives the edges 0, 2 and 5, boxes of 2 and 3 columns. The product is 64-bit so
  // that it cannot overflow.
  for (std::uint32_t i = 0; i <= to_width; ++i) xs[i] = static_cast<std::uint32_t>(std::uint64_t{i} * width / to_width);
  for (std::uint32_t j = 0; j < to_height; ++j) {
    const auto y0 = static_cast<std::uint32_t>(std::uint64_t{j} * height / to_height);
    const auto y1 = static_cast<std::uint32_t>(std::uint64_t{j + 1} * height / to_height);
    for (std::uint32_t i = 0; i < to_width; ++i) {
      std::uint64_t sum[3] = {0, 0, 0};
      for (std::uint32_t y = y0; y < y1; ++y) {
        const std::uint8_t* row = pixels.data() + std::size_t{y} * width * bpp;
        for (std::uint32_t x = xs[i]; x < xs[i + 1]; ++x) {
          const std::uint8_t* p = row + std::size_t{x} * bpp;
          sum[0] += p[red];
          sum[1] += p[1];
          sum[2] += p[blue];
        }
      }
      const std::uint64_t count = std::uint64_t{y1 - y0} * (xs[i + 1] - xs[i]);
      std::uint8_t* o = out.data() + (std::size_t{j} * to_width + i) * 3;
      // Adding half the count rounds to nearest: a sum of 10 over 4 pixels gives 3, not 2.
      for (int c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>((sum[c] + count / 2) / count);
    }
  }
  return out;
}

tl::expected<std::vector<std::uint8_t>, std::string> encode_png(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                               std::uint32_t height) {
  if (width == 0 || height == 0 || rgb.size() != std::size_t{width} * height * 3) {
    return tl::unexpected(std::string("encode-failed"));
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  image.flags = PNG_IMAGE_FLAG_FAST;  // quicker filters and compression: a screenshot is encoded while the user waits
  png_alloc_size_t size = 0;
  // With no buffer, libpng only reports the size needed; the second call does the writing.
  if (png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr) == 0 || size == 0) {
    png_image_free(&image);
    return tl::unexpected(std::string("encode-failed"));
  }
  std::vector<std::uint8_t> bytes(size);
  if (png_image_write_to_memory(&image, bytes.data(), &size, 0, rgb.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return tl::unexpected(std::string("encode-failed"));
  }
  png_image_free(&image);
  // size now holds the bytes really written, so any excess is cut off.
  bytes.resize(size);
  return bytes;
}

tl::expected<Picture, std::string> encode_within_limits(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                                       std::uint32_t height, const PngEncoder& encode) {
  // Each step scales from the full frame again, so losses do not add up from step to step.
  for (const std::uint32_t limit : kSizeLadder) {
    const auto [w, h] = fit_within(width, height, limit);
    auto rgb = convert_frame(bgra, PixelKind::bgra, width, height, w, h);
    if (!rgb) return tl::unexpected(rgb.error());
    auto png = encode(*rgb, w, h);
    if (!png) return tl::unexpected(png.error());
    // Only an oversized PNG moves on to the next limit; an error ends the search at once.
    if (png->size() > kMaxPngBytes) continue;
    const auto [tw, th] = fit_within(w, h, kThumbnailSide);
    // Made from the already reduced RGB picture, which has no more pixels to average than the full
    // frame.
    auto small = convert_frame(*rgb, PixelKind::rgb, w, h, tw, th);
    if (!small) return tl::unexpected(small.error());
    auto thumb = encode_png(*small, tw, th);
    if (!thumb) return tl::unexpected(thumb.error());
    return Picture{std::move(*png), w, h, "data:image/png;base64," + platform::base64_encode(*thumb)};
  }
  return tl::unexpected(std::string("too-large"));
}

}  // namespace olvarn::screenshot
