/*
 * Turns positions in the provider's audio time into capture and send instants and passes
 * recognition events on to the engine's queue. map_to_capture_time wraps an event and, for interim
 * and final updates, has compute_timing look up both ends in the log of sent frames. Frames are
 * numbered from the connection's start and the log may have dropped the oldest, so an end can stay
 * without a point.
 */
#include "asr/timeline.hpp"

#include <algorithm>
#include <utility>

namespace olvarn::asr {

std::string_view connection_end_word(ConnectionEnd end) {
  switch (end) {
    case ConnectionEnd::Stop:
      return "stop";
    case ConnectionEnd::Rotate:
      return "rotate";
    case ConnectionEnd::Idle:
      return "idle";
    case ConnectionEnd::Disconnect:
      return "disconnect";
    case ConnectionEnd::Failed:
      return "failed";
  }
  return "stop";
}

SttEventKind SttEvent::kind() const {
  if (const auto* recognition = std::get_if<SttRecognition>(&item)) {
    // Holds only while the alternatives of RecognitionEvent stand in the order of kinds 0 to 7.
    return static_cast<SttEventKind>(recognition->event.index());
  }
  if (std::holds_alternative<SttConnectionEnded>(item)) return SttEventKind::ConnectionEnded;
  return SttEventKind::VoiceAssignments;
}

namespace {

// Needs at least one sent frame, or total - 1 wraps around; compute_timing returns early on an
// empty log. With 50 ms frames and 3 of them sent, t = 120 gives frame 2 and offset 20, while t =
// 400 is held to frame 2 and offset 50, the end of the sent audio.
std::optional<FramePoint> locate(const SentLog& sent, std::uint64_t t) {
  const std::uint64_t total = sent.frames_sent();
  const std::uint64_t n = std::min<std::uint64_t>(t / kFrameMs, total - 1);
  const std::uint64_t offset = std::min<std::uint64_t>(t >= n * kFrameMs ? t - n * kFrameMs : 0, kFrameMs);
  if (n < sent.evicted()) return std::nullopt;
  // The first kept entry is frame number evicted(), so with 5 dropped, frame 7 is entry 2.
  const SentFrameTimes& record = sent.entries()[static_cast<std::size_t>(n - sent.evicted())];
  FramePoint point{std::nullopt, record.sent_at};
  if (record.captured_at) point.captured_at = *record.captured_at + std::chrono::milliseconds(offset);
  return point;
}

}  // namespace

RecognitionTiming compute_timing(const SentLog& sent, std::uint64_t start_ms, std::uint64_t end_ms) {
  RecognitionTiming timing;
  timing.audio_sent_ms = sent.audio_sent_ms();
  if (sent.entries().empty()) return timing;
  timing.start = locate(sent, start_ms);
  timing.end = locate(sent, end_ms);
  // After an eviction the front entry is a later frame than the connection's first.
  if (sent.evicted() == 0) timing.first_frame_sent = sent.entries().front().sent_at;
  return timing;
}

void map_to_capture_time(SttEventSender& engine, Speaker channel, std::uint32_t connection, const SentLog& sent,
                         RecognitionEvent event, Instant received_at) {
  SttRecognition item{std::move(event), received_at, std::nullopt, connection, channel};
  // The event has been moved into item, so its times are read from there.
  if (const auto* interim = std::get_if<Interim>(&item.event)) {
    item.timing = compute_timing(sent, interim->update.start_ms, interim->update.end_ms);
  } else if (const auto* final = std::get_if<Final>(&item.event)) {
    item.timing = compute_timing(sent, final->update.start_ms, final->update.end_ms);
  }
  (void)engine.push(SttEvent{std::move(item)});
}

}  // namespace olvarn::asr
