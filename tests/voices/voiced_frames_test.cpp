// Picking the voiced frames of a turn's window by their level against the loud frames.
#include <gtest/gtest.h>

#include <vector>

#include "voices/mod.hpp"

namespace {

using olvarn::voices::select_voiced_frames;

// Frames of constant level (RMS = |level|), each 160 samples, plus `tail` extra samples.
std::vector<float> frames(const std::vector<float>& levels, std::size_t tail = 0) {
  std::vector<float> x;
  for (const float l : levels) x.insert(x.end(), 160, l);
  x.insert(x.end(), tail, 0.9F);
  return x;
}

TEST(VoicedFrames, KeepsFramesAtATenthOfTheLoudLevel) {
  struct Case {
    const char* name;
    std::vector<float> levels;
    std::size_t tail;
    std::vector<float> kept;  // levels of the frames expected, in order
  };
  // 20 loud frames make the 95th percentile 0.5: the bar is 0.05.
  std::vector<float> loud_then_quiet(20, 0.5F);
  loud_then_quiet.insert(loud_then_quiet.end(), {0.052F, 0.048F, 0.001F, 0.06F});
  std::vector<float> loud_kept(20, 0.5F);
  loud_kept.insert(loud_kept.end(), {0.052F, 0.06F});
  for (const Case& c : {Case{"loud then near-silence", loud_then_quiet, 0, loud_kept},
                        Case{"silence above the floor stays", {0.0021F, 0.0022F, 0.0019F}, 0, {0.0021F, 0.0022F}},
                        Case{"all below the floor", {0.001F, 0.0F}, 0, {}},
                        Case{"partial frame dropped", {0.3F}, 159, {0.3F}},
                        Case{"no whole frame", {}, 100, {}}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(select_voiced_frames(frames(c.levels, c.tail)), frames(c.kept));
  }
}

}  // namespace
