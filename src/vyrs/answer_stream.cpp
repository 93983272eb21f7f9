/*
 * Turns parsed server events into the events passed on to the caller, using the phase in
 * AnswerStream to reject those that come out of order. Detection must come first, then answer
 * text, then done; a detect-only stream goes from detection straight to done. Skips, errors and
 * violations end the stream through finish, while text goes through apply_delta, which enforces
 * the character limit. Knowledge is remembered on the stream so that later citations can be
 * resolved against it.
 */
#include "vyrs/answer_stream.hpp"

#include <algorithm>
#include <array>

#include "vyrs/knowledge_read.hpp"

namespace olvarn::vyrs {

namespace {

VyrTransportEvent failed(VyrFailureKind kind) { return VyrFailure{kind, std::nullopt, 0}; }

// UTF-8 continuation bytes have 10 as their top two bits; any other byte starts a character.
bool continues_sequence(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first `chars` characters of UTF-8 text.
std::string_view first_chars(std::string_view text, std::uint64_t chars) {
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (continues_sequence(text[i])) continue;
    // The cut falls on the lead byte of the next character, so no sequence is split: two
    // characters of "aéb" are three bytes.
    if (seen == chars) return text.substr(0, i);
    ++seen;
  }
  return text;
}

StreamStep finish(AnswerStream& stream, VyrTransportEvent event) {
  stream.phase = StreamPhase::Finished;
  StreamStep step;
  step.events.push_back(std::move(event));
  step.progress = true;
  return step;
}

// Forwards text while it fits the answer limit. Empty text changes nothing, not even the phase, so
// it does not count as an answer when done arrives.
StreamStep apply_delta(AnswerStream& stream, DeltaData delta) {
  if (delta.text.empty()) return {};
  const std::uint64_t n = count_chars(delta.text);
  // The inner min keeps the unsigned subtraction from wrapping if the count ever exceeds the
  // limit.
  const std::uint64_t room = stream.answer_limit - std::min(stream.answer_chars, stream.answer_limit);
  StreamStep step;
  step.progress = true;
  if (n <= room) {
    stream.answer_chars += n;
    stream.phase = StreamPhase::Answering;
    step.events.emplace_back(std::move(delta));
    return step;
  }
  // The part that fits is delivered before the failure. With 5 characters of room and a delta of
  // 8, five go out, followed by AnswerTooLong. Text that fills the limit exactly is accepted, and
  // the next non-empty delta fails.
  if (room > 0) step.events.emplace_back(DeltaData{std::string(first_chars(delta.text, room))});
  stream.answer_chars = stream.answer_limit;
  stream.phase = StreamPhase::Finished;
  step.events.push_back(failed(VyrFailureKind::AnswerTooLong));
  return step;
}

}  // namespace

VyrFailureKind failure_kind(StreamErrorCode code) {
  switch (code) {
    case StreamErrorCode::DetectFailed: return VyrFailureKind::DetectFailed;
    case StreamErrorCode::AnswerFailed: return VyrFailureKind::AnswerFailed;
    case StreamErrorCode::AnswerStopped: return VyrFailureKind::AnswerStopped;
    case StreamErrorCode::Unknown: break;
  }
  // Reached by Unknown, so an unrecognised code still ends as a failure.
  return VyrFailureKind::ServerError;
}

std::uint64_t count_chars(std::string_view text) {
  std::uint64_t n = 0;
  for (char c : text) n += continues_sequence(c) ? 0u : 1u;
  return n;
}

// Keeps only ids that this stream's request or trigger contains, in the order received, then cuts
// the list to kDetectedTurnIdsLimit while making sure a listed trigger survives.
std::vector<std::string> cap_detected_turn_ids(const AnswerStream& stream, const std::vector<std::string>& turn_ids) {
  std::vector<std::string> kept;
  for (const auto& id : turn_ids) {
    if (id == stream.trigger_turn_id ||
        std::find(stream.request_turn_ids.begin(), stream.request_turn_ids.end(), id) != stream.request_turn_ids.end())
      kept.push_back(id);
  }
  if (kept.size() <= kDetectedTurnIdsLimit) return kept;
  const auto trigger = std::find(kept.begin(), kept.end(), stream.trigger_turn_id);
  const std::size_t p = trigger == kept.end() ? kept.size() : static_cast<std::size_t>(trigger - kept.begin()) + 1;
  // The kept window ends at e. If the limit were 3 and the ids a to e, trigger d would give b, c,
  // d; trigger b would give a, b, c; and without the trigger the last three would stay.
  const std::size_t e = std::max(p, kDetectedTurnIdsLimit);
  using Diff = std::vector<std::string>::difference_type;
  return {std::make_move_iterator(kept.begin() + static_cast<Diff>(e - kDetectedTurnIdsLimit)),
          std::make_move_iterator(kept.begin() + static_cast<Diff>(e))};
}

StreamStep apply_stream_event(AnswerStream& stream, ParsedStreamEvent event) {
  const bool answer_phase = stream.phase == StreamPhase::AwaitingAnswer || stream.phase == StreamPhase::Answering;
  return std::visit(
      [&](auto&& e) -> StreamStep {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, IgnoredEvent>) {
          return {};
        } else if constexpr (std::is_same_v<E, MalformedEvent>) {
          return finish(stream, failed(VyrFailureKind::BadStream));
        } else if constexpr (std::is_same_v<E, Knowledge>) {
          if (stream.detect_only) return {};
          // Stored by copy before the event is moved out, because citations may arrive later; a
          // newer Knowledge replaces it.
          stream.knowledge = e;
          StreamStep step;
          step.events.emplace_back(std::move(e));
          return step;
        } else if constexpr (std::is_same_v<E, CitationList>) {
          // Citations outside the answer phase are dropped without ending the stream, unlike
          // misplaced text.
          if (stream.detect_only || !answer_phase) return {};
          StreamStep step;
          step.events.emplace_back(
              CitationsEvent{resolve_citations(stream.knowledge ? &*stream.knowledge : nullptr, std::move(e.citations))});
          return step;
        } else if constexpr (std::is_same_v<E, DetectedData>) {
          // Detection is accepted once, since it leaves AwaitingDetection. A detect-only stream
          // also needs a question and an Ok result; anything else is BadStream.
          const bool accepted = stream.phase == StreamPhase::AwaitingDetection &&
                                (!stream.detect_only || (e.question && e.detection == Detection::Ok));
          if (!accepted) return finish(stream, failed(VyrFailureKind::BadStream));
          e.turn_ids = cap_detected_turn_ids(stream, e.turn_ids);
          stream.phase = StreamPhase::AwaitingAnswer;
          StreamStep step;
          step.events.emplace_back(std::move(e));
          step.progress = true;
          return step;
        } else if constexpr (std::is_same_v<E, SkippedData>) {
          if (stream.phase != StreamPhase::AwaitingDetection) return finish(stream, failed(VyrFailureKind::BadStream));
          return finish(stream, std::move(e));
        } else if constexpr (std::is_same_v<E, DeltaData>) {
          if (!answer_phase || stream.detect_only) return finish(stream, failed(VyrFailureKind::BadStream));
          return apply_delta(stream, std::move(e));
        } else if constexpr (std::is_same_v<E, DoneData>) {
          // Done succeeds only after some text, or right after detection on a detect-only stream.
          // Done after detection without text is AnswerFailed, and in any other phase it is
          // BadStream.
          if (stream.phase == StreamPhase::Answering ||
              (stream.phase == StreamPhase::AwaitingAnswer && stream.detect_only))
            return finish(stream, std::move(e));
          if (stream.phase == StreamPhase::AwaitingAnswer) return finish(stream, failed(VyrFailureKind::AnswerFailed));
          return finish(stream, failed(VyrFailureKind::BadStream));
        } else {
          static_assert(std::is_same_v<E, ErrorData>);
          // A server error ends the stream whatever the phase.
          return finish(stream, failed(failure_kind(e.code)));
        }
      },
      std::move(event));
}

}  // namespace olvarn::vyrs
