/*
 * Builds the values the transcript's records need: identifier text, close-reason words,
 * millisecond spans and a turn's JSON form, with no state kept between calls.
 */
#include "transcript/turn.hpp"

#include "runtime/clock.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace olvarn::transcript {

std::string_view close_reason_word(CloseReason reason) {
  switch (reason) {
    case CloseReason::Provider:
      return "provider";
    case CloseReason::Superseded:
      return "superseded";
    case CloseReason::Disconnect:
      return "disconnect";
    case CloseReason::Rotate:
      return "rotate";
    case CloseReason::Stop:
      return "stop";
    case CloseReason::Idle:
      return "idle";
  }
  // No enumerator reaches this line; it gives a value cast from outside the enumeration a defined
  // word.
  return "provider";
}

std::shared_ptr<SessionBus> make_session_bus() { return std::make_shared<SessionBus>(kSessionBusCapacity); }

std::string make_turn_id(Speaker speaker, std::uint32_t connection, std::uint32_t turn) {
  std::string id(asr::speaker_word(speaker));
  id += '-';
  id += std::to_string(connection);
  id += '-';
  id += std::to_string(turn);
  return id;
}

std::uint64_t elapsed_ms(Instant later, Instant earlier) {
  return runtime::whole_ms(later - earlier);
}

double float_as_decimal(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  std::array<char, 64> buffer{};
  // Without a precision, to_chars writes the shortest text that reads back as the same float.
  // Parsing that text as a double drops the widening tail: 0.1F becomes "0.1" and then 0.1, where
  // a plain cast gives 0.10000000149.
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  double out = static_cast<double>(value);
  std::from_chars(buffer.data(), written.ptr, out);
  return out;
}

nlohmann::ordered_json turn_json(const TranscriptTurn& turn) {
  nlohmann::ordered_json out;
  out["turnId"] = turn.turnId;
  out["speaker"] = asr::speaker_word(turn.speaker);
  out["text"] = turn.text;
  out["isFinal"] = turn.isFinal;
  out["startMs"] = turn.startMs;
  out["endMs"] = turn.endMs;
  if (turn.confidence) {
    // JSON has no NaN or infinity. An explicit null keeps the key, so a consumer can tell a bad
    // confidence from a turn that has none.
    if (std::isfinite(*turn.confidence)) {
      out["confidence"] = float_as_decimal(*turn.confidence);
    } else {
      out["confidence"] = nullptr;
    }
  }
  if (turn.voice) out["voice"] = *turn.voice;
  if (turn.person) out["person"] = *turn.person;
  return out;
}

}  // namespace olvarn::transcript
