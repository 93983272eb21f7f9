// Planning a change of what a running listening session transcribes. One pure function turns the
// session's on/off bookkeeping and the wanted values of the two channels into the ordered steps
// that the channel machinery carries out (switch messages, capture starts and stops, pause and
// resume records), and updates the bookkeeping at once: the plan states what is wanted, not what
// has been reached yet.
//
//   TranscriptionPlan plan;                                   // all off
//   auto steps = plan_transcription_change(plan, false, true, SwitchCause::user, PauseReason::user, now_ms);
//   // Switch{user, you, on}, StartCapture{them}, StartCapture{you}
//
// The "them" capture runs whenever any channel is on (its audio is the echo reference of "you");
// the "you" capture only while "you" is on.
//
// Thread safety: pure; callers hold the session lock.
#pragma once

#include "listening/status/status.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace olvarn::listening {

enum class SwitchCause : std::uint8_t { user = 0, silence = 1, failure = 2, limit = 3 };
[[nodiscard]] std::string_view switch_cause_word(SwitchCause cause);

struct TranscriptionPlan {
  std::optional<std::uint64_t> activeSinceMs;
  std::optional<std::uint64_t> pausedSinceMs;
  std::uint64_t activeTotalMs = 0;
  std::uint64_t pausedTotalMs = 0;
  std::uint32_t pauseCount = 0;
  bool them = false;
  bool you = false;
  bool themCaptureRunning = false;
  bool youCaptureRunning = false;
  std::optional<PauseReason> pauseReason;

  [[nodiscard]] bool wanted(Speaker s) const { return s == Speaker::Them ? them : you; }
  [[nodiscard]] bool& capture_running(Speaker s) { return s == Speaker::Them ? themCaptureRunning : youCaptureRunning; }
  friend bool operator==(const TranscriptionPlan&, const TranscriptionPlan&) = default;
};

struct SwitchStep {
  SwitchCause by = SwitchCause::user;
  Speaker channel = Speaker::Them;
  bool on = false;
  friend bool operator==(const SwitchStep&, const SwitchStep&) = default;
};
struct StartCaptureStep {
  Speaker channel = Speaker::Them;
  friend bool operator==(const StartCaptureStep&, const StartCaptureStep&) = default;
};
struct StopCaptureStep {
  Speaker channel = Speaker::Them;
  friend bool operator==(const StopCaptureStep&, const StopCaptureStep&) = default;
};
struct PauseStep {
  PauseReason reason = PauseReason::user;
  bool them = false;  // before the pause
  bool you = false;
  std::uint64_t activeMs = 0;
  friend bool operator==(const PauseStep&, const PauseStep&) = default;
};
struct ResumeStep {
  bool them = false;  // after the resume
  bool you = false;
  std::uint64_t pausedMs = 0;
  friend bool operator==(const ResumeStep&, const ResumeStep&) = default;
};
using ChannelStep = std::variant<SwitchStep, StartCaptureStep, StopCaptureStep, PauseStep, ResumeStep>;

// The steps from the plan's values to (them, you); changes the plan in place. Empty when nothing
// changes (the plan is then untouched).
[[nodiscard]] std::vector<ChannelStep> plan_transcription_change(TranscriptionPlan& plan, bool them, bool you,
                                                                 SwitchCause by, PauseReason pause_reason,
                                                                 std::uint64_t now_ms);

}  // namespace olvarn::listening
