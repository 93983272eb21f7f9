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
#include "vyrs/orchestrator_types.hpp"
#include "vyrs/records.hpp"

namespace olvarn::vyrs {

// The code of a stream's error event; codes it does not know read as Unknown ("server-error").
enum class StreamErrorCode : std::uint8_t { DetectFailed = 0, AnswerFailed = 1, AnswerStopped = 2, Unknown = 3 };

// The failure kind an error code ends the request with.
[[nodiscard]] VyrFailureKind failure_kind(StreamErrorCode code);

// Times the server measured, in ms, as it wrote them (fractions and signs kept).
struct Timing {
  std::optional<double> detect_ms;
  std::optional<double> first_delta_ms;
  std::optional<double> total_ms;
  friend bool operator==(const Timing&, const Timing&) = default;
};


// The server confirmed a question (question and kind trimmed; kind "other" when not a word).
struct DetectedData {
  std::optional<std::string> question;
  std::string kind;
  std::vector<std::string> turn_ids;
  Detection detection = Detection::Unknown;  // server words it does not know: Unknown
  std::optional<double> detect_ms;
  friend bool operator==(const DetectedData&, const DetectedData&) = default;
};

struct SkippedData {
  SkipReason reason = SkipReason::Unknown;  // server words it does not know: Unknown
  Timing timing;
  RequestUsage usage;
  friend bool operator==(const SkippedData&, const SkippedData&) = default;
};

struct DeltaData {
  std::string text;
  friend bool operator==(const DeltaData&, const DeltaData&) = default;
};

struct DoneData {
  Timing timing;
  RequestUsage usage;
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
