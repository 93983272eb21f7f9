/*
 * Turns session-bus events into window events, taking one event or one flush tick per pass of the
 * loop. A final turn goes out at once. A partial goes out when its speaker's last one is old
 * enough; otherwise it waits in that speaker's single slot, where a newer partial replaces it,
 * until a tick finds it due. The flush check opens the loop, so a steady stream of events cannot
 * starve it.
 */
#include "listening/forwarder.hpp"

#include "runtime/timeout.hpp"

#include "logging/log.hpp"
#include "shell/ipc.hpp"

#include <array>
#include <optional>

namespace olvarn::listening {
namespace {

constexpr std::string_view kForwarderTarget = "vyr_lib::listening";

// Wall time, since the payload carries Unix milliseconds; the throttle runs on the runtime clock.
// A time before 1970 gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

struct Throttle {
  std::array<std::optional<transcript::TranscriptTurn>, 2> held;
  std::array<std::optional<asr::Instant>, 2> last_sent;

  static std::size_t index(Speaker s) { return static_cast<std::size_t>(s); }

  // A partial left in its slot would be emitted by a later tick, after the final or re-sent turn
  // with the same id.
  void drop_held(const std::string& turn_id) {
    for (auto& h : held) {
      if (h && h->turnId == turn_id) h.reset();
    }
  }
  bool due(std::size_t i, asr::Instant now) const {
    if (!last_sent[i]) return true;
    // A clock reading earlier than the last send counts as not due. With a send at 0 ms, 60 ms is
    // too soon and 100 ms is due.
    return now >= *last_sent[i] && now - *last_sent[i] >= kPartialThrottle;
  }
};

}  // namespace

std::string transcript_event_json(const transcript::TranscriptTurn& turn, std::uint64_t emitted_at_ms) {
  nlohmann::ordered_json j = transcript::turn_json(turn);
  j["emittedAtMs"] = emitted_at_ms;
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void emit_transcript(shell::AppHandle& app, const transcript::TranscriptTurn& turn) {
  const std::uint64_t now = wall_ms();
  app.emit_text("vyr:transcript", transcript_event_json(turn, now));
}

boost::asio::awaitable<void> forward_transcript(shell::AppHandle* app, transcript::SessionReceiver rx,
                                                std::shared_ptr<StatusCell> status,
                                                std::shared_ptr<transcript::TranscriptStore> store,
                                                std::shared_ptr<metrics::MetricsRecorder> recorder) {
  runtime::Clock& clock = recorder->clock();
  Throttle throttle;
  asr::Instant next_tick = clock.now();  // the first tick fires at once
  for (;;) {
    const asr::Instant now = clock.now();
    // After a send at 0 ms and with the next tick at 50, a partial arriving at 30 is held; the
    // tick at 50 finds it too soon, the one at 100 sends it.
    if (now >= next_tick) {
      for (std::size_t i = 0; i < 2; ++i) {
        if (!throttle.held[i] || !throttle.due(i, now)) continue;
        throttle.last_sent[i] = now;
        auto turn = std::move(*throttle.held[i]);
        // A moved-from optional still holds a value, so without this the next due tick would emit
        // the emptied turn.
        throttle.held[i].reset();
        emit_transcript(*app, turn);
      }
      next_tick = now + kFlushTick;  // a late tick is not made up for
    }
    // The tick only matters while a partial is held back; otherwise wait for the next event alone.
    tl::expected<transcript::SessionEvent, runtime::RecvError> received;
    if (throttle.held[0] || throttle.held[1]) {
      auto wait = runtime::with_timeout(clock, next_tick - now, rx.recv());
      auto got = co_await std::move(wait);
      if (!got) continue;  // the tick
      received = std::move(*got);
    } else {
      auto next = rx.recv();
      received = co_await std::move(next);
    }
    if (!received) {
      if (const auto* lag = std::get_if<runtime::Lagged>(&received.error())) {
        OLVARN_WARN(kForwarderTarget, "Listening: the transcript view fell behind by {} events", lag->missed);
        recorder->record_metric("bus.lagged", {{"subscriber", "ui"}, {"skipped", lag->missed}});
        std::vector<transcript::TranscriptTurn> recent;
        if (auto reader = store->read()) recent = (*reader)->recent_turns(kResyncTurns);
        for (const auto& turn : recent) {
          throttle.drop_held(turn.turnId);
          emit_transcript(*app, turn);
        }
        continue;
      }
      co_return;  // the bus closed
    }
    transcript::SessionEvent& event = *received;
    if (auto* update = std::get_if<transcript::TurnUpdated>(&event)) {
      transcript::TranscriptTurn& turn = update->turn;
      if (turn.isFinal) {
        throttle.drop_held(turn.turnId);
        emit_transcript(*app, turn);
        continue;
      }
      const std::size_t i = Throttle::index(turn.speaker);
      const asr::Instant at = clock.now();
      if (!throttle.due(i, at)) {
        throttle.held[i] = std::move(turn);
        continue;
      }
      // A newer partial supersedes the held one, which would otherwise follow it out at a later
      // tick.
      throttle.held[i].reset();
      throttle.last_sent[i] = at;
      emit_transcript(*app, turn);
    } else if (const auto* speech = std::get_if<transcript::Speech>(&event)) {
      nlohmann::ordered_json payload = {{"speaker", audio::speaker_word(speech->speaker)}, {"started", speech->started}};
      app->emit_text("vyr:speech", payload.dump());
    } else if (const auto* latency = std::get_if<transcript::Latency>(&event)) {
      status->update([latency](ListeningStatus& s, StatusCell::Internals&) {
        // A measurement for a channel that is not being transcribed is dropped.
        if (s.transcribe[latency->speaker]) s.channel(latency->speaker).latencyMs = latency->ms;
      });
    } else if (std::holds_alternative<transcript::End>(event)) {
      co_return;
    }
  }
}

}  // namespace olvarn::listening
