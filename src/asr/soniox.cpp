// The Soniox side of provider messages: word tokens grouped into segments, markers, error replies.
#include "asr/json_fields.hpp"
#include "asr/recognition.hpp"
#include "asr/strict_json.hpp"
#include "platform/encoding.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace olvarn::asr {

namespace {

using detail::FieldReader;
using nlohmann::json;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Problems with the fields are gathered in `bad` and checked once, before the text is
// dereferenced. A speaker that cannot be read does not reject the token; it just stays without a
// speaker.
std::optional<SonioxToken> read_token(const json& value) {
  if (!value.is_object()) return std::nullopt;
  FieldReader r(value);
  SonioxToken token;
  auto text = r.required_text("text");
  token.start_ms = r.non_negative("start_ms", 0);
  token.end_ms = r.non_negative("end_ms", 0);
  if (const json* speaker = r.find("speaker")) token.speaker = parse_speaker(*speaker);
  token.confidence = static_cast<float>(r.number("confidence", 0.0));
  token.is_final = r.boolean("is_final", false);
  if (r.bad) return std::nullopt;
  token.text = std::move(*text);
  return token;
}

bool same_token(const SonioxToken& a, const SonioxToken& b) {
  // Float equality on purpose: a NaN confidence never compares equal, so it always counts as new.
  return a.text == b.text && a.start_ms == b.start_ms && a.end_ms == b.end_ms && a.confidence == b.confidence &&
         a.is_final == b.is_final && a.speaker == b.speaker;
}

// The sizes are compared first because this form of std::equal walks `b` for the length of `a` and
// would run past a shorter `b`.
bool same_tokens(const std::vector<SonioxToken>& a, const std::vector<SonioxToken>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_token);
}

// The pointer refers into the vector, so it must not be used after the vector has been changed or
// cleared.
const SonioxToken* first_with_speaker(const std::vector<SonioxToken>& tokens) {
  for (const auto& token : tokens) {
    if (token.speaker) return &token;
  }
  return nullptr;
}

// Closes the current turn: the update is built from the pending tokens under the present turn
// number, and only then is the number raised. With nothing pending no number is used up, so two
// markers in a row do not leave a gap.
void flush_pending(SonioxReader& reader, std::vector<RecognitionEvent>& events) {
  if (reader.pending.empty()) return;
  events.emplace_back(Final{build_recognition_update(reader.pending, reader.next_turn)});
  ++reader.next_turn;
  reader.pending.clear();
}

// With a NaN, std::min would return whichever argument came first; here a real number wins over a
// NaN, and the result is NaN only when both are.
float min_ignoring_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

}  // namespace

// A known error type decides alone and the code is merely carried along: "request_timeout" with
// code 429 is retryable, not rate limited. Without a known type the code decides and the type is
// reported as "other", so the unknown text is not passed on.
ProviderError classify_soniox_error(std::optional<std::int64_t> code, std::optional<std::string_view> error_type) {
  struct Row {
    std::string_view type;
    SttFailureClass failure_class;
    bool immediate;
  };
  static constexpr Row kRows[] = {
      {"limit_exceeded", SttFailureClass::RateLimited, false},
      {"unauthenticated", SttFailureClass::Fatal, false},
      {"invalid_request", SttFailureClass::Fatal, false},
      {"request_timeout", SttFailureClass::Retryable, false},
      {"model_not_available", SttFailureClass::Fatal, false},
      {"service_unavailable", SttFailureClass::Retryable, false},
      {"max_duration_reached", SttFailureClass::Retryable, true},
      {"temp_api_key_session_expired", SttFailureClass::Retryable, true},
      {"organization_balance_exhausted", SttFailureClass::Fatal, false},
      {"project_monthly_budget_exhausted", SttFailureClass::Fatal, false},
      {"organization_monthly_budget_exhausted", SttFailureClass::Fatal, false},
  };
  ProviderError error;
  error.code = code;
  if (error_type) {
    for (const Row& row : kRows) {
      if (row.type == *error_type) {
        error.error_type = std::string(row.type);
        error.failure_class = row.failure_class;
        error.immediate = row.immediate;
        return error;
      }
    }
  }
  error.error_type = "other";
  // An absent code equals none of these numbers and so ends as retryable, like any code not named
  // here.
  if (code == 400 || code == 401 || code == 402) {
    error.failure_class = SttFailureClass::Fatal;
  } else if (code == 429) {
    error.failure_class = SttFailureClass::RateLimited;
  } else {
    error.failure_class = SttFailureClass::Retryable;
  }
  return error;
}

