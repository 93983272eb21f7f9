// The listening status statistics, the "session.stop" summary and the word error rate lines.
#include "metrics/recorder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace olvarn::metrics {

namespace {

using nlohmann::ordered_json;

// Dollars per hour of connection time, not of audio sent. Both cost estimates multiply the rate by
// the connected time of the two channels added together.
constexpr double kSonioxUsdPerHour = 0.12;
constexpr double kAssemblyAiUsdPerHour = 0.15;
// Only detection tokens are priced. The answer tokens are reported as counts and enter no cost
// figure.
constexpr double kDetectUsdPerMillionInput = 0.3;
constexpr double kDetectUsdPerMillionOutput = 1.2;

// Every provider other than Soniox gets the other rate, the same two-way split that picks the
// provider word in the summary.
double usd_per_hour(asr::SttProvider provider) {
  return provider == asr::SttProvider::Soniox ? kSonioxUsdPerHour : kAssemblyAiUsdPerHour;
}

double as_double(std::uint64_t value) { return static_cast<double>(value); }

// Milliseconds as seconds with one decimal.
double seconds_1(std::uint64_t ms) { return round_to(as_double(ms) / 1000.0, 1); }

// A measured 0 stays 0; null means that nothing was measured. Both branches build the JSON type
// explicitly because the conditional needs one common type.
ordered_json number_or_null(std::optional<std::uint64_t> value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// JSON has no form for NaN or infinity, so either becomes null.
ordered_json finite_or_null(double value) { return std::isfinite(value) ? ordered_json(value) : ordered_json(nullptr); }

// sum / count to three decimals; null when nothing was counted.
ordered_json average_3(double sum, std::uint64_t count) {
  if (count == 0) return nullptr;
  return finite_or_null(round_to(sum / as_double(count), 3));
}

// total / count in whole units; null when nothing was counted.
ordered_json integer_average(std::uint64_t total, std::uint64_t count) {
  // Dividing integers by zero is undefined, so the empty case has to leave first. The division
  // below truncates: 7 over 2 gives 3.
  if (count == 0) return nullptr;
  return total / count;
}

// Percentiles for the session need the pooled samples, since two per-channel percentiles cannot be
// combined afterwards. Order does not matter because percentile sorts.
std::vector<std::uint64_t> joined(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  std::vector<std::uint64_t> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Counts an interval still running without ending it, so the status can be computed repeatedly. It
// reads guarded figures, so the caller must hold the statistics lock.
std::uint64_t running_ms(const ChannelMetrics& c, asr::Instant now) {
  return c.connected_ms + (c.connected_since ? transcript::elapsed_ms(now, *c.connected_since) : 0);
}

}  // namespace

// A tie is judged on the binary value: 2.25 to one decimal gives 2.3, but 1.005 to two gives 1.0,
// because the product falls just under 100.5. NaN and infinity pass through.
double round_to(double x, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(x * scale) / scale;
}

// Takes its own copy to sort, which leaves the recorder's lists in the order they were recorded.
std::optional<std::uint64_t> percentile(std::vector<std::uint64_t> samples, unsigned p) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  // With 5 samples, p 50 gives 2.5, rank 3 and index 2, the middle one; p 95 gives 4.75, rank 5
  // and the largest. With 4 samples, p 50 gives rank 2, the lower of the middle pair, with no
  // interpolation.
  const double rank_real = std::ceil(static_cast<double>(n) * (static_cast<double>(p) / 100.0));
  const auto rank = rank_real <= 0.0 ? std::size_t{0} : static_cast<std::size_t>(rank_real);
  // Rank 0, from p 0, selects the smallest sample; subtracting 1 from it would wrap the unsigned
  // index. The cap at n keeps a p above 100 inside the list.
  const std::size_t index = rank == 0 ? 0 : std::min(rank, n) - 1;
  return samples[index];
}

SessionStats compute_session_stats(MetricsRecorder& recorder) {
  const asr::Instant now = recorder.clock().now();
  SessionStats stats;
  const auto started_ms =
      std::chrono::floor<std::chrono::milliseconds>(recorder.started_at().time_since_epoch()).count();
  stats.startedAtMs = static_cast<std::int64_t>(started_ms);

  // All figures are read under one hold of the lock, so turns, lag and cost describe the same
  // moment.
  recorder.with_stats([&](RecorderStats& s) {
    const ChannelMetrics& them = s.channel(Speaker::Them);
    const ChannelMetrics& you = s.channel(Speaker::You);
    stats.turns_them = them.turns;
    stats.turns_you = you.turns;

    const std::size_t finals = them.capture_to_final_ms.size() + you.capture_to_final_ms.size();
    const std::uint64_t lag_count = them.lag_count + you.lag_count;
    // Measured capture-to-final times win; the stream lag is used only while no closed turn has
    // supplied one. With neither, the average stays empty rather than 0.
    if (finals > 0) {
      std::uint64_t sum = 0;
      for (const auto v : them.capture_to_final_ms) sum += v;
      for (const auto v : you.capture_to_final_ms) sum += v;
      // Each turn weighs the same whichever channel it came from: 100 and 200 on one side and 600
      // on the other give 900 / 3 = 300, not the 375 that averaging the two channel averages would
      // give.
      stats.lagMsAvg = sum / finals;
    } else if (lag_count > 0) {
      stats.lagMsAvg = (them.lag_total_ms + you.lag_total_ms) / lag_count;
    }

    // The channels add up even when they run at the same time: half an hour on both counts as one
    // hour.
    const std::uint64_t connected = running_ms(them, now) + running_ms(you, now);
    stats.connectedS = round_to(as_double(connected) / 1000.0, 1);
    // The provider lock nests inside the statistics lock here and nowhere the other way round.
    const double rate = usd_per_hour(recorder.provider().first);
    // Computed from the milliseconds, not from the already rounded connectedS, so the rounding
    // error is not carried into the cost.
    stats.estCostUsd = round_to(as_double(connected) / 1000.0 / 3600.0 * rate, 4);
  });
  return stats;
}

// Meant as the last step of a session: it ends the running connection intervals and closes the
// file, so a second call would change no line on disk.
void summarize_session_metrics(MetricsRecorder& recorder, std::string_view stop_reason_word) {
  // Named, not a structured binding: the lambda below uses both, which clang 14 cannot capture.
  const auto chosen = recorder.provider();
  const auto& provider = chosen.first;
  const auto& model = chosen.second;
  const asr::Instant now = recorder.clock().now();
  // Runs from the making of the recorder, pauses included; active_s and paused_s are reported
  // separately. The clamp keeps it from going negative.
  const double duration_s =
      std::max(0.0, std::chrono::duration<double>(now - recorder.started()).count());

  ordered_json out = ordered_json::object();
  recorder.with_stats([&](RecorderStats& s) {
    // Must come before connected_ms is read below, or a connection still open would be missing
    // from the seconds and the cost. Clearing the instant keeps a later stop_connected_clock from
    // adding the same interval again.
    for (ChannelMetrics& c : s.channels) {
      if (!c.connected_since) continue;
      c.connected_ms += transcript::elapsed_ms(now, *c.connected_since);
      c.connected_since.reset();
    }
    const ChannelMetrics& them = s.channel(Speaker::Them);
    const ChannelMetrics& you = s.channel(Speaker::You);

    out["reason"] = std::string(stop_reason_word);
    out["provider"] = provider == asr::SttProvider::Soniox ? "soniox" : "assemblyai";
    out["model"] = model;
    out["duration_s"] = round_to(duration_s, 1);
    out["turns_them"] = them.turns;
    out["turns_you"] = you.turns;
    out["turns"] = them.turns + you.turns;
    out["words"] = them.words + you.words;
    out["connected_s_them"] = seconds_1(them.connected_ms);
    out["connected_s_you"] = seconds_1(you.connected_ms);
    out["audio_s_them"] = seconds_1(them.audio_ms);
    out["audio_s_you"] = seconds_1(you.audio_ms);
    const double connected_h = as_double(them.connected_ms + you.connected_ms) / 1000.0 / 3600.0;
    out["est_cost_usd"] = finite_or_null(round_to(usd_per_hour(provider) * connected_h, 4));
    // Stream lag alone, unlike lagMsAvg in the status, which prefers capture-to-final times. The
    // two averages can therefore differ for one session.
    out["lag_ms_avg"] = integer_average(them.lag_total_ms + you.lag_total_ms, them.lag_count + you.lag_count);
    // Without any measurement this is 0, while the average above is null.
    out["lag_ms_max"] = std::max(them.lag_max_ms, you.lag_max_ms);

    const auto first_partial = joined(them.capture_to_first_partial_ms, you.capture_to_first_partial_ms);
    const auto to_final = joined(them.capture_to_final_ms, you.capture_to_final_ms);
    out["capture_to_first_partial_ms_p50"] = number_or_null(percentile(first_partial, 50));
    out["capture_to_final_ms_p50"] = number_or_null(percentile(to_final, 50));
    out["capture_to_final_ms_p95"] = number_or_null(percentile(to_final, 95));
    // The render lists are kept for the whole session rather than per channel, so they need no
    // joining.
    out["capture_to_render_ms_p50"] = number_or_null(percentile(s.capture_to_render_ms, 50));
    out["capture_to_render_ms_p95"] = number_or_null(percentile(s.capture_to_render_ms, 95));
    out["final_to_render_ms_p50"] = number_or_null(percentile(s.final_to_render_ms, 50));
    out["send_delay_ms_max"] = std::max(them.send_delay_max_ms, you.send_delay_max_ms);
    out["proc_lag_ms_avg"] =
        integer_average(them.proc_lag_total_ms + you.proc_lag_total_ms, them.proc_lag_count + you.proc_lag_count);
    out["eot_confidence_avg"] = average_3(them.eot_confidence_sum + you.eot_confidence_sum,
                                          them.eot_confidence_count + you.eot_confidence_count);
    // What is summed are per-turn averages, so a short turn weighs as much as a long one.
    out["word_confidence_avg"] = average_3(them.word_confidence_sum + you.word_confidence_sum,
                                           them.word_confidence_count + you.word_confidence_count);
    out["reconnects"] = them.reconnects + you.reconnects;
    out["drops"] = them.drops + you.drops;
    out["capture_drops"] = them.capture_drops + you.capture_drops;

    std::uint64_t echo_words = 0;
    std::uint64_t echo_removed = 0;
    // The map holds one entry per turn id with its last report, so a turn reported several times
    // counts once.
    for (const auto& [id, turn] : s.echo_turns) {
      echo_words += turn.words;
      if (turn.removed) ++echo_removed;
    }
    out["echo_words"] = echo_words;
    out["echo_turns_removed"] = echo_removed;

    out["aec_mode"] = s.aec_mode ? ordered_json(*s.aec_mode) : ordered_json(nullptr);
    out["aec_chunks"] = s.aec_chunks;
    out["aec_late_chunks"] = s.aec_late_chunks;
    out["aec_erle_db"] = s.aec_erle_db ? finite_or_null(*s.aec_erle_db) : ordered_json(nullptr);
    out["aec_delay_ms"] = s.aec_delay_ms ? ordered_json(*s.aec_delay_ms) : ordered_json(nullptr);
    out["active_s"] = seconds_1(s.active_ms);
    out["paused_s"] = seconds_1(s.paused_ms);
    out["pauses"] = s.pauses;

    out["vyr_gated"] = s.vyr_gated;
    out["vyr_candidates"] = s.vyr_candidates;
    out["vyr_requests"] = s.vyr_requests;
    out["vyr_manual"] = s.vyr_manual;
    out["vyr_detected"] = s.vyr_detected;
    out["vyr_done"] = s.vyr_done;
    out["vyr_dismissed"] = s.vyr_dismissed;
    out["vyr_skipped_local"] = s.vyr_skipped_local;
    out["vyr_skipped_server"] = s.vyr_skipped_server;
    out["vyr_errors"] = s.vyr_errors;
    out["vyr_capped"] = s.vyr_capped;
    out["vyr_cancelled"] = s.vyr_cancelled;
    out["vyr_superseded"] = s.vyr_superseded;
    // The size of a set of card ids, so a card shown twice counts once.
    out["vyr_shown"] = s.vyr_shown.size();
    out["vyr_question_end_to_detected_ms_p50"] = number_or_null(percentile(s.vyr_question_end_to_detected_ms, 50));
    out["vyr_question_end_to_detected_ms_p95"] = number_or_null(percentile(s.vyr_question_end_to_detected_ms, 95));
    out["vyr_question_end_to_first_delta_ms_p50"] =
        number_or_null(percentile(s.vyr_question_end_to_first_delta_ms, 50));
    out["vyr_question_end_to_first_delta_ms_p95"] =
        number_or_null(percentile(s.vyr_question_end_to_first_delta_ms, 95));
    out["vyr_question_end_to_paint_ms_p50"] = number_or_null(percentile(s.vyr_question_end_to_paint_ms, 50));
    out["vyr_question_end_to_paint_ms_p95"] = number_or_null(percentile(s.vyr_question_end_to_paint_ms, 95));
    out["vyr_detect_input_tokens"] = s.vyr_detect_input_tokens;
    out["vyr_detect_output_tokens"] = s.vyr_detect_output_tokens;
    out["vyr_answer_input_tokens"] = s.vyr_answer_input_tokens;
    out["vyr_answer_output_tokens"] = s.vyr_answer_output_tokens;
    // For example, 2,000,000 input and 500,000 output tokens cost 0.6 + 0.6 = 1.2 dollars. Five
    // decimals keep small sums visible: 100 input tokens are 0.00003.
    const double detect_usd = (as_double(s.vyr_detect_input_tokens) * kDetectUsdPerMillionInput +
                               as_double(s.vyr_detect_output_tokens) * kDetectUsdPerMillionOutput) /
                              1'000'000.0;
    out["vyr_est_detect_cost_usd"] = finite_or_null(round_to(detect_usd, 5));
  });

  // Written after the statistics lock is released, so a slow disk does not hold up threads that
  // update figures, and before the close, which discards later lines.
  recorder.record_metric("session.stop", std::move(out));
  recorder.close_file();
}

void compute_word_error_rate(const std::vector<transcript::WerReference>& references,
                             const std::vector<transcript::TranscriptTurn>& turns, MetricsRecorder& recorder,
                             std::string_view stop_reason_word) {
  for (const transcript::WordErrorRate& rate : transcript::word_error_rates(references, turns)) {
    recorder.record_metric("accuracy.wer", transcript::wer_metric_fields(rate));
  }
  // Has to follow the accuracy lines, because it closes the file.
  summarize_session_metrics(recorder, stop_reason_word);
}

}  // namespace olvarn::metrics
