/*
 * Turns one device packet into output samples in two passes. The first fills the resampler's
 * scratch buffer with mono floats, the second walks that buffer in fractional steps and appends
 * rounded 16-bit values. Read position and last sample pass from call to call, so packets must
 * come in stream order.
 */
#include "audio/convert.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

namespace olvarn::audio {

namespace {

// Rounds half away from zero and clamps to the 16-bit range. A NaN (a broken float device) is
// silence rather than undefined behaviour.
std::int16_t to_sample(float v) {
  if (std::isnan(v)) return 0;
  const float r = std::round(std::clamp(v, -32768.0F, 32767.0F));
  return static_cast<std::int16_t>(r);
}

}  // namespace

Resampler::Resampler(CaptureFormat format)
    : format_(format), step_(static_cast<double>(format.sample_rate) / static_cast<double>(kOutputRate)) {
  assert(format.sample_rate > 0 && "a stream with no sample rate is refused when it opens");
}

void downmix_and_resample(Resampler& r, std::span<const std::byte> bytes, std::uint32_t frames, bool silent,
                          std::vector<std::int16_t>& out) {
  auto& mono = r.mono_;
  mono.clear();

  if (silent) {
    if (frames == 0) return;
    mono.assign(frames, 0.0F);
  } else {
    const std::size_t channels = r.format_.channels;
    const std::size_t sample_bytes = r.format_.is_i16 ? 2 : 4;
    // At least 1, so that zero channels cannot divide by zero before the check below returns.
    const std::size_t frame_bytes = std::max<std::size_t>(channels * sample_bytes, 1);
    const std::size_t count = std::min<std::size_t>(frames, bytes.size() / frame_bytes);
    if (count == 0 || channels == 0) return;
    const float scale = 1.0F / static_cast<float>(channels);
    mono.resize(count);
    const std::byte* p = bytes.data();
    for (std::size_t f = 0; f < count; ++f) {
      float sum = 0.0F;
      for (std::size_t c = 0; c < channels; ++c) {
        if (r.format_.is_i16) {
          std::int16_t v = 0;
          std::memcpy(&v, p, sizeof v);
          sum += static_cast<float>(v) * (1.0F / 32768.0F);
        } else {
          float v = 0.0F;
          std::memcpy(&v, p, sizeof v);
          sum += v;
        }
        p += sample_bytes;
      }
      mono[f] = sum * scale;
    }
  }

  const std::size_t n = mono.size();
  assert(n > 0);
  assert(r.position_ >= 0.0);
  auto whole = [](double position) { return static_cast<std::size_t>(position); };
  std::size_t i = whole(r.position_);
  while (i < n) {
    const float m = static_cast<float>(r.position_ - static_cast<double>(i));
    // Position k means mono[k - 1], and 0 means the previous packet's last sample. At 2.75 the
    // output is a quarter of mono[1] plus three quarters of mono[2].
    const float prev = i == 0 ? r.last_ : mono[i - 1];
    out.push_back(to_sample((m * mono[i] + (1.0F - m) * prev) * 32767.0F));
    r.position_ += r.step_;
    i = whole(r.position_);
  }
  // A whole position n needs no later sample, so it leaves now instead of with the next packet. At
  // step 1 and 160 frames this is the 160th output.
  if (i == n && r.position_ == std::floor(r.position_)) {
    out.push_back(to_sample(mono[n - 1] * 32767.0F));
    r.position_ += r.step_;
  }
  r.last_ = mono[n - 1];
  // Rebases onto the next packet: 480 frames at step 3 end at 481, which becomes 1.
  r.position_ -= static_cast<double>(n);
}

}  // namespace olvarn::audio
