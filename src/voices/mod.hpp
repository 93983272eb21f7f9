// The voice task's own steps that need no session: picking the voiced frames of a turn's window.
#pragma once

#include <span>
#include <vector>

namespace olvarn::voices {

// The samples of every 10 ms frame (160 samples; a final partial frame is dropped) whose RMS is at
// least max(0.1 × the 95th-percentile frame RMS, 0.002), in order, joined.
[[nodiscard]] std::vector<float> select_voiced_frames(std::span<const float> samples);

}  // namespace olvarn::voices
