// The records that enter and leave the card orchestrator's step: its settings, the inputs (bus
// events, request updates, card commands, ticks), a fired question, the request content that goes to
// the server, and the effects (start or abort a request, emit a card or the status, write a
// lifecycle record, answer an Answer press), applied by the card task in list order.
//
//   VyrConfig config;                                     // the session's fixed settings
//   std::vector<VyrEffect> effects = handle_vyr_input(state, TickInput{}, now_ms);
//   for (auto& effect : effects) std::visit(apply, effect);
//
// All times are u64 milliseconds: the step's own on the card session clock (since the card task
// started), turn times as the transcript gives them.
//
// Thread safety: plain values.
#pragma once

#include "transcript/turn.hpp"
#include "vyrs/classifier.hpp"
#include "vyrs/records.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace olvarn::vyrs {

// The session's card settings; the values are the ones every session uses.
struct VyrConfig {
  std::uint64_t settle_question_mark_ms = 450;  // settle time of a candidate with a question mark
  std::uint64_t settle_plain_ms = 900;          // ... and without one
  std::uint64_t continuation_gap_ms = 2000;     // a turn of the other side this soon continues a question
  std::uint64_t lookback_gap_ms = 1500;         // a tag question takes in a statement this close before
  std::uint64_t reply_min_words = 2;            // content words of a user reply that fires a candidate
  std::uint64_t reply_delay_ms = 250;           // ... starting at least this long after the question
  std::uint64_t candidate_max_age_ms = 60000;   // a longer candidate fires as capped
  std::uint64_t candidate_max_turns = 12;       // ... so does one of this many turns
  std::uint64_t rolling_window_ms = 60000;
  std::uint64_t rolling_max_requests = 12;      // automatic requests per rolling window
  std::uint64_t session_max_requests = 720;     // automatic requests per session
  std::uint64_t session_max_auto_cards = 100;   // automatic cards shown per session
  std::uint64_t duplicate_window_ms = 300000;   // a question asked again this soon is a duplicate
  std::uint64_t error_pause_ms = 60000;         // pause after error_streak failures in a row
  std::uint64_t rate_limit_min_ms = 5000;
  std::uint64_t rate_limit_max_ms = 120000;
  std::uint64_t rate_limit_default_ms = 60000;
  std::uint64_t slow_down_min_ms = 5000;
  std::uint64_t slow_down_max_ms = 900000;
  std::uint64_t slow_down_default_ms = 60000;
  std::uint32_t error_streak = 3;
  std::uint64_t context_window_ms = 180000;     // request context: turns that ended this long before
  std::uint64_t context_max_turns = 40;
  std::uint64_t context_max_chars = 6000;       // UTF-16 units of all turn texts
  std::uint64_t context_turn_max_chars = 2000;  // UTF-16 units of one turn text
  std::uint64_t context_after_turns = 4;
  std::uint64_t context_recent_questions = 5;
  std::uint64_t context_recent_window_ms = 600000;
  std::uint64_t queued_max_wait_ms = 10000;     // a queued request older than this is stale
  std::uint64_t incomplete_hold_ms = 2000;      // hold of a question the server called incomplete
  std::uint64_t manual_batch_ms = 700;          // Answer waits this long for an open turn
  std::uint64_t emit_throttle_ms = 100;         // between two emissions of a streaming card
  std::uint64_t max_visible_cards = 50;
  std::uint64_t answer_max_chars = 8000;        // characters of one answer
};

// Why a candidate fired.
enum class FireReason : std::uint8_t { Settled = 0, Reply = 1, MovedOn = 2, Capped = 3 };
// "settled", "reply", "moved-on", "capped".
[[nodiscard]] std::string_view word(FireReason reason);

// A question ready to be asked.
struct FireRequest {
  std::vector<std::string> turn_ids;  // the question's turns, in the order added
  std::string trigger_turn_id;        // the latest of them
  std::uint64_t first_start_ms = 0;   // transcript time
  std::uint64_t question_end_ms = 0;  // transcript time
  std::uint64_t created_at_ms = 0;    // session clock
  std::uint64_t fired_at_ms = 0;      // session clock
  bool question_mark = false;
  FireReason reason = FireReason::Settled;
  Signal signal = Signal::SemanticReview;
  friend bool operator==(const FireRequest&, const FireRequest&) = default;
};

