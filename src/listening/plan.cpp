/*
 * Compares the wanted channels with the plan, updates the plan at once and returns the steps that
 * bring the session into line. Steps come in the order resume, switches, capture stops, capture
 * starts, pause. The capture flags change here, before the capture itself has been started or
 * stopped.
 */
#include "listening/plan.hpp"

namespace olvarn::listening {

std::string_view switch_cause_word(SwitchCause cause) {
  switch (cause) {
    case SwitchCause::user: return "user";
    case SwitchCause::silence: return "silence";
    case SwitchCause::failure: return "failure";
    case SwitchCause::limit: return "limit";
  }
  return "user";
}

std::vector<ChannelStep> plan_transcription_change(TranscriptionPlan& plan, bool them, bool you, SwitchCause by,
                                                   PauseReason pause_reason, std::uint64_t now_ms) {
  std::vector<ChannelStep> steps;
  const bool them0 = plan.them;
  const bool you0 = plan.you;
  if (them == them0 && you == you0) return steps;
  const bool any = them || you;

  if (!them0 && !you0) {
    if (plan.pausedSinceMs) {
      // Paused at 60000 and resumed at 90000 adds 30000; a reading earlier than the pause adds 0
      // instead of wrapping.
      const std::uint64_t paused = now_ms >= *plan.pausedSinceMs ? now_ms - *plan.pausedSinceMs : 0;
      plan.pausedTotalMs += paused;
      steps.emplace_back(ResumeStep{them, you, paused});
    }
    plan.pausedSinceMs.reset();
    plan.activeSinceMs = now_ms;
    plan.pauseReason.reset();
  }

  plan.them = them;
  plan.you = you;
  if (them != them0) steps.emplace_back(SwitchStep{by, Speaker::Them, them});
  if (you != you0) steps.emplace_back(SwitchStep{by, Speaker::You, you});

  if (plan.youCaptureRunning && !you) {
    plan.youCaptureRunning = false;
    steps.emplace_back(StopCaptureStep{Speaker::You});
  }
  // The Them capture runs while either channel is on, so switching on You alone from a pause
  // starts both, and it stops only when both are off.
  if (plan.themCaptureRunning && !any) {
    plan.themCaptureRunning = false;
    steps.emplace_back(StopCaptureStep{Speaker::Them});
  }
  if (any && !plan.themCaptureRunning) {
    plan.themCaptureRunning = true;
    steps.emplace_back(StartCaptureStep{Speaker::Them});
  }
  if (you && !plan.youCaptureRunning) {
    plan.youCaptureRunning = true;
    steps.emplace_back(StartCaptureStep{Speaker::You});
  }

  if (!any) {
    std::uint64_t active = 0;
    // No start time, or one later than now, counts as no active time.
    if (plan.activeSinceMs && *plan.activeSinceMs <= now_ms) active = now_ms - *plan.activeSinceMs;
    plan.activeSinceMs.reset();
    plan.activeTotalMs += active;
    plan.pauseCount += 1;
    plan.pausedSinceMs = now_ms;
    plan.pauseReason = pause_reason;
    steps.emplace_back(PauseStep{pause_reason, them0, you0, active});
  }
  return steps;
}

}  // namespace olvarn::listening
