// The metrics task: the session bus consumer that records closed turns and echo suppression.
#include "metrics/recorder.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

namespace olvarn::metrics {

namespace {

using nlohmann::ordered_json;

template <class T>
ordered_json or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// The 32-bit value as the double it widens to, without shortening its decimals.
ordered_json widened_or_null(const std::optional<float>& value) {
  // JSON has no form for NaN or infinity, so both become null here, like an absent value. A finite
  // 0.9f is written as 0.8999999761581421.
  if (!value || !std::isfinite(*value)) return nullptr;
  return static_cast<double>(*value);
}

void record_echo(MetricsRecorder& recorder, const transcript::EchoSuppressed& echo) {
  // Keyed by turn id, so a second report for the same turn replaces the first instead of adding to
  // it.
  recorder.with_stats([&](RecorderStats& s) { s.echo_turns[echo.turnId] = EchoTurn{echo.words, echo.removed}; });
  ordered_json fields = ordered_json::object();
  fields["channel"] = "you";
  fields["words"] = echo.words;
  fields["removed"] = echo.removed;
  recorder.record_metric("echo.suppressed", std::move(fields));
}

// Adds the turn to the running figures first, then writes two lines, stt.turn and stt.latency.
// Both carry the channel and turn order, by which they can be matched.
void record_closed_turn(MetricsRecorder& recorder, const transcript::TurnClosed& closed) {
  const transcript::TurnStats& st = closed.stats;
  const Speaker channel = closed.turn.speaker;
  recorder.with_stats([&](RecorderStats& s) {
    if (st.capture_to_final_ms) {
      // Kept so that record_render_latency can later add the render time of the same turn to it.
      // Turns without this figure are not remembered.
      s.recent_finals[closed.turn.turnId] = *st.capture_to_final_ms;
      s.recent_final_ids.push_back(closed.turn.turnId);
      while (s.recent_final_ids.size() > kRecentFinalsLimit) {
        // An id that sits in the queue twice takes its entry with it when its older copy leaves.
        s.recent_finals.erase(s.recent_final_ids.front());
        s.recent_final_ids.pop_front();
      }
    }
    ChannelMetrics& c = s.channel(channel);
    ++c.turns;
    c.words += st.words;
    // Turns without a lag are left out of the count as well as the total, so an average must
    // divide by lag_count, not by turns. Lags of 200, none and 400 give a total of 600, a count of
    // 2 and a maximum of 400.
    if (st.lag_ms) {
      c.lag_total_ms += *st.lag_ms;
      ++c.lag_count;
      c.lag_max_ms = std::max(c.lag_max_ms, *st.lag_ms);
    }
    if (st.capture_to_final_ms) c.capture_to_final_ms.push_back(*st.capture_to_final_ms);
    if (st.capture_to_first_partial_ms) c.capture_to_first_partial_ms.push_back(*st.capture_to_first_partial_ms);
    if (st.send_delay_ms) c.send_delay_max_ms = std::max(c.send_delay_max_ms, *st.send_delay_ms);
    if (st.eot_confidence) {
      c.eot_confidence_sum += static_cast<double>(*st.eot_confidence);
      ++c.eot_confidence_count;
    }
    if (st.word_confidence_avg) {
      c.word_confidence_sum += static_cast<double>(*st.word_confidence_avg);
      ++c.word_confidence_count;
    }
  });

  const std::string word(asr::speaker_word(channel));
  ordered_json turn = ordered_json::object();
  turn["channel"] = word;
  turn["turn_order"] = st.turn_order;
  turn["words"] = st.words;
  turn["duration_ms"] = st.duration_ms;
  turn["lag_ms"] = or_null(st.lag_ms);
  turn["partials"] = st.partials;
  // Rounded to three decimals, while the word confidences below keep all the digits of the widened
  // value.
  if (st.eot_confidence && std::isfinite(*st.eot_confidence)) {
    turn["eot_confidence"] = round_to(static_cast<double>(*st.eot_confidence), 3);
  } else {
    turn["eot_confidence"] = nullptr;
  }
  turn["word_confidence_avg"] = widened_or_null(st.word_confidence_avg);
  turn["word_confidence_min"] = widened_or_null(st.word_confidence_min);
  turn["closed_by"] = std::string(transcript::close_reason_word(st.closed_by));
  recorder.record_metric("stt.turn", std::move(turn));

  ordered_json latency = ordered_json::object();
  latency["channel"] = word;
  latency["turn_order"] = st.turn_order;
  latency["capture_to_first_partial_ms"] = or_null(st.capture_to_first_partial_ms);
  latency["capture_to_final_ms"] = or_null(st.capture_to_final_ms);
  latency["send_delay_ms"] = or_null(st.send_delay_ms);
  latency["provider_ms"] = or_null(st.provider_ms);
  // The same figure as lag_ms in the stt.turn line, under another key.
  latency["stream_lag_ms"] = or_null(st.lag_ms);
  recorder.record_metric("stt.latency", std::move(latency));
}

// The events themselves are lost to this task, so turns closed among them are missing from the
// figures; the line tells how many events were skipped.
void record_lag(MetricsRecorder& recorder, std::uint64_t skipped) {
  ordered_json fields = ordered_json::object();
  fields["subscriber"] = "metrics";
  fields["skipped"] = skipped;
  recorder.record_metric("bus.lagged", std::move(fields));
}

}  // namespace

// The receiver, recorder and callback are taken by value, so the coroutine's frame owns them while
// it is suspended and the recorder lives at least as long as the loop.
boost::asio::awaitable<void> record_bus_metrics(transcript::SessionReceiver rx,
                                                std::shared_ptr<MetricsRecorder> recorder,
                                                std::function<void(const SessionStats&)> publish) {
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) {
      if (const auto* lag = std::get_if<runtime::Lagged>(&item.error())) {
        record_lag(*recorder, lag->missed);
        // Falling behind is not the end of the bus: the receiver goes on delivering later events,
        // so the loop must too.
        continue;
      }
      co_return;  // the bus closed
    }
    const transcript::SessionEvent& event = *item;
    // Ends the task at once; anything still queued behind this event is not recorded.
    if (std::holds_alternative<transcript::End>(event)) co_return;
    if (const auto* echo = std::get_if<transcript::EchoSuppressed>(&event)) {
      record_echo(*recorder, *echo);
    } else if (const auto* closed = std::get_if<transcript::TurnClosed>(&event)) {
      record_closed_turn(*recorder, *closed);
      // Computed with no recorder lock held by this task; the status cell's lock comes after.
      const SessionStats stats = compute_session_stats(*recorder);
      // Only a closed turn publishes. An echo report changes the stored figures but reaches the
      // callback with the next closed turn. The callback may be empty.
      if (publish) publish(stats);
    }
  }
}

}  // namespace olvarn::metrics