// One turn of a request's context.
struct ContextTurn {
  std::string id;
  std::string text;  // possibly cut, then starting with "…"
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;  // never below start_ms
  Speaker speaker = Speaker::Them;
  friend bool operator==(const ContextTurn&, const ContextTurn&) = default;
};

// What a card request sends: the question's turn, the conversation around it and earlier questions.
struct VyrRequest {
  std::string trigger_turn_id;
  std::vector<ContextTurn> turns;              // oldest first
  std::vector<std::string> recent_questions;   // oldest first
  bool manual = false;                         // body "mode": "manual" or "auto"
  bool answer = true;                          // body "action": "detect-and-answer" or "detect-only"
  friend bool operator==(const VyrRequest&, const VyrRequest&) = default;
};

enum class PauseReason : std::uint8_t { SessionCap = 0, RateLimited = 1, Errors = 2 };
enum class UnavailableReason : std::uint8_t { NotConfigured = 0, SignedOut = 1, AgentMissing = 2, UpdateRequired = 3 };
// "session-cap", "rate-limited", "errors".
[[nodiscard]] std::string_view word(PauseReason reason);
// "not-configured", "signed-out", "agent-missing", "update-required".
[[nodiscard]] std::string_view word(UnavailableReason reason);

// The class of a failed request, which decides what happens to detection afterwards.
enum class FailureClass : std::uint8_t {
  Unreachable = 0,
  ServiceDown = 1,
  Stream = 2,
  RateLimited = 3,
  NotConfigured = 4,
  SignedOut = 5,
  AgentMissing = 6,
  Refused = 7,
  Other = 8,
};
// "unreachable", "service-down", "stream", "rate-limited", "not-configured", "signed-out",
// "agent-missing", "refused", "other".
[[nodiscard]] std::string_view word(FailureClass failure);

struct RequestFailure {
  FailureClass kind = FailureClass::Other;
  std::optional<std::uint64_t> retry_ms;          // rate-limited and refused
  LimitReason limit = LimitReason::AnswersUsedUp;  // refused only
  friend bool operator==(const RequestFailure&, const RequestFailure&) = default;
};

// How the server's detection ran.
enum class Detection : std::uint8_t { Ok = 0, Fallback = 1, Off = 2, Unknown = 3 };
// "ok", "fallback", "off", "unknown".
[[nodiscard]] std::string_view word(Detection detection);

// Why the server skipped a question.
enum class SkipReason : std::uint8_t {
  NotAQuestion = 0,
  NoAssistanceNeeded = 1,
  Incomplete = 2,
  AlreadyAnswered = 3,
  Ambiguous = 4,
  Duplicate = 5,
  Unknown = 6,
};
// "not-a-question", "no-assistance-needed", "incomplete", "already-answered", "ambiguous",
// "duplicate", "unknown".
[[nodiscard]] std::string_view word(SkipReason reason);

// Token counts the server reported for a request.
struct RequestUsage {
  std::uint64_t detect_input_tokens = 0;
  std::uint64_t detect_output_tokens = 0;
  std::uint64_t answer_input_tokens = 0;
  std::uint64_t answer_output_tokens = 0;
  friend bool operator==(const RequestUsage&, const RequestUsage&) = default;
};

// The server's own timing of a request, in ms.
struct RequestTiming {
  std::optional<std::uint64_t> detect_ms;
  std::optional<std::uint64_t> first_delta_ms;
  std::optional<std::uint64_t> total_ms;
  friend bool operator==(const RequestTiming&, const RequestTiming&) = default;
};

