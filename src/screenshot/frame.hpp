// The picture work of a screenshot: area-averaged scaling to RGB, PNG encoding, and the size
// ladder that keeps the stored PNG within 2 MiB with its longer side at most 1600 pixels.
//
//   auto rgb = convert_frame(bgra, PixelKind::bgra, 3840, 2160, 1600, 900);
//   auto picture = encode_within_limits(bgra, 3840, 2160);   // PNG, its size, the thumbnail URL
//
// Thread safety: pure functions (run them on the blocking pool).
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace olvarn::screenshot {

inline constexpr std::size_t kMaxPngBytes = 2'097'152;
inline constexpr std::uint32_t kSizeLadder[] = {1600, 1280, 1024, 800};
inline constexpr std::uint32_t kThumbnailSide = 320;

enum class PixelKind : std::uint8_t { bgra, rgb };

// The size with its longer side at most `limit` (rounded half up, at least 1), else unchanged.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height,
                                                                 std::uint32_t limit);

// Area averaging to a target no larger than the source; none ("bad-frame") for a larger target or
// a byte length that does not match.
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, std::string> convert_frame(std::span<const std::uint8_t> pixels,
                                                                                PixelKind kind, std::uint32_t width,
                                                                                std::uint32_t height, std::uint32_t to_width,
                                                                                std::uint32_t to_height);

// An 8-bit RGB PNG; none when it cannot be encoded.
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, std::string> encode_png(std::span<const std::uint8_t> rgb,
                                                                             std::uint32_t width, std::uint32_t height);

struct Picture {
  std::vector<std::uint8_t> png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string thumbnail;  // "data:image/png;base64,..."
};

// Tries each step of the size ladder until the PNG fits; the error is the failure's kind word
// ("bad-frame", "encode-failed", "too-large"). `encode` is the PNG encoder (replaceable in tests).
using PngEncoder = std::function<tl::expected<std::vector<std::uint8_t>, std::string>(
    std::span<const std::uint8_t>, std::uint32_t, std::uint32_t)>;
[[nodiscard]] tl::expected<Picture, std::string> encode_within_limits(std::span<const std::uint8_t> bgra,
                                                                     std::uint32_t width, std::uint32_t height,
                                                                     const PngEncoder& encode = encode_png);

}  // namespace olvarn::screenshot
