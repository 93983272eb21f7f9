// Recorded speech-to-text input for the transcript tests: builders for the engine's SttEvent
// items on a fixed session clock, and a one-line description of every bus event so that whole
// event sequences compare as lists of lines.
#pragma once

#include "asr/timeline.hpp"
#include "transcript/engine.hpp"
#include "transcript/turn.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace olvarn::transcript::testing {

using namespace std::chrono_literals;

// The session's start instant; session milliseconds count from here.
inline const Instant kStart = Instant{} + std::chrono::hours(1);

inline Instant at_ms(std::uint64_t ms) { return kStart + std::chrono::milliseconds(ms); }

struct W {
  std::string text;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  float confidence = 0.9F;
  bool is_final = true;
};

// A segment of turn `turn` with these words (provider milliseconds); text is the words joined.
inline asr::RecognitionUpdate segment(std::uint32_t turn, const std::vector<W>& words,
                                      std::optional<std::uint32_t> voice = std::nullopt) {
  asr::RecognitionUpdate update;
  update.turn = turn;
  update.speaker = voice;
  for (const auto& w : words) {
    if (!update.text.empty()) update.text += ' ';
    update.text += w.text;
    update.words.push_back(asr::RecognizedWord{w.text, w.start, w.end, w.confidence, w.is_final});
  }
  if (!words.empty()) {
    update.start_ms = words.front().start;
    update.end_ms = words.back().end;
  }
  return update;
}

// Timing of a connection whose provider millisecond 0 was captured at session ms `offset`: every
// frame is sent 20 ms after its capture, and 200 ms more audio than the segment has been sent.
inline asr::RecognitionTiming timing_for(const asr::RecognitionUpdate& update, std::uint64_t offset = 0) {
  asr::RecognitionTiming timing;
  timing.audio_sent_ms = update.end_ms + 200;
  timing.start = asr::FramePoint{at_ms(offset + update.start_ms), at_ms(offset + update.start_ms + 20)};
  timing.end = asr::FramePoint{at_ms(offset + update.end_ms), at_ms(offset + update.end_ms + 20)};
  timing.first_frame_sent = at_ms(offset + 20);
  return timing;
}

// Filled in place: g++ 12 reports the moved variant of a brace-initialised SttRecognition as
// possibly uninitialised in some callers.
inline asr::SttEvent recognition(asr::RecognitionEvent event, Speaker channel, std::uint32_t connection,
                                 std::optional<asr::RecognitionTiming> timing, Instant received) {
  asr::SttEvent out{asr::SttRecognition{}};
  auto& item = std::get<asr::SttRecognition>(out.item);
  item.event.swap(event);
  item.received_at = received;
  item.timing.swap(timing);
  item.connection = connection;
  item.channel = channel;
  return out;
}

// A partial update, timed with `timing_for(update, offset)`, received `delay_ms` after its end.
inline asr::SttEvent interim(Speaker channel, std::uint32_t connection, asr::RecognitionUpdate update,
                             std::uint64_t offset = 0, std::uint64_t delay_ms = 300) {
  auto timing = timing_for(update, offset);
  const Instant received = at_ms(offset + update.end_ms + delay_ms);
  return recognition(asr::Interim{std::move(update)}, channel, connection, timing, received);
}

inline asr::SttEvent final_segment(Speaker channel, std::uint32_t connection, asr::RecognitionUpdate update,
                                   std::uint64_t offset = 0, std::uint64_t delay_ms = 400) {
  auto timing = timing_for(update, offset);
  const Instant received = at_ms(offset + update.end_ms + delay_ms);
  return recognition(asr::Final{std::move(update)}, channel, connection, timing, received);
}

inline asr::SttEvent speech_started(Speaker channel, std::uint32_t connection, std::uint64_t received_ms) {
  return recognition(asr::SpeechStarted{}, channel, connection, std::nullopt, at_ms(received_ms));
}

inline asr::SttEvent connection_ended(Speaker channel, std::uint32_t connection, asr::ConnectionEnd end) {
  return asr::SttEvent{asr::SttConnectionEnded{connection, end, channel}};
}

// "update you-1-3 partial 'hello there' 1000-1800", "closed you-1-3 provider partials=2 words=2",
// "speech you stop", "latency them 300", "echo you-1-2 words=5 removed", "people", "end".
inline std::string describe(const SessionEvent& event) {
  struct Describe {
    std::string operator()(const TurnUpdated& e) const {
      const auto& t = e.turn;
      if (t.isFinal && t.text.empty()) return "withdraw " + t.turnId;
      return "update " + t.turnId + (t.isFinal ? " final '" : " partial '") + t.text + "' " +
             std::to_string(t.startMs) + "-" + std::to_string(t.endMs);
    }
    std::string operator()(const TurnClosed& e) const {
      return "closed " + e.turn.turnId + " " + std::string(close_reason_word(e.stats.closed_by)) +
             " partials=" + std::to_string(e.stats.partials) + " words=" + std::to_string(e.stats.words);
    }
    std::string operator()(const Speech& e) const {
      return "speech " + std::string(asr::speaker_word(e.speaker)) + (e.started ? " start" : " stop");
    }
    std::string operator()(const Latency& e) const {
      return "latency " + std::string(asr::speaker_word(e.speaker)) + " " + std::to_string(e.ms);
    }
    std::string operator()(const EchoSuppressed& e) const {
      return "echo " + e.turnId + " words=" + std::to_string(e.words) + (e.removed ? " removed" : " kept");
    }
    std::string operator()(const People&) const { return "people"; }
    std::string operator()(const End&) const { return "end"; }
  };
  return std::visit(Describe{}, event);
}

inline std::vector<std::string> describe(const std::vector<SessionEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

// A shared pointer of a type only another subsystem defines, pointing at `owner`'s object; the
// tests only pass it along and compare it, or read it back as what `owner` holds.
template <class Opaque, class T>
std::shared_ptr<const Opaque> opaque(const std::shared_ptr<T>& owner) {
  return std::shared_ptr<const Opaque>(owner, static_cast<const Opaque*>(static_cast<const void*>(owner.get())));
}

// An engine on a fresh store, with the fixed session start and no activity clock.
struct EngineFixture {
  std::shared_ptr<TranscriptStore> store = std::make_shared<TranscriptStore>();
  EngineState state{EngineConfig{}, kStart, store, nullptr};

  // Feeds the inputs in order and returns the described events of all of them.
  std::vector<std::string> feed(std::vector<asr::SttEvent> inputs) {
    std::vector<std::string> out;
    for (auto& input : inputs) {
      for (auto& line : describe(handle_engine_input(state, std::move(input)))) out.push_back(std::move(line));
    }
    return out;
  }
  std::vector<SessionEvent> feed_one(asr::SttEvent input) { return handle_engine_input(state, std::move(input)); }
  std::vector<TranscriptTurn> turns() const {
    auto reader = store->read();
    return reader ? (*reader)->turns() : std::vector<TranscriptTurn>{};
  }
};

}  // namespace olvarn::transcript::testing