// Accepts a number or a string of digits, with surrounding blanks and one leading plus allowed: "
// +2 " gives 2. "-1", "1a" and an empty string give nothing, and so does "4294967296", which
// passes the digit check but overflows in from_chars.
std::optional<std::uint32_t> parse_speaker(const json& value) {
  if (value.is_number()) {
    const auto whole = detail::whole_in_range(value, kU32Max);
    if (!whole) return std::nullopt;
    return static_cast<std::uint32_t>(*whole);
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view text = platform::trim_unicode(value.get_ref<const std::string&>());
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t speaker = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), speaker);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return speaker;
}

// Joins token pieces into words: " Hel", "lo", " you" become "Hello" and "you". A joined word
// keeps the start of its first piece, takes the latest end and the lowest confidence, and is final
// only if each of its pieces is. The update's speaker is that of the first token that has one.
RecognitionUpdate build_recognition_update(std::span<const SonioxToken> tokens, std::uint32_t turn) {
  RecognitionUpdate update;
  std::string joined;
  for (const auto& token : tokens) joined += token.text;
  update.text = std::string(platform::trim_unicode(joined));
  for (const auto& token : tokens) {
    const std::string_view piece = platform::trim_unicode(token.text);
    if (piece.empty()) continue;
    // The untrimmed text is tested, since trimming has already removed the leading space that
    // marks a new word. The very first piece opens a word even without it.
    const bool starts_word = !token.text.empty() && token.text.front() == ' ';
    if (starts_word || update.words.empty()) {
      update.words.push_back(
          RecognizedWord{std::string(piece), token.start_ms, token.end_ms, token.confidence, token.is_final});
      continue;
    }
    RecognizedWord& word = update.words.back();
    word.text += piece;
    word.end_ms = std::max(word.end_ms, token.end_ms);
    word.confidence = min_ignoring_nan(word.confidence, token.confidence);
    word.is_final = word.is_final && token.is_final;
  }
  for (const auto& token : tokens) {
    if (token.speaker) {
      update.speaker = token.speaker;
      break;
    }
  }
  // The times come from the words, so blank tokens at either end do not stretch the update.
  if (!update.words.empty()) {
    update.start_ms = update.words.front().start_ms;
    update.end_ms = update.words.back().end_ms;
  }
  update.confidence = std::nullopt;
  update.formatted = true;
  update.turn = turn;
  return update;
}

