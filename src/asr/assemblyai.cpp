// The AssemblyAI streaming v3 side of provider messages: Begin, SpeechStarted, Turn, Termination.
#include "asr/json_fields.hpp"
#include "asr/recognition.hpp"
#include "asr/strict_json.hpp"
#include "platform/encoding.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace olvarn::asr {

namespace detail {

namespace {

using nlohmann::json;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Gives nothing when the value is not an object or a field was marked bad; read_turn then drops
// the whole turn rather than a single word.
std::optional<RecognizedWord> read_word(const json& value) {
  if (!value.is_object()) return std::nullopt;
  FieldReader r(value);
  auto text = r.required_text("text");
  RecognizedWord word;
  word.start_ms = r.non_negative("start", 0);
  word.end_ms = r.non_negative("end", 0);
  word.confidence = static_cast<float>(r.number("confidence", 0.0));
  word.is_final = r.boolean("word_is_final", false);
  if (r.bad) return std::nullopt;
  // Dereferencing text relies on the check above: required_text must mark the reader bad when it
  // yields nothing.
  word.text = std::move(*text);
  return word;
}

// Reads and checks the whole message before touching any state, so a malformed turn leaves both
// the reader and the event list as they were.
void read_turn(AssemblyAiReader& reader, FieldReader& r, std::vector<RecognitionEvent>& events) {
  const auto turn_order = r.required_whole("turn_order", kU32Max);
  const bool formatted = r.boolean("turn_is_formatted", false);
  const bool end_of_turn = r.boolean("end_of_turn", false);
  const std::string transcript = r.text("transcript");
  const auto confidence = static_cast<float>(r.number("end_of_turn_confidence", 0.0));
  std::vector<RecognizedWord> words;
  if (const json* list = r.find("words")) {
    // A missing list is accepted and leaves words empty; a list of the wrong type drops the turn.
    if (!list->is_array()) return;
    for (const json& item : *list) {
      auto word = read_word(item);
      if (!word) return;
      words.push_back(std::move(*word));
    }
  }
  // One test covers all the field reads above. The kU32Max limit given to turn_order is what makes
  // the cast below lossless.
  if (r.bad || !turn_order) return;
  const auto turn = static_cast<std::uint32_t>(*turn_order);

  // This must run before the next loop, so that all words of a finished turn count towards
  // final_end_ms.
  if (end_of_turn) {
    for (auto& word : words) word.is_final = true;
  }
  for (const auto& word : words) {
    // Taking the maximum keeps the mark from moving back: at 4200, a final word ending at 3900
    // leaves it at 4200.
    if (word.is_final) reader.final_end_ms = std::max(reader.final_end_ms, word.end_ms);
  }

  RecognitionUpdate update;
  // A finished turn, or one without words, takes the provider's transcript. An open turn is built
  // from its words, final or not: "hello" and "wor" give "hello wor".
  if (end_of_turn || words.empty()) {
    update.text = std::string(platform::trim_unicode(transcript));
  } else {
    std::string joined;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0) joined += ' ';
      joined += words[i].text;
    }
    // Words may carry their own spacing; the update's text is trimmed like a transcript.
    update.text = std::string(platform::trim_unicode(joined));
  }
  // The times must be taken before words is moved into the update; without words they keep their
  // defaults.
  if (!words.empty()) {
    update.start_ms = words.front().start_ms;
    update.end_ms = words.back().end_ms;
  }
  update.words = std::move(words);
  update.confidence = confidence;
  update.speaker = std::nullopt;
  update.turn = turn;
  update.formatted = formatted;
  if (end_of_turn) {
    // Only the turn that is open gets closed: if turn 3 is open and an end for turn 2 arrives,
    // turn 3 stays open.
    if (reader.open_turn == turn) reader.open_turn.reset();
    events.emplace_back(Final{std::move(update)});
  } else {
    reader.open_turn = turn;
    events.emplace_back(Interim{std::move(update)});
  }
}

}  // namespace

// Returns at most one event per message. Text that is not a JSON object, or has no usable type,
// gives an empty list and not an error.
std::vector<RecognitionEvent> read_assemblyai_message(AssemblyAiReader& reader, std::string_view text) {
  std::vector<RecognitionEvent> events;
  const auto parsed = parse_strict_json(text);
  if (!parsed || !parsed->is_object()) return events;
  FieldReader r(*parsed);
  const auto type = r.required_text("type");
  if (!type) return events;

  if (*type == "Begin") {
    std::string model;
    if (const json* configuration = r.find("configuration")) {
      if (!configuration->is_object()) return events;
      FieldReader c(*configuration);
      model = c.text("model");
      // Leaving here keeps a malformed Begin from marking the session as begun.
      if (c.bad) return events;
    }
    // The rule for unauthorized closes reads both fields: once began is set such a close is fatal,
    // and resetting the count ends the run of earlier refusals.
    reader.began = true;
    reader.unauthorized_closes = 0;
    events.emplace_back(Began{std::move(model)});
  } else if (*type == "SpeechStarted") {
    events.emplace_back(SpeechStarted{});
  } else if (*type == "Turn") {
    read_turn(reader, r, events);
  } else if (*type == "Termination") {
    const double audio = r.number("audio_duration_seconds", 0.0);
    const double session = r.number("session_duration_seconds", 0.0);
    if (r.bad) return events;
    events.emplace_back(Finished{audio, session});
  }
  // "Heartbeat" and every other type give nothing.
  return events;
}

}  // namespace detail

std::string assemblyai_control_message(ControlKind kind) {
  switch (kind) {
    case ControlKind::Terminate:
      return R"({"type":"Terminate"})";
    case ControlKind::ForceEndpoint:
      return R"({"type":"ForceEndpoint"})";
    case ControlKind::KeepAlive:
      return R"({"type":"KeepAlive"})";
  }
  // Reached only for a value outside the enumerators above.
  return {};
}

}  // namespace olvarn::asr