// Updates of the running request, as the card task passes them on.
struct RequestDetected {
  std::optional<std::string> question;  // the server's wording
  std::optional<std::string> kind;
  std::vector<std::string> turn_ids;    // the turns the server says hold the question
  Detection detection = Detection::Unknown;
  std::optional<std::uint64_t> detect_ms;
  friend bool operator==(const RequestDetected&, const RequestDetected&) = default;
};
struct RequestKnowledge {
  Knowledge knowledge;
  friend bool operator==(const RequestKnowledge&, const RequestKnowledge&) = default;
};
struct RequestCitations {
  std::vector<ResolvedCitation> citations;
  friend bool operator==(const RequestCitations&, const RequestCitations&) = default;
};
struct RequestSkipped {
  SkipReason reason = SkipReason::Unknown;
  friend bool operator==(const RequestSkipped&, const RequestSkipped&) = default;
};
struct RequestDelta {
  std::string text;
  friend bool operator==(const RequestDelta&, const RequestDelta&) = default;
};
struct RequestDone {
  RequestUsage usage;
  RequestTiming timing;
  friend bool operator==(const RequestDone&, const RequestDone&) = default;
};
struct RequestFailed {
  RequestFailure failure;
  std::string kind;       // the failure kind word ("http-429", "detect-timeout", ...)
  std::string user_text;  // what the card shows
  friend bool operator==(const RequestFailed&, const RequestFailed&) = default;
};
using RequestUpdate = std::variant<RequestDetected, RequestKnowledge, RequestCitations, RequestSkipped,
                                   RequestDelta, RequestDone, RequestFailed>;

// Lifecycle records, one per notable moment of a question and its card; each is written as the
// metrics event named in its comment, fields in declared order (absent optionals as null).
struct GateRecord {  // "vyr.gate"
  std::string turn_id;
  std::string result;  // "candidate" or "rejected"
  std::optional<std::string> signal;
  std::optional<std::string> strength;
  std::optional<std::string> reason;
  std::uint64_t words = 0;
  friend bool operator==(const GateRecord&, const GateRecord&) = default;
};
struct CandidateRecord {  // "vyr.candidate"
  std::string turn_id;
  std::string signal;
  std::vector<std::string> signals;
  bool has_question_mark = false;
  std::string strength;
  friend bool operator==(const CandidateRecord&, const CandidateRecord&) = default;
};
struct RequestRecord {  // "vyr.request"
  std::string vyr_id;
  std::string mode;            // "auto" or "manual"
  std::string detection_mode;  // "off", "assist" or "auto"
  std::uint32_t attempt = 1;
  std::uint64_t turns = 0;
  std::uint64_t context_chars = 0;  // UTF-16 units of the context's turn texts
  std::string fire_reason;          // a FireReason word, or "manual"
  std::optional<std::uint64_t> settle_ms;
  std::uint64_t question_end_to_request_ms = 0;
  friend bool operator==(const RequestRecord&, const RequestRecord&) = default;
};
struct SupersededRecord {  // "vyr.superseded"
  std::optional<std::string> vyr_id;
  std::string stage;  // "queued" or "running"
  std::string by;     // "question", "reply-context", "continuation" or "manual"
  friend bool operator==(const SupersededRecord&, const SupersededRecord&) = default;
};
struct SkippedRecord {  // "vyr.skipped"
  std::optional<std::string> vyr_id;
  std::string stage;   // "server", "detected" or "local"
  std::string reason;
  friend bool operator==(const SkippedRecord&, const SkippedRecord&) = default;
};
struct DetectedRecord {  // "vyr.detected"
  std::string vyr_id;
  std::string mode;
  std::string detection;
  std::uint64_t request_to_detected_ms = 0;
  std::uint64_t question_end_to_detected_ms = 0;
  std::optional<std::uint64_t> detect_ms;
  friend bool operator==(const DetectedRecord&, const DetectedRecord&) = default;
};
struct FirstDeltaRecord {  // "vyr.first_delta"
  std::string vyr_id;
  std::string mode;
  std::uint64_t request_to_first_delta_ms = 0;
  std::uint64_t question_end_to_first_delta_ms = 0;
  friend bool operator==(const FirstDeltaRecord&, const FirstDeltaRecord&) = default;
};
struct DoneRecord {  // "vyr.done"
  std::string vyr_id;
  std::string mode;
  std::uint64_t answer_chars = 0;
  std::uint64_t request_to_done_ms = 0;
  RequestTiming timing;  // detect_ms, first_delta_ms, total_ms
  RequestUsage usage;    // the four token counts
  friend bool operator==(const DoneRecord&, const DoneRecord&) = default;
};
struct DismissedRecord {  // "vyr.dismissed"
  std::string vyr_id;
  std::string mode;
  std::string from;  // the card's status word before
  std::uint64_t answer_chars = 0;
  friend bool operator==(const DismissedRecord&, const DismissedRecord&) = default;
};
struct CancelledRecord {  // "vyr.cancelled"
  std::string vyr_id;
  std::string mode;
  std::string reason;  // a CancelReason word
  bool visible = false;
  std::uint64_t answer_chars = 0;
  friend bool operator==(const CancelledRecord&, const CancelledRecord&) = default;
};
struct ErrorRecord {  // "vyr.error"
  std::string vyr_id;
  std::string mode;
  std::string kind;     // the failure kind word
  std::string failure;  // the FailureClass word
  bool visible = false;
  friend bool operator==(const ErrorRecord&, const ErrorRecord&) = default;
};
struct CappedRecord {  // "vyr.capped"
  std::string reason;
  friend bool operator==(const CappedRecord&, const CappedRecord&) = default;
};
struct StatusRecord {  // "vyr.status"
  std::string state;
  bool auto_ = false;
  std::string detection_mode;
  std::optional<std::string> reason;
  std::optional<std::string> limit;
  friend bool operator==(const StatusRecord&, const StatusRecord&) = default;
};
using LifecycleRecord =
    std::variant<GateRecord, CandidateRecord, RequestRecord, SupersededRecord, SkippedRecord, DetectedRecord,
                 FirstDeltaRecord, DoneRecord, DismissedRecord, CancelledRecord, ErrorRecord, CappedRecord,
                 StatusRecord>;