namespace detail {

// Reads the whole message before touching the reader: one malformed token or field drops the
// message with no events and leaves the pending tokens, interim tokens and turn number as they
// were. Final tokens gather in `pending` across messages until a marker or a change of speaker
// closes the turn.
std::vector<RecognitionEvent> read_soniox_message(SonioxReader& reader, std::string_view text) {
  std::vector<RecognitionEvent> events;
  const auto parsed = parse_strict_json(text);
  if (!parsed || !parsed->is_object()) return events;
  FieldReader r(*parsed);

  std::vector<SonioxToken> tokens;
  if (const json* list = r.find("tokens")) {
    if (!list->is_array()) return events;
    tokens.reserve(list->size());
    for (const json& item : *list) {
      auto token = read_token(item);
      if (!token) return events;
      tokens.push_back(std::move(*token));
    }
  }
  const std::uint64_t processed_ms = r.non_negative("total_audio_proc_ms", 0);
  std::optional<std::int64_t> error_code;
  if (const json* code = r.find("error_code"); code != nullptr && !code->is_null()) {
    error_code = whole_i64(*code);
    if (!error_code) return events;
  }
  std::optional<std::string> error_type;
  if (const json* type = r.find("error_type"); type != nullptr && !type->is_null()) {
    if (!type->is_string()) return events;
    error_type = type->get<std::string>();
  }
  const bool finished = r.boolean("finished", false);
  if (r.bad) return events;

  // An error reply yields just the error event; tokens in the same message are ignored, and it
  // does not count as the beginning of the connection.
  if (error_code || error_type) {
    events.emplace_back(classify_soniox_error(error_code, error_type ? std::optional<std::string_view>(*error_type)
                                                                     : std::nullopt));
    return events;
  }

  if (!reader.began) {
    reader.began = true;
    events.emplace_back(Began{reader.model});
  }

  std::vector<SonioxToken> non_final;
  bool changed = false;
  for (SonioxToken& token : tokens) {
    // Both markers close the turn and discard the interim tokens seen so far, including those
    // earlier in this message. Resetting `changed` avoids an interim update for text that has just
    // gone out as final; tokens after the marker set it again for the next turn.
    if (token.text == "<end>" || token.text == "<fin>") {
      reader.interim.clear();
      non_final.clear();
      flush_pending(reader, events);
      if (token.text == "<fin>") events.emplace_back(FinalizeDone{});
      changed = false;
      continue;
    }
    if (token.is_final) {
      // A turn holds one speaker: if pending tokens belong to speaker 1 and a final token of
      // speaker 2 arrives, the turn is closed before that token is added. Tokens without a speaker
      // join whatever is pending.
      if (token.speaker) {
        const SonioxToken* first = first_with_speaker(reader.pending);
        if (first != nullptr && first->speaker != token.speaker) flush_pending(reader, events);
      }
      // Taking the maximum keeps this end from moving back when a later token ends earlier.
      reader.final_end_ms = std::max(reader.final_end_ms, token.end_ms);
      reader.pending.push_back(std::move(token));
      changed = true;
    } else {
      non_final.push_back(std::move(token));
      changed = true;
    }
  }
  // Interim tokens are replaced by each message's set, not added to it, so a repeated identical
  // set causes no new update by itself.
  const bool differs = !same_tokens(non_final, reader.interim);
  if (differs) reader.interim = std::move(non_final);
  // When the last interim tokens vanish and nothing is pending, no update is sent, as it would be
  // empty.
  if ((differs || changed) && (!reader.pending.empty() || !reader.interim.empty())) {
    std::vector<SonioxToken> all = reader.pending;
    all.insert(all.end(), reader.interim.begin(), reader.interim.end());
    events.emplace_back(Interim{build_recognition_update(all, reader.next_turn)});
  }
  if (processed_ms > 0) events.emplace_back(Processed{processed_ms});
  // Comes last, so a reader of the events sees the message's text and progress before the end. A
  // processed time of 12500 ms is given as 12.5 seconds; zero leaves the duration unset.
  if (finished) {
    Finished done;
    if (processed_ms > 0) done.audio_seconds = static_cast<double>(processed_ms) / 1000.0;
    events.emplace_back(done);
  }
  return events;
}

}  // namespace detail

// The finalize request is the counterpart of the "<fin>" marker, which the message reader reports
// as FinalizeDone.
std::string soniox_control_message(ControlKind kind) {
  switch (kind) {
    case ControlKind::KeepAlive:
      return R"({"type":"keepalive"})";
    case ControlKind::ForceEndpoint:
      return R"({"type":"finalize"})";
    case ControlKind::Terminate:
      return {};
  }
  return {};
}

}  // namespace olvarn::asr
