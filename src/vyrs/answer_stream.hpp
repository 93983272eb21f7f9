// The answer stream of a card request: each server event read as its record, checked against the
// stream's phase, and turned into the events the card loop receives.
//
//   AnswerStream stream(request_turn_ids, trigger_turn_id, /*detect_only=*/!answer);
//   StreamStep step = apply_stream_event(stream, dispatch_vyr_event(server_event));
//   for (auto& event : step.events) send(std::move(event));   // none, one or two
//   if (step.progress) progress_at = now;                      // restarts the phase deadline
//   if (stream.phase == StreamPhase::Finished) stop reading;
//
// Records are read strictly: one JSON value, as an object (members in any order, unknown ones
// skipped, none twice, required ones present with their types) or as an array of the values in
// field order. Order rules, the 12-turn cut of the detected turn ids and the 8000-character answer
// bound are applied by apply_stream_event.
//
// Thread safety: an AnswerStream belongs to one request job; the functions are otherwise pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vyrs/stream_records.hpp"

namespace olvarn::server_stream {
struct ServerEvent;
}

namespace olvarn::vyrs {

enum class StreamPhase : std::uint8_t { AwaitingDetection = 0, AwaitingAnswer = 1, Answering = 2, Finished = 3 };

inline constexpr std::uint64_t kAnswerLimitChars = 8000;
inline constexpr std::size_t kDetectedTurnIdsLimit = 12;

// The state of one accepted request's stream.
struct AnswerStream {
  AnswerStream(std::vector<std::string> request_turn_ids_, std::string trigger_turn_id_, bool detect_only_)
      : detect_only(detect_only_),
        request_turn_ids(std::move(request_turn_ids_)),
        trigger_turn_id(std::move(trigger_turn_id_)) {}

  StreamPhase phase = StreamPhase::AwaitingDetection;
  bool detect_only = false;
  std::vector<std::string> request_turn_ids;
  std::string trigger_turn_id;
  std::optional<Knowledge> knowledge;
  std::uint64_t answer_chars = 0;
  std::uint64_t answer_limit = kAnswerLimitChars;
};

// An event whose name the stream does not read, or knowledge or citations that could not be read.
struct IgnoredEvent {};
// A detected, skipped, delta, done or error event whose data is not its record.
struct MalformedEvent {};
struct CitationList {
  std::vector<Citation> citations;
};

using ParsedStreamEvent = std::variant<IgnoredEvent, MalformedEvent, DetectedData, SkippedData, DeltaData, DoneData,
                                       ErrorData, Knowledge, CitationList>;

// Reads one server event (detected events normalised). Keeps no state.
[[nodiscard]] ParsedStreamEvent dispatch_vyr_event(const server_stream::ServerEvent& event);

struct StreamStep {
  std::vector<VyrTransportEvent> events;  // in sending order
  bool progress = false;                  // the phase changed or answer text was applied
};

// Applies a read event to the stream state.
[[nodiscard]] StreamStep apply_stream_event(AnswerStream& stream, ParsedStreamEvent event);

// The detected ids that name the trigger or a request turn, cut to the 12 around the trigger.
[[nodiscard]] std::vector<std::string> cap_detected_turn_ids(const AnswerStream& stream,
                                                             const std::vector<std::string>& turn_ids);

// Unicode scalar values in UTF-8 text (bytes that do not continue a sequence).
[[nodiscard]] std::uint64_t count_chars(std::string_view text);

}  // namespace olvarn::vyrs
