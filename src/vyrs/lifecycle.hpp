// The lifecycle records of questions and cards, and the log that writes them: a "vyr.run" line per
// finished run in the application log, the card counters and latency samples of the session
// summary, and one metrics event per record.
//
//   RunModes run_modes;                                     // kept by the card loop between records
//   log_vyr_lifecycle(run_modes, *recorder, RequestRecord{...});   // "vyr.request" metrics event
//   log_vyr_lifecycle(run_modes, *recorder, DoneRecord{...});      // + "vyr.run mode=auto status=done ..."
//
// Every record's fields go to the metrics event under these names, absent optional values as null.
// The words in text fields ("auto", "settled", "server", ...) are filled by the producing code.
//
// Thread safety: the records are plain values. log_vyr_lifecycle runs on the card loop only; it
// takes the recorder's statistics lock for its counters and releases it before writing the line.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace olvarn::metrics {
class MetricsRecorder;
}

namespace olvarn::vyrs {

// "vyr.gate": the verdict on a finished turn of the other side.
struct GateRecord {
  std::string turn_id;
  std::string result;  // "candidate" or "rejected"
  std::optional<std::string> signal;    // candidates: the primary signal word
  std::optional<std::string> strength;  // candidates: "weak" or "strong"
  std::optional<std::string> reason;    // rejections: the reject word
  std::uint64_t words = 0;              // content words of the turn
};
// "vyr.candidate": written right after the gate record of a candidate.
struct CandidateRecord {
  std::string turn_id;
  std::string signal;
  std::vector<std::string> signals;  // every signal word found, in signal order
  bool has_question_mark = false;
  std::string strength;
};
// "vyr.request": a request starts.
struct RequestRecord {
  std::string vyr_id;
  std::string mode;            // "auto" or "manual"
  std::string detection_mode;  // "off", "assist" or "auto"
  std::uint32_t attempt = 1;
  std::uint64_t turns = 0;          // turns in the request's context
  std::uint64_t context_chars = 0;  // their texts in UTF-16 code units
  std::string fire_reason;          // "settled", "reply", "moved-on", "capped" or "manual"
  std::optional<std::uint64_t> settle_ms;  // automatic requests only
  std::uint64_t question_end_to_request_ms = 0;
};
// "vyr.superseded": a queued or running request was replaced.
struct SupersededRecord {
  std::optional<std::string> vyr_id;
  std::string stage;  // "queued" or "running"
  std::string by;     // "question", "reply-context", "continuation" or "manual"
};
// "vyr.skipped": a request or a waiting candidate was dropped.
struct SkippedRecord {
  std::optional<std::string> vyr_id;  // none when no card exists yet
  std::string stage;                  // "server", "detected" or "local"
  std::string reason;
};
// "vyr.detected": the server confirmed a question.
struct DetectedRecord {
  std::string vyr_id;
  std::string mode;
  std::string detection;  // the server's detection word
  std::uint64_t request_to_detected_ms = 0;
  std::uint64_t question_end_to_detected_ms = 0;
  std::optional<double> detect_ms;  // the server's own detection time
};
// "vyr.first_delta": the first answer text arrived.
struct FirstDeltaRecord {
  std::string vyr_id;
  std::string mode;
  std::uint64_t request_to_first_delta_ms = 0;
  std::uint64_t question_end_to_first_delta_ms = 0;
};
// "vyr.done": an answer ended.
struct DoneRecord {
  std::string vyr_id;
  std::string mode;
  std::uint64_t answer_chars = 0;
  std::uint64_t request_to_done_ms = 0;
  std::optional<double> detect_ms;  // the server's timing
  std::optional<double> first_delta_ms;
  std::optional<double> total_ms;
  std::uint64_t detect_input_tokens = 0;
  std::uint64_t detect_output_tokens = 0;
  std::uint64_t answer_input_tokens = 0;
  std::uint64_t answer_output_tokens = 0;
};
// "vyr.dismissed".
struct DismissedRecord {
  std::string vyr_id;
  std::string mode;
  std::string from;  // the card's status word before the dismissal
  std::uint64_t answer_chars = 0;
};
// "vyr.cancelled".
struct CancelledRecord {
  std::string vyr_id;
  std::string mode;
  std::string reason;  // "stopped", "replaced", "superseded" or "skipped"
  bool visible = false;
  std::uint64_t answer_chars = 0;
};
// "vyr.error".
struct ErrorRecord {
  std::string vyr_id;
  std::string mode;
  std::string kind;     // the failure kind word
  std::string failure;  // the failure class word
  bool visible = false;
};
// "vyr.capped": the gate refused a fire.
struct CappedRecord {
  std::string reason;
};
// "vyr.status": the emitted status changed.
struct StatusRecord {
  std::string state;
  bool auto_ = false;
  std::string detection_mode;
  std::optional<std::string> reason;
  std::optional<std::string> limit;  // the limit's reason word
};

using LifecycleRecord =
    std::variant<GateRecord, CandidateRecord, RequestRecord, SupersededRecord, SkippedRecord, DetectedRecord,
                 FirstDeltaRecord, DoneRecord, DismissedRecord, CancelledRecord, ErrorRecord, CappedRecord, StatusRecord>;

// "vyr.gate" ... "vyr.status".
[[nodiscard]] std::string_view event_name(const LifecycleRecord& record);

// The mode of each started request, for the "vyr.run" line of a skipped card. Emptied when it
// holds more than 256 ids and another request starts.
using RunModes = std::unordered_map<std::string, std::string>;

// How many card ids the recorder's card timing table keeps.
inline constexpr std::size_t kCardTimingLimit = 256;

// Writes the record: the "vyr.run" line (skipped with a card, done, cancelled, error), the session
// summary's counters and samples, then the metrics event. Never fails.
void log_vyr_lifecycle(RunModes& run_modes, metrics::MetricsRecorder& recorder, LifecycleRecord record);

}  // namespace olvarn::vyrs