// The metrics event name of a record: "vyr.gate" ... "vyr.status".
[[nodiscard]] std::string_view event_name(const LifecycleRecord& record);

// Inputs of the step.
struct BusInput {  // one event of the session bus
  transcript::SessionEvent event;
};
struct TranscriptReplacedInput {  // the transcript as re-read after the bus lagged
  std::vector<TranscriptTurn> turns;
};
struct TransportInput {  // an update of a request
  std::uint64_t request_id = 0;
  RequestUpdate update;
};
struct ManualInput {  // an Answer press, possibly retrying a card
  std::optional<std::string> retry_of;
  std::uint64_t reply_id = 0;
};
struct DismissInput {
  std::string vyr_id;
};
struct SetModeInput {
  DetectionMode mode = DetectionMode::Assist;
};
struct RefreshLimitsInput {};
struct TickInput {};
struct StopInput {};
using VyrInput = std::variant<BusInput, TranscriptReplacedInput, TransportInput, ManualInput, DismissInput,
                              SetModeInput, RefreshLimitsInput, TickInput, StopInput>;

// Effects of the step, in the order they must be applied.
struct StartRequest {
  std::string vyr_id;
  VyrRequest request;
  std::uint64_t request_id = 0;
  friend bool operator==(const StartRequest&, const StartRequest&) = default;
};
struct AbortRequest {  // abort the running request if it has this id
  std::uint64_t request_id = 0;
  friend bool operator==(const AbortRequest&, const AbortRequest&) = default;
};
struct EmitVyr {  // "vyr:vyr", and the meeting mirror
  Vyr vyr;
  friend bool operator==(const EmitVyr&, const EmitVyr&) = default;
};
struct EmitStatus {  // "vyr:status"
  VyrStatus status;
  friend bool operator==(const EmitStatus&, const EmitStatus&) = default;
};
struct LogRecord {
  LifecycleRecord record;
  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};
struct Reply {  // the answer to one Answer press: the card's id, or a refusal sentence
  tl::expected<std::string, std::string> result;
  std::uint64_t reply_id = 0;
  friend bool operator==(const Reply&, const Reply&) = default;
};
using VyrEffect = std::variant<StartRequest, AbortRequest, EmitVyr, EmitStatus, LogRecord, Reply>;

}  // namespace olvarn::vyrs
