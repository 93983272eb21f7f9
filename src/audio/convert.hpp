// Conversion of device packets to the program's one audio format: 16 kHz, mono, signed 16-bit.
//
//   Resampler resampler(stream->format());             // fresh for every opened stream
//   std::vector<std::int16_t> out;
//   downmix_and_resample(resampler, packet.data, packet.frames, packet.silent, out);   // appends
//
// The channels are averaged, then the mono signal is resampled by linear interpolation with the
// read position carried from packet to packet, so packets of any size join without a seam. There
// is deliberately no anti-aliasing filter: speech recognition is fed the same samples on every
// platform, and at 48 kHz the output is simply every third input sample.
//
// Thread safety: a Resampler belongs to one stream and one thread.
#pragma once

#include "audio/capture.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace olvarn::audio {

class Resampler {
 public:
  explicit Resampler(CaptureFormat format);

  [[nodiscard]] const CaptureFormat& format() const { return format_; }
  // Input samples per output sample (3.0 for 48 kHz).
  [[nodiscard]] double step() const { return step_; }
  // Read position of the next output sample, in input samples of the next packet (starts at 1.0).
  [[nodiscard]] double position() const { return position_; }
  // The last mono sample of the previous packet (starts at 0.0).
  [[nodiscard]] float last() const { return last_; }

 private:
  friend void downmix_and_resample(Resampler& r, std::span<const std::byte> bytes, std::uint32_t frames,
                                   bool silent, std::vector<std::int16_t>& out);
  CaptureFormat format_;
  double step_;
  double position_ = 1.0;
  float last_ = 0.0F;
  std::vector<float> mono_;  // scratch, reused for every packet
};

// Appends the packet's 16 kHz mono samples to `out`. `silent` packets stand for `frames` frames of
// silence; otherwise only the complete frames inside `bytes` are converted (at most `frames`).
// Never blocks; allocates only when the scratch buffer or `out` must grow.
void downmix_and_resample(Resampler& r, std::span<const std::byte> bytes, std::uint32_t frames, bool silent,
                          std::vector<std::int16_t>& out);

}  // namespace olvarn::audio
