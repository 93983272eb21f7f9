// Speech fixtures made at build time with espeak-ng and sox (see CMakeLists.txt), and the small
// signal measures for the audio tests (signal_measures.hpp).
#pragma once

#include "signal_measures.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace olvarn::audio::testing {

inline std::string fixture_path(const std::string& name) { return std::string(OLVARN_AUDIO_FIXTURES) + "/" + name; }

// A raw file of 16 kHz mono signed 16-bit samples from the fixture folder; empty when missing.
inline std::vector<std::int16_t> load_fixture(const std::string& name) {
  const std::string path = fixture_path(name);
  auto out = read_raw_samples(path);
  if (out.empty()) ADD_FAILURE() << "fixture missing: " << path;
  return out;
}

}  // namespace olvarn::audio::testing
