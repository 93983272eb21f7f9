// What a card request reports: the records of the answer stream (detected, skipped, delta, done,
// error) and the events a running request sends to the card loop.
//
//   for (auto& event : events) std::visit(handler, event);   // VyrTransportEvent
//   // Knowledge, CitationsEvent, AcceptedEvent, DetectedData, DeltaData, then one terminal:
//   // SkippedData, DoneData or VyrFailure
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vyrs/failures.hpp"
#include "vyrs/records.hpp"

namespace olvarn::vyrs {

// How the server detected the question; words it does not know read as Unknown.
enum class DetectionStatus : std::uint8_t { Ok = 0, Fallback = 1, Off = 2, Unknown = 3 };
// Why the server found nothing to answer; words it does not know read as Unknown.
enum class SkipReason : std::uint8_t {
  NotAQuestion = 0,
  NoAssistanceNeeded = 1,
  Incomplete = 2,
  AlreadyAnswered = 3,
  Ambiguous = 4,
  Duplicate = 5,
  Unknown = 6,
};
// The code of a stream's error event; codes it does not know read as Unknown ("server-error").
enum class StreamErrorCode : std::uint8_t { DetectFailed = 0, AnswerFailed = 1, AnswerStopped = 2, Unknown = 3 };

// "ok", "fallback", "off", "unknown".
[[nodiscard]] std::string_view word(DetectionStatus status);
// "not-a-question" ... "duplicate", "unknown".
[[nodiscard]] std::string_view word(SkipReason reason);
// The failure kind an error code ends the request with.
[[nodiscard]] VyrFailureKind failure_kind(StreamErrorCode code);

// Times the server measured, in ms.
struct Timing {
  std::optional<double> detect_ms;
  std::optional<double> first_delta_ms;
  std::optional<double> total_ms;
  friend bool operator==(const Timing&, const Timing&) = default;
};

// Token counts of one request.
struct Usage {
  std::uint64_t detect_input_tokens = 0;
  std::uint64_t detect_output_tokens = 0;
  std::uint64_t answer_input_tokens = 0;
  std::uint64_t answer_output_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

// The server confirmed a question (question and kind trimmed; kind "other" when not a word).
struct DetectedData {
  std::optional<std::string> question;
  std::string kind;
  std::vector<std::string> turn_ids;
  DetectionStatus detection = DetectionStatus::Unknown;
  std::optional<double> detect_ms;
  friend bool operator==(const DetectedData&, const DetectedData&) = default;
};

struct SkippedData {
  SkipReason reason = SkipReason::Unknown;
  Timing timing;
  Usage usage;
  friend bool operator==(const SkippedData&, const SkippedData&) = default;
};

struct DeltaData {
  std::string text;
  friend bool operator==(const DeltaData&, const DeltaData&) = default;
};

struct DoneData {
  Timing timing;
  Usage usage;
  friend bool operator==(const DoneData&, const DoneData&) = default;
};

struct ErrorData {
  StreamErrorCode code = StreamErrorCode::Unknown;
  friend bool operator==(const ErrorData&, const ErrorData&) = default;
};

// The citations of an answer, each joined with its knowledge source.
struct CitationsEvent {
  std::vector<ResolvedCitation> citations;
  friend bool operator==(const CitationsEvent&, const CitationsEvent&) = default;
};

// The server accepted the request: ms from the request start to the reply head.
struct AcceptedEvent {
  std::uint64_t ms = 0;
  friend bool operator==(const AcceptedEvent&, const AcceptedEvent&) = default;
};

// One message from a running request to the card loop. SkippedData, DoneData and VyrFailure are
// terminal: nothing follows them.
using VyrTransportEvent =
    std::variant<Knowledge, CitationsEvent, AcceptedEvent, DetectedData, DeltaData, SkippedData, DoneData, VyrFailure>;

[[nodiscard]] inline bool is_terminal(const VyrTransportEvent& event) {
  return std::holds_alternative<SkippedData>(event) || std::holds_alternative<DoneData>(event) ||
         std::holds_alternative<VyrFailure>(event);
}

}  // namespace olvarn::vyrs
