/*
 * Turns each capture notice into metrics records and into issue fields of the channel's listening
 * status. The two paths are independent: the metrics path carries state between notices in the
 * stream's tracker, while the status path keeps none and overwrites the fields from the notice at
 * hand. Each status change is one StatusCell update, so an issue's kind and text change together
 * before the warning is derived.
 */
#include "listening/supervisor/capture_notices.hpp"

#include "runtime/clock.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <utility>

namespace olvarn::listening {

namespace {

using nlohmann::ordered_json;

// Handles the working side of a stream. One Opened can write two records: a first open that
// follows an Issue gives "capture.open" and then "capture.restored".
void record_opened(CaptureTracker& tracker, metrics::MetricsRecorder& metrics, Speaker channel, CaptureStream stream,
                   const audio::CaptureOpened& opened, asr::Instant now) {
  const std::string_view cause = audio::open_cause_word(opened.cause);
  ordered_json fields{{"channel", audio::speaker_word(channel)},
                      {"stream", capture_stream_word(stream)},
                      {"cause", cause},
                      {"sample_rate", opened.format.sample_rate},
                      {"channels", opened.format.channels},
                      {"format", audio::sample_type_word(opened.format)},
                      {"aec", opened.native_echo_cancellation}};
  // Device changes are recorded every time, whereas a plain reopen after the first Opened adds
  // nothing here and shows up only as a restore, if an outage was running.
  if (opened.cause == audio::OpenCause::DefaultDeviceChanged || opened.cause == audio::OpenCause::AecReferenceChanged) {
    metrics.record_metric("capture.device_change", std::move(fields));
  } else if (opened.cause == audio::OpenCause::Opened && !tracker.opened_once) {
    metrics.record_metric("capture.open", std::move(fields));
  }
  if (tracker.down_since) {
    metrics.record_metric("capture.restored", ordered_json{{"channel", audio::speaker_word(channel)},
                                                           {"stream", capture_stream_word(stream)},
                                                           {"down_ms", runtime::whole_ms(now - *tracker.down_since)},
                                                           {"cause", cause}});
    // Ends the outage, so a further Opened without a new Issue reports no second restore.
    tracker.down_since.reset();
  }
  // Set whatever the cause was, so a stream whose first Opened was a device change writes no
  // "capture.open" until the tracker is reset.
  tracker.opened_once = true;
}

}  // namespace

std::string_view capture_stream_word(CaptureStream stream) {
  return stream == CaptureStream::voice ? "voice" : "reference";
}

void record_capture_metrics(CaptureTracker& tracker, metrics::MetricsRecorder& metrics, Speaker channel,
                            CaptureStream stream, const CaptureNotice& notice, asr::Instant now) {
  if (const auto* opened = std::get_if<audio::CaptureOpened>(&notice)) {
    record_opened(tracker, metrics, channel, stream, *opened, now);
    return;
  }
  const auto& issue = std::get<audio::CaptureIssue>(notice);
  // Only the first Issue dates the outage: Issues at 1000 ms and 1400 ms, then Opened at 3500 ms,
  // give down_ms 2500, not 2100.
  if (!tracker.down_since) tracker.down_since = now;
  metrics.record_metric("capture.unavailable", ordered_json{{"channel", audio::speaker_word(channel)},
                                                            {"stream", capture_stream_word(stream)},
                                                            {"issue", audio::log_word(issue.kind)}});
}

void set_capture_issue_status(StatusCell& status, Speaker channel, const CaptureNotice& notice) {
  const auto* issue = std::get_if<audio::CaptureIssue>(&notice);
  // The change runs before update returns, so capturing the pointer into the notice by reference
  // is sound. No epoch is checked, unlike in StatusCell::set_capture_issue.
  status.update([&](ListeningStatus& s, StatusCell::Internals&) {
    ChannelStatus& ch = s.channel(channel);
    if (issue) {
      ch.captureIssue = issue->kind;
      ch.captureIssueText = issue->message;
    } else {
      ch.captureIssue.reset();
      ch.captureIssueText.reset();
    }
  });
}

// Kept apart from the capture issue, so a failing reference never overwrites or clears the
// channel's own problem.
void set_reference_issue_status(StatusCell& status, Speaker channel, const CaptureNotice& notice) {
  const auto* issue = std::get_if<audio::CaptureIssue>(&notice);
  status.update([&](ListeningStatus& s, StatusCell::Internals&) {
    ChannelStatus& ch = s.channel(channel);
    if (issue) {
      ch.referenceIssue = issue->kind;
      ch.referenceIssueText = issue->message;
    } else {
      ch.referenceIssue.reset();
      ch.referenceIssueText.reset();
    }
  });
}

void set_reference_lost_status(StatusCell& status, Speaker channel) {
  status.update([&](ListeningStatus& s, StatusCell::Internals&) {
    ChannelStatus& ch = s.channel(channel);
    ch.referenceIssue = audio::CaptureIssueKind::Other;
    // The field owns its text, hence the copy from the constant view.
    ch.referenceIssueText = std::string(kReferenceLostText);
  });
}

void clear_capture_issue_status(StatusCell& status, Speaker channel) {
  status.update([&](ListeningStatus& s, StatusCell::Internals&) {
    ChannelStatus& ch = s.channel(channel);
    ch.captureIssue.reset();
    ch.captureIssueText.reset();
  });
}

}  // namespace olvarn::listening
