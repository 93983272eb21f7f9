// Reading icons back in tests: base64 decoding and PNG decoding with libpng's simplified API.
#pragma once

#include "listening/sources/png_icon.hpp"

#include <png.h>

#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace olvarn::listening::testing {

// Packs four characters into 24 bits and then takes bytes from the top: "TWE=" has digits 19, 22,
// 4 and 0, so v is 0x4D6100 and one '=' leaves the two bytes 4D 61. Empty text gives an empty
// vector, not nullopt.
inline std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t at = 0; at < text.size(); at += 4) {
    std::uint32_t v = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[at + k];
      // Stays 0 for '=', so padding shifts in zero bits. After the first '=' any other character
      // is refused.
      std::size_t digit = 0;
      if (c == '=') {
        ++pad;
      } else if (pad > 0 || (digit = kAlphabet.find(c)) == std::string_view::npos) {
        return std::nullopt;
      }
      v = (v << 6) | static_cast<std::uint32_t>(digit);
    }
    // Padding is accepted only in the last group, and at most two characters of it.
    if (pad > 2 || (pad > 0 && at + 4 != text.size())) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

inline std::optional<sources::IconImage> decode_png(const std::vector<std::uint8_t>& bytes) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) == 0) return std::nullopt;
  // Set after the header is read, which fills in the file's own format, and before PNG_IMAGE_SIZE,
  // which computes the buffer size from it.
  png.format = PNG_FORMAT_RGBA;
  sources::IconImage image;
  image.width = png.width;
  image.height = png.height;
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  if (png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr) == 0) {
    png_image_free(&png);
    return std::nullopt;
  }
  return image;
}

// The image inside an icon data URL; none when the URL is not a PNG data URL.
inline std::optional<sources::IconImage> decode_icon_url(std::string_view url) {
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  // substr stops at the end of a short URL, which then simply compares unequal.
  if (url.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const auto bytes = base64_decode(url.substr(kPrefix.size()));
  if (!bytes) return std::nullopt;
  return decode_png(*bytes);
}

}  // namespace olvarn::listening::testing
