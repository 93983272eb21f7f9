// Planning transcription changes: the step lists and the time bookkeeping.
#include "listening/plan.hpp"

#include <gtest/gtest.h>

namespace {

using namespace olvarn::listening;
using olvarn::audio::Speaker;

// Checks how a transcription plan turns a wanted on/off state for two channels into an ordered
// list of steps. plan_transcription_change() updates the plan it is given and returns the steps,
// so both are examined. The first test compares whole lists from prepared plans; the second
// carries one plan through several changes to check its times and counts.
constexpr auto T = Speaker::Them;
constexpr auto Y = Speaker::You;

TEST(TranscriptionPlan, TheStepListsOfTypicalChanges) {
  struct Case {
    const char* name;
    TranscriptionPlan start;
    bool them;
    bool you;
    std::vector<ChannelStep> steps;
  };
  TranscriptionPlan you_on;
  you_on.you = true;
  // The T capture runs although only you is on. In these cases it stops when both channels go off,
  // while the Y capture stops with its own channel.
  you_on.themCaptureRunning = you_on.youCaptureRunning = true;
  // Active since 0 and changed at 1000, so switching both off reports 1000 ms of activity.
  you_on.activeSinceMs = 0;
  TranscriptionPlan both = you_on;
  both.them = true;
  TranscriptionPlan them_only = you_on;
  them_only.them = true;
  them_only.you = false;
  them_only.youCaptureRunning = false;
  TranscriptionPlan paused;
  // Paused at 400 and resumed at 1000 gives the 600 in the expected ResumeStep.
  paused.pausedSinceMs = 400;
  paused.pauseReason = PauseReason::silence;
  const std::vector<Case> cases = {
      {"you on first", TranscriptionPlan{}, false, true,
       {SwitchStep{SwitchCause::user, Y, true}, StartCaptureStep{T}, StartCaptureStep{Y}}},
      {"them on while you is on", you_on, true, true, {SwitchStep{SwitchCause::user, T, true}}},
      {"you off while them is on", both, true, false, {SwitchStep{SwitchCause::user, Y, false}, StopCaptureStep{Y}}},
      {"them off while you stays on", both, false, true, {SwitchStep{SwitchCause::user, T, false}}},
      {"both off", both, false, false,
       {SwitchStep{SwitchCause::user, T, false}, SwitchStep{SwitchCause::user, Y, false}, StopCaptureStep{Y},
        StopCaptureStep{T}, PauseStep{PauseReason::user, true, true, 1000}}},
      {"them on after a pause", paused, true, false,
       {ResumeStep{true, false, 600}, SwitchStep{SwitchCause::user, T, true}, StartCaptureStep{T}}},
      {"nothing to change", them_only, true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TranscriptionPlan plan = c.start;
    // The order of steps matters as well: a resume comes first, switches come before captures
    // start or stop, and a pause comes last.
    EXPECT_EQ(plan_transcription_change(plan, c.them, c.you, SwitchCause::user, PauseReason::user, 1000), c.steps);
    if (c.steps.empty()) {
      // With nothing to do, the plan must stay untouched, including its times.
      EXPECT_EQ(plan, c.start);
    }
  }
}

TEST(TranscriptionPlan, TimesAddUpAndNeverGoNegative) {
  TranscriptionPlan plan;
  (void)plan_transcription_change(plan, true, false, SwitchCause::user, PauseReason::user, 100);
  EXPECT_EQ(plan.activeSinceMs, 100u);
  // A clock reading before the active start gives 0, not a wrapped value.
  auto steps = plan_transcription_change(plan, false, false, SwitchCause::silence, PauseReason::silence, 50);
  // 50 - 100 is held at 0. The flags record which channels were on before the pause.
  EXPECT_EQ(std::get<PauseStep>(steps.back()), (PauseStep{PauseReason::silence, true, false, 0}));
  EXPECT_EQ(plan.pauseCount, 1u);
  EXPECT_EQ(plan.pauseReason, PauseReason::silence);
  steps = plan_transcription_change(plan, false, true, SwitchCause::user, PauseReason::user, 10);
  // The pause began at 50 and ends at 10, so its length is held at 0 too.
  EXPECT_EQ(std::get<ResumeStep>(steps.front()), (ResumeStep{false, true, 0}));
  EXPECT_FALSE(plan.pauseReason);
  (void)plan_transcription_change(plan, false, false, SwitchCause::limit, PauseReason::limit, 2010);
  // Active from 10 to 2010 adds 2000 to the 0 of the first stretch.
  EXPECT_EQ(plan.activeTotalMs, 2000u);
  EXPECT_EQ(plan.pauseCount, 2u);
}

}  // namespace
