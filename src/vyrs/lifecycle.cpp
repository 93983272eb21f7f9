/*
 * Sends each lifecycle record through three steps in a fixed order: run_line writes the
 * application log, count updates the session statistics, and a fields overload builds the JSON of
 * the metrics event. The record's held type selects the branch in each step. Two tables carry
 * facts from one record to the next: RunModes remembers a request's mode for a later skip, and the
 * recorder's timing table remembers whether a card is automatic. A card's request record therefore
 * has to arrive before its other records; otherwise the skip line shows "-" as the mode and the
 * card's latencies add no samples.
 */
#include "vyrs/lifecycle.hpp"

#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "metrics/recorder.hpp"

namespace olvarn::vyrs {

namespace {

using Json = nlohmann::ordered_json;
constexpr const char* kTarget = "vyr_lib::vyrs";
// The size is compared before the insert and with >, so the map can reach 257 entries; the next
// request then clears it and stores itself as the single entry.
constexpr std::size_t kRunModesLimit = 256;

// Writes an explicit null for an absent value, so a record type yields the same set of keys
// whether or not its optional fields are filled.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::string decimal_or_dash(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : std::string("-");
}

// There is one overload per record type, picked by the generic lambda in log_vyr_lifecycle. A type
// added to LifecycleRecord needs its own overload here or that visit stops compiling. The ordered
// JSON type keeps the keys in the order listed.
Json fields(const GateRecord& r) {
  return {{"turn_id", r.turn_id},        {"result", r.result},        {"signal", or_null(r.signal)},
          {"strength", or_null(r.strength)}, {"reason", or_null(r.reason)}, {"words", r.words}};
}
Json fields(const CandidateRecord& r) {
  return {{"turn_id", r.turn_id},
          {"signal", r.signal},
          {"signals", r.signals},
          {"has_question_mark", r.has_question_mark},
          {"strength", r.strength}};
}
Json fields(const RequestRecord& r) {
  return {{"vyr_id", r.vyr_id},
          {"mode", r.mode},
          {"detection_mode", r.detection_mode},
          {"attempt", r.attempt},
          {"turns", r.turns},
          {"context_chars", r.context_chars},
          {"fire_reason", r.fire_reason},
          {"settle_ms", or_null(r.settle_ms)},
          {"question_end_to_request_ms", r.question_end_to_request_ms}};
}
Json fields(const SupersededRecord& r) { return {{"vyr_id", or_null(r.vyr_id)}, {"stage", r.stage}, {"by", r.by}}; }
Json fields(const SkippedRecord& r) {
  return {{"vyr_id", or_null(r.vyr_id)}, {"stage", r.stage}, {"reason", r.reason}};
}
Json fields(const DetectedRecord& r) {
  return {{"vyr_id", r.vyr_id},
          {"mode", r.mode},
          {"detection", r.detection},
          {"request_to_detected_ms", r.request_to_detected_ms},
          {"question_end_to_detected_ms", r.question_end_to_detected_ms},
          {"detect_ms", or_null(r.detect_ms)}};
}
Json fields(const FirstDeltaRecord& r) {
  return {{"vyr_id", r.vyr_id},
          {"mode", r.mode},
          {"request_to_first_delta_ms", r.request_to_first_delta_ms},
          {"question_end_to_first_delta_ms", r.question_end_to_first_delta_ms}};
}
// Flattens the nested timing and usage structs into top-level keys. request_to_done_ms is measured
// by the card loop, while the three optional times come with the finished request and may be null.
Json fields(const DoneRecord& r) {
  return {{"vyr_id", r.vyr_id},
          {"mode", r.mode},
          {"answer_chars", r.answer_chars},
          {"request_to_done_ms", r.request_to_done_ms},
          {"detect_ms", or_null(r.timing.detect_ms)},
          {"first_delta_ms", or_null(r.timing.first_delta_ms)},
          {"total_ms", or_null(r.timing.total_ms)},
          {"detect_input_tokens", r.usage.detect_input_tokens},
          {"detect_output_tokens", r.usage.detect_output_tokens},
          {"answer_input_tokens", r.usage.answer_input_tokens},
          {"answer_output_tokens", r.usage.answer_output_tokens}};
}
Json fields(const DismissedRecord& r) {
  return {{"vyr_id", r.vyr_id}, {"mode", r.mode}, {"from", r.from}, {"answer_chars", r.answer_chars}};
}
Json fields(const CancelledRecord& r) {
  return {{"vyr_id", r.vyr_id},
          {"mode", r.mode},
          {"reason", r.reason},
          {"visible", r.visible},
          {"answer_chars", r.answer_chars}};
}
Json fields(const ErrorRecord& r) {
  return {{"vyr_id", r.vyr_id}, {"mode", r.mode}, {"kind", r.kind}, {"failure", r.failure}, {"visible", r.visible}};
}
// The doubled braces matter: with a single pair, {"reason", x} would build an array of two strings
// instead of an object.
Json fields(const CappedRecord& r) { return {{"reason", r.reason}}; }
Json fields(const StatusRecord& r) {
  return {{"state", r.state},
          {"auto", r.auto_},
          {"detection_mode", r.detection_mode},
          {"reason", or_null(r.reason)},
          {"limit", or_null(r.limit)}};
}

// The card's timing entry, created (and the table bounded) when missing.
nlohmann::json& timing_entry(metrics::RecorderStats& s, const std::string& vyr_id) {
  auto found = s.vyr_card_timings.find(vyr_id);
  if (found != s.vyr_card_timings.end()) return found->second;
  // Evicts by creation order, not by last use, until there is room for one more: at 256 ids one
  // goes, and the new id makes 256 again. The id's counted-render mark is erased along with its
  // timing, so the tables shrink together.
  while (s.vyr_card_timing_ids.size() >= kCardTimingLimit) {
    // The id is moved out first because pop_front destroys the string that both erase calls below
    // still need.
    const std::string oldest = std::move(s.vyr_card_timing_ids.front());
    s.vyr_card_timing_ids.pop_front();
    s.vyr_card_timings.erase(oldest);
    s.vyr_counted_renders.erase(oldest);
  }
  s.vyr_card_timing_ids.push_back(vyr_id);
  // "auto" starts as false, so an entry created by a detection or first delta without a preceding
  // request adds no latency sample.
  return s.vyr_card_timings
      .emplace(vyr_id, nlohmann::json{{"detected_ms", nullptr}, {"first_delta_ms", nullptr}, {"auto", false}})
      .first->second;
}

// Sets the entry's latency once; appends a sample for an automatic card.
void first_latency(nlohmann::json& entry, const char* name, std::uint64_t value, std::vector<std::uint64_t>& samples) {
  // A second value for the same name is ignored. If 900 is stored for an automatic card and 1400
  // follows, the entry stays at 900 and the samples hold just 900.
  if (!entry[name].is_null()) return;
  entry[name] = value;
  if (entry["auto"].get<bool>()) samples.push_back(value);
}

// Handles five record types: a request stores its mode without writing a line, and skipped, done,
// cancelled and error records write one. The remaining types fall through without effect.
void run_line(RunModes& run_modes, const LifecycleRecord& record) {
  if (const auto* r = std::get_if<RequestRecord>(&record)) {
    if (run_modes.size() > kRunModesLimit) run_modes.clear();
    run_modes[r->vyr_id] = r->mode;
  } else if (const auto* s = std::get_if<SkippedRecord>(&record)) {
    // A skip without a card id, such as a duplicate refused before a card existed, writes no run
    // line.
    if (!s->vyr_id) return;
    // Uses find instead of operator[], which would insert an empty mode for an unknown id.
    const auto mode = run_modes.find(*s->vyr_id);
    OLVARN_INFO(kTarget, "vyr.run mode={} status=skipped reason={}",
                mode == run_modes.end() ? std::string_view("-") : std::string_view(mode->second), s->reason);
  } else if (const auto* d = std::get_if<DoneRecord>(&record)) {
    // Checked up front so that the two decimal strings are not built when the level is disabled.
    if (!log::enabled(kTarget, log::Level::Info)) return;
    OLVARN_INFO(kTarget, "vyr.run mode={} status=done reason=- first_delta_ms={} total_ms={}", d->mode,
                decimal_or_dash(d->timing.first_delta_ms), decimal_or_dash(d->timing.total_ms));
  } else if (const auto* c = std::get_if<CancelledRecord>(&record)) {
    OLVARN_INFO(kTarget, "vyr.run mode={} status=cancelled reason={}", c->mode, c->reason);
  } else if (const auto* e = std::get_if<ErrorRecord>(&record)) {
    OLVARN_WARN(kTarget, "vyr.run mode={} status=error reason={}", e->mode, e->kind);
  }
}

// Runs inside the recorder's with_stats callback. A type without a branch, such as StatusRecord,
// changes no counter.
void count(metrics::RecorderStats& s, const LifecycleRecord& record) {
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, GateRecord>) {
          ++s.vyr_gated;
        } else if constexpr (std::is_same_v<R, CandidateRecord>) {
          ++s.vyr_candidates;
        } else if constexpr (std::is_same_v<R, RequestRecord>) {
          ++s.vyr_requests;
          nlohmann::json& entry = timing_entry(s, r.vyr_id);
          // Set again on each request for the card, while latencies already stored in its entry
          // stay. It has to be set before first_latency reads it.
          entry["auto"] = r.mode == "auto";
          // A manual card counts as shown from its request; an automatic one is added when its
          // question is detected.
          if (r.mode != "auto") {
            ++s.vyr_manual;
            s.vyr_shown.insert(r.vyr_id);
          }
        } else if constexpr (std::is_same_v<R, SupersededRecord>) {
          ++s.vyr_superseded;
        } else if constexpr (std::is_same_v<R, SkippedRecord>) {
          ++(r.stage == "server" ? s.vyr_skipped_server : s.vyr_skipped_local);
        } else if constexpr (std::is_same_v<R, DetectedRecord>) {
          ++s.vyr_detected;
          s.vyr_shown.insert(r.vyr_id);
          // The sample is the time from the end of the question, not from the request, so it
          // includes the wait before the request was sent.
          first_latency(timing_entry(s, r.vyr_id), "detected_ms", r.question_end_to_detected_ms,
                        s.vyr_question_end_to_detected_ms);
        } else if constexpr (std::is_same_v<R, FirstDeltaRecord>) {
          first_latency(timing_entry(s, r.vyr_id), "first_delta_ms", r.question_end_to_first_delta_ms,
                        s.vyr_question_end_to_first_delta_ms);
        } else if constexpr (std::is_same_v<R, DoneRecord>) {
          ++s.vyr_done;
        } else if constexpr (std::is_same_v<R, DismissedRecord>) {
          ++s.vyr_dismissed;
        } else if constexpr (std::is_same_v<R, CancelledRecord>) {
          ++s.vyr_cancelled;
        } else if constexpr (std::is_same_v<R, ErrorRecord>) {
          ++s.vyr_errors;
        } else if constexpr (std::is_same_v<R, CappedRecord>) {
          ++s.vyr_capped;
        }
      },
      record);
}

}  // namespace

void log_vyr_lifecycle(RunModes& run_modes, metrics::MetricsRecorder& recorder, LifecycleRecord record) {
  run_line(run_modes, record);
  recorder.with_stats([&](metrics::RecorderStats& s) { count(s, record); });
  recorder.record_metric(event_name(record), std::visit([](const auto& r) { return fields(r); }, record));
}

}  // namespace olvarn::vyrs
