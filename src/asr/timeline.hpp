// The recognition timeline and the transcript engine's input record. The provider times its words
// in milliseconds of the audio received on the connection; `map_to_capture_time` maps an update's
// start and end through the connection's record of sent 50 ms frames back to the instants at which
// that audio was captured and sent, wraps the event into an `SttEvent` and queues it for the
// engine.
//
//   SttEventSender engine = events_queue;                       // UnboundedQueue<SttEvent>
//   map_to_capture_time(engine, Speaker::Them, connection_number, sent_log, std::move(event), now);
//   ...
//   auto item = co_await events_queue.pop();                    // in the engine
//   if (item->kind() == SttEventKind::ConnectionEnded) ...
//
// Thread safety: the functions are pure or touch only the queue, which any thread may use.
#pragma once

#include "asr/framing.hpp"
#include "asr/recognition.hpp"
#include "asr/types.hpp"
#include "runtime/queue.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

namespace olvarn::voices {
// Defined by voice identification, which alone produces and reads its assignments.
struct VoiceAssignmentBatch;
}  // namespace olvarn::voices

namespace olvarn::asr {

// How a connection ended; the words are "stop", "rotate", "idle", "disconnect", "failed".
enum class ConnectionEnd : std::uint8_t { Stop = 0, Rotate = 1, Idle = 2, Disconnect = 3, Failed = 4 };
[[nodiscard]] std::string_view connection_end_word(ConnectionEnd end);

// Where an update's start or end lies: the send record of the frame holding it, with the capture
// instant moved on by the offset inside that frame.
using FramePoint = SentFrameTimes;

struct RecognitionTiming {
  std::uint64_t audio_sent_ms = 0;  // audio sent on the connection so far
  std::optional<FramePoint> start;
  std::optional<FramePoint> end;
  std::optional<Instant> first_frame_sent;  // while the connection's first record is kept
};

// A recognition event of kinds 0..7 with its timing and origin.
struct SttRecognition {
  RecognitionEvent event;
  Instant received_at;                      // just before the provider message was parsed
  std::optional<RecognitionTiming> timing;  // Interim and Final only
  std::uint32_t connection = 0;
  Speaker channel = Speaker::Them;
};

struct SttConnectionEnded {
  std::uint32_t connection = 0;
  ConnectionEnd end = ConnectionEnd::Stop;
  Speaker channel = Speaker::Them;
};

struct SttVoiceAssignments {
  std::shared_ptr<const voices::VoiceAssignmentBatch> batch;
};

// The kind numbers every producer and the engine share.
enum class SttEventKind : std::uint8_t {
  Began = 0,
  SpeechStarted = 1,
  Interim = 2,
  Final = 3,
  FinalizeDone = 4,
  Processed = 5,
  Finished = 6,
  ProviderError = 7,
  ConnectionEnded = 8,
  VoiceAssignments = 9,
};

struct SttEvent {
  std::variant<SttRecognition, SttConnectionEnded, SttVoiceAssignments> item;
  [[nodiscard]] SttEventKind kind() const;
};

using SttEventSender = runtime::UnboundedQueue<SttEvent>;

// The timing of an update spanning [start_ms, end_ms] of provider audio on a connection whose
// send record is `sent`.
[[nodiscard]] RecognitionTiming compute_timing(const SentLog& sent, std::uint64_t start_ms, std::uint64_t end_ms);

// Builds the recognition item (timing for Interim and Final only) and queues it; a closed queue
// drops it silently. Never blocks.
void map_to_capture_time(SttEventSender& engine, Speaker channel, std::uint32_t connection, const SentLog& sent,
                         RecognitionEvent event, Instant received_at);

}  // namespace olvarn::asr
