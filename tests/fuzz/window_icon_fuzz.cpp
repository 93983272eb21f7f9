// Another X client's _NET_WM_ICON: the images are read within the property (a width and height
// that claim more pixels than there are end it), the one taken has sides of 1 to 256 and exactly
// its pixels, it is the largest such image, and its PNG form decodes to the same pixels.
#include "listening/sources/png_icon.hpp"

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.hpp"

namespace {

using namespace olvarn::listening::sources;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The property's 32-bit items, as Xlib hands them over (each in a long, here cut to 32 bits).
  std::vector<std::uint32_t> cardinals(size / 4);
  if (!cardinals.empty()) std::memcpy(cardinals.data(), data, cardinals.size() * 4);

  const auto icon = pick_window_icon(cardinals);
  // The largest fitting image, walked independently.
  std::uint64_t best = 0;
  for (std::size_t at = 0; at + 2 <= cardinals.size();) {
    const std::uint64_t w = cardinals[at];
    const std::uint64_t h = cardinals[at + 1];
    if (w * h > cardinals.size() - at - 2) break;
    if (w >= 1 && h >= 1 && w <= kMaxIconSide && h <= kMaxIconSide && w * h > best) best = w * h;
    at += 2 + w * h;
  }
  if (!icon) {
    FUZZ_CHECK(best == 0);
    return 0;
  }
  FUZZ_CHECK(icon->width >= 1 && icon->width <= kMaxIconSide);
  FUZZ_CHECK(icon->height >= 1 && icon->height <= kMaxIconSide);
  FUZZ_CHECK(icon->rgba.size() == std::size_t{icon->width} * icon->height * 4);
  FUZZ_CHECK(std::uint64_t{icon->width} * icon->height == best);

  const auto png = encode_png(*icon);
  FUZZ_CHECK(png.has_value());
  png_image read;
  std::memset(&read, 0, sizeof read);
  read.version = PNG_IMAGE_VERSION;
  FUZZ_CHECK(png_image_begin_read_from_memory(&read, png->data(), png->size()) != 0);
  read.format = PNG_FORMAT_RGBA;
  FUZZ_CHECK(read.width == icon->width && read.height == icon->height);
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(read));
  FUZZ_CHECK(png_image_finish_read(&read, nullptr, pixels.data(), 0, nullptr) != 0);
  png_image_free(&read);
  FUZZ_CHECK(pixels == icon->rgba);
  return 0;
}
