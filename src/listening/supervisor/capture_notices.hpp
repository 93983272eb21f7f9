// What a channel supervisor makes of a capture's notices (device opened, capture unavailable): the
// capture metrics of the session's metrics file and the capture issues of the listening status.
// A channel has two capture streams in the metrics: "voice" (its own capture) and "reference"
// (the system-audio capture that serves as echo reference while "them" is one application).
//
//   CaptureTracker voice;
//   record_capture_metrics(voice, *metrics, Speaker::You, CaptureStream::voice, notice, clock.now());
//   set_capture_issue_status(*status, Speaker::You, notice);
//
// Per stream: working → Issue ("capture.unavailable", the outage starts) → further Issues (one
// more "capture.unavailable" each) → Opened ("capture.restored" with the outage's length).
// "capture.open" is written once per stream between resets, on its first Opened with cause opened.
//
// Thread safety: a tracker belongs to one supervisor. The functions take the recorder's and the
// status cell's own locks, one at a time.
#pragma once

#include "asr/types.hpp"
#include "audio/capture.hpp"
#include "listening/status/status.hpp"
#include "metrics/recorder.hpp"

#include <optional>
#include <string_view>
#include <variant>

namespace olvarn::listening {

// A capture notice as the supervisor keeps it.
using CaptureNotice = std::variant<audio::CaptureOpened, audio::CaptureIssue>;

enum class CaptureStream : std::uint8_t { voice = 0, reference = 1 };
// "voice" or "reference".
[[nodiscard]] std::string_view capture_stream_word(CaptureStream stream);

// The state of one capture stream.
struct CaptureTracker {
  std::optional<asr::Instant> down_since;  // first Issue of the current outage; none while working
  bool opened_once = false;                // an Opened was seen since the last reset

  void reset() {
    down_since.reset();
    opened_once = false;
  }
};

// The echo warning shown when the reference capture ends by itself.
inline constexpr std::string_view kReferenceLostText =
    "Olvarn can't hear the system audio, so echo from your speakers may reach the transcript. A headset avoids it.";

// Writes the notice's capture metrics and moves the tracker on (see above); `now` dates the outage.
void record_capture_metrics(CaptureTracker& tracker, metrics::MetricsRecorder& metrics, Speaker channel,
                            CaptureStream stream, const CaptureNotice& notice, asr::Instant now);

// The channel's captureIssue and captureIssueText: the Issue's kind and message, cleared by Opened.
void set_capture_issue_status(StatusCell& status, Speaker channel, const CaptureNotice& notice);
// The channel's referenceIssue and referenceIssueText likewise.
void set_reference_issue_status(StatusCell& status, Speaker channel, const CaptureNotice& notice);
// The reference capture ended by itself: referenceIssue other with kReferenceLostText.
void set_reference_lost_status(StatusCell& status, Speaker channel);
// Clears the channel's captureIssue and captureIssueText (the capture stopped).
void clear_capture_issue_status(StatusCell& status, Speaker channel);

}  // namespace olvarn::listening
