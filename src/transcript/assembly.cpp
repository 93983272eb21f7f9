// Turn assembly: a channel's stream of partial updates and final segments becomes speaker turns.
#include "transcript/engine.hpp"
#include "transcript/text.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace olvarn::transcript {

namespace {

using namespace std::chrono_literals;

SpeakerState& speaker_state(EngineState& state, Speaker channel) {
  auto& slot = state.speakers[static_cast<std::size_t>(channel)];
  if (!slot) slot.emplace();
  return *slot;
}

void touch_activity(EngineState& state) {
  if (state.activity) state.activity->touch();
}

std::uint64_t session_ms(const EngineState& state, Instant at) { return elapsed_ms(at, state.session_start); }

std::uint64_t clamped_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

bool has_first_audio(const std::optional<RecognitionTiming>& timing) {
  return timing && timing->start && timing->start->captured_at;
}
bool has_last_audio(const std::optional<RecognitionTiming>& timing) {
  return timing && timing->end && timing->end->captured_at;
}

// The kept words' session range replaces a filtered turn's times.
void apply_kept_range(TranscriptTurn& turn, const FilterResult& filtered) {
  if (!filtered.kept_range) return;
  turn.startMs = filtered.kept_range->start;
  turn.endMs = std::max(filtered.kept_range->end, filtered.kept_range->start);
}

// No words give no value instead of a division by zero. Confidences of 0.9, 0.8 and 0.8 average
// 0.8333 and come out as 0.83.
std::optional<float> mean_confidence(const std::vector<asr::RecognizedWord>& words) {
  if (words.empty()) return std::nullopt;
  double sum = 0.0;
  for (const auto& word : words) sum += static_cast<double>(word.confidence);
  return round_to_hundredths(sum / static_cast<double>(words.size()));
}

std::optional<float> lowest_confidence(const std::vector<asr::RecognizedWord>& words) {
  if (words.empty()) return std::nullopt;
  float lowest = std::numeric_limits<float>::infinity();
  for (const auto& word : words) lowest = std::min(lowest, word.confidence);
  return round_to_hundredths(static_cast<double>(lowest));
}

std::optional<std::string> published(std::string_view kept_text) {
  const std::string_view trimmed = text::trim_unicode(kept_text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void publish_withdrawal_of(EngineState& state, const TranscriptTurn& turn, std::vector<SessionEvent>& out) {
  publish_turns(*state.store, withdrawal(turn.turnId, turn.speaker, turn.startMs, turn.endMs, turn.voice, turn.person),
                out);
}

void append(std::vector<SessionEvent>& out, std::vector<SessionEvent> more) {
  if (out.empty()) {
    out = std::move(more);
    return;
  }
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

float round_to_hundredths(double value) { return static_cast<float>(std::round(value * 100.0) / 100.0); }

// A withdrawal is a final turn whose text is left empty. It goes through publish_turns like any
// other turn, so the caller must pass the id that the text was published under.
TranscriptTurn withdrawal(std::string turn_id, Speaker speaker, std::uint64_t start_ms, std::uint64_t end_ms,
                          std::optional<std::uint32_t> voice, std::optional<std::uint32_t> person) {
  TranscriptTurn turn;
  turn.turnId = std::move(turn_id);
  turn.speaker = speaker;
  turn.isFinal = true;
  turn.startMs = start_ms;
  turn.endMs = end_ms;
  turn.voice = voice;
  turn.person = person;
  return turn;
}

// The id is made from the channel, the connection and the provider's turn number, so partials and
// the final of one turn share it. Times come from the first source present: captured start,
// captured end, first frame sent, then the provider's own milliseconds.
TranscriptTurn build_turn(const EngineState& state, Speaker channel, std::uint32_t connection,
                          const RecognitionUpdate& segment, bool is_final,
                          const std::optional<RecognitionTiming>& timing) {
  TranscriptTurn turn;
  turn.turnId = make_turn_id(channel, connection, segment.turn);
  turn.speaker = channel;
  turn.text = std::string(text::trim_unicode(segment.text));
  turn.isFinal = is_final;

  // Both ends on one clock. Mixing clocks (the start on the capture clock, the end on the send
  // clock or in bare provider milliseconds, as happens when the segment's last frame was silence
  // padding without a capture instant) can put the end before the start.
  const std::uint64_t span = clamped_sub(segment.end_ms, segment.start_ms);
  // A segment from 1000 to 3500 has a span of 2500. If its first audio was captured 8000 ms into
  // the session and its end has no capture instant, the turn runs from 8000 to 10500.
  if (has_first_audio(timing)) {
    turn.startMs = session_ms(state, *timing->start->captured_at);
    turn.endMs = has_last_audio(timing) ? session_ms(state, *timing->end->captured_at) : turn.startMs + span;
  } else if (has_last_audio(timing)) {
    // With an end at 2000 and a span of 2500 the start stops at 0 instead of wrapping.
    turn.endMs = session_ms(state, *timing->end->captured_at);
    turn.startMs = clamped_sub(turn.endMs, span);
  } else if (timing && timing->first_frame_sent) {
    // Provider times count from the first frame here: if that was sent 4000 ms into the session,
    // 1000 to 3500 becomes 5000 to 7500.
    const std::uint64_t base = session_ms(state, *timing->first_frame_sent);
    turn.startMs = segment.start_ms + base;
    turn.endMs = segment.end_ms + base;
  } else {
    turn.startMs = segment.start_ms;
    turn.endMs = segment.end_ms;
  }
  turn.endMs = std::max(turn.endMs, turn.startMs);

  turn.confidence = mean_confidence(segment.words);
  turn.voice = segment.speaker;
  // The key pairs the voice with its connection, so the same voice number on another connection
  // does not pick up this one's person.
  if (channel == Speaker::Them && segment.speaker) {
    if (const auto found = state.persons.find({connection, *segment.speaker}); found != state.persons.end()) {
      turn.person = found->second;
    }
  }
  return turn;
}

// One upsert can report several changed turns, and each of them gets its own event.
void publish_turns(TranscriptStore& store, TranscriptTurn turn, std::vector<SessionEvent>& out) {
  std::vector<TranscriptTurn> changed;
  {
    auto writer = store.write();
    changed = writer->upsert_turn(std::move(turn));
  }
  for (auto& t : changed) out.emplace_back(TurnUpdated{std::move(t)});
}

// Publishes or withdraws the interim text of a turn and keeps the update for later. A blank one is
// dropped before it touches any state, so an open turn keeps the text it has.
std::vector<SessionEvent> handle_partial_update(EngineState& state, Speaker channel, std::uint32_t connection,
                                                RecognitionUpdate update,
                                                const std::optional<RecognitionTiming>& timing,
                                                Instant received_at) {
  std::vector<SessionEvent> out;
  if (text::is_blank(update.text)) return out;
  touch_activity(state);
  SpeakerState& speaker = speaker_state(state, channel);
  const TurnKey key{connection, update.turn};
  if (speaker.last_closed == key) return out;  // a late partial of a closed turn
  // The provider has moved on to another turn. Closing the old one first puts its events ahead of
  // the new turn's and leaves speaker.open empty for the new one.
  if (speaker.open && speaker.open->key() != key) out = close_open_turn(state, channel, CloseReason::Superseded);

  // Recorded before the recheck at the end, which applies the new Them words to You text that is
  // already out.
  if (channel == Speaker::Them) state.echo.record_them_words(key, update, timing);
  const FilterResult filtered = state.echo.filter_echo_words(channel, update, timing);
  TranscriptTurn partial = build_turn(state, channel, connection, filtered.kept, false, timing);
  apply_kept_range(partial, filtered);

  if (!speaker.open) {
    speaker.open.emplace();
    speaker.open->connection = connection;
    speaker.open->turn = update.turn;
  }
  OpenTurn& open = *speaker.open;
  ++open.updates;
  if (!open.first_update) open.first_update = received_at;
  if (!open.first_capture && has_first_audio(timing)) open.first_capture = *timing->start->captured_at;
  // Stored unfiltered, so recheck_echo can filter it again when more Them words are known. The
  // move has to stay below the last read of update.
  open.update = std::move(update);
  open.timing = timing;
  // Saved before it is overwritten: only a turn that had text out needs a withdrawal when the
  // filter now leaves nothing.
  std::optional<std::string> previous = std::move(open.published_text);
  open.published_text = published(filtered.kept.text);

  if (has_last_audio(timing)) {
    const std::uint64_t latency = elapsed_ms(received_at, *timing->end->captured_at);
    // At most one latency per second and channel: after one at 10.0 s, an update at 10.6 s sends
    // none and one at 11.0 s sends the next.
    if (!speaker.last_latency || received_at >= *speaker.last_latency + 1s) {
      out.emplace_back(Latency{latency, channel});
      speaker.last_latency = received_at;
    }
  }

  if (open.published_text) {
    publish_turns(*state.store, std::move(partial), out);
  } else if (previous) {
    publish_withdrawal_of(state, partial, out);
  }
  if (channel == Speaker::Them) append(out, recheck_echo(state));
  return out;
}

// Closes a turn on the provider's word. A final for the turn closed last only refreshes it, a
// blank final withdraws what was open, and the others go through the filter, publishing and, if
// text is left, the statistics.
std::vector<SessionEvent> handle_final_segment(EngineState& state, Speaker channel, std::uint32_t connection,
                                               RecognitionUpdate update,
                                               const std::optional<RecognitionTiming>& timing,
                                               Instant received_at) {
  std::vector<SessionEvent> out;
  SpeakerState& speaker = speaker_state(state, channel);
  const TurnKey key{connection, update.turn};
  const bool blank = text::is_blank(update.text);

  if (speaker.last_closed == key) {  // a late final: refresh what was published, close nothing
    if (blank) return out;
    if (channel == Speaker::Them) {
      state.echo.record_them_words(key, update, timing);
      publish_turns(*state.store, build_turn(state, channel, connection, update, true, timing), out);
    } else {
      (void)state.echo.replace_you_segment(key, update, timing);
    }
    append(out, recheck_echo(state));
    return out;
  }

  if (!blank) touch_activity(state);
  if (speaker.open && speaker.open->key() != key) out = close_open_turn(state, channel, CloseReason::Superseded);
  std::optional<OpenTurn> open = std::move(speaker.open);
  // A moved-from optional still holds a value, so without the reset the turn would go on counting
  // as open.
  speaker.open.reset();
  // Set ahead of the blank case too, so a partial that arrives after a blank final is dropped.
  speaker.last_closed = key;

  if (blank) {
    if (open) {
      publish_turns(*state.store,
                    withdrawal(make_turn_id(channel, open->connection, open->turn), channel, 0, 0, std::nullopt,
                               std::nullopt),
                    out);
    }
    return out;
  }

  if (channel == Speaker::Them) state.echo.record_them_words(key, update, timing);
  const FilterResult filtered = state.echo.filter_echo_words(channel, update, timing);
  TranscriptTurn turn = build_turn(state, channel, connection, filtered.kept, true, timing);
  apply_kept_range(turn, filtered);

  if (channel == Speaker::You) {
    if (auto suppressed = state.echo.remember_you_turn(connection, update, timing, filtered)) {
      out.emplace_back(std::move(*suppressed));
    }
    if (text::is_blank(filtered.kept.text)) {
      publish_withdrawal_of(state, turn, out);
      out.emplace_back(Speech{Speaker::You, false});
      return out;
    }
  }

  // The word count is taken after the echo filter, while duration and confidences describe the
  // provider's full segment: with 4 of 10 words removed, words is 6 and the average still covers
  // 10.
  TurnStats stats;
  stats.turn_order = update.turn;
  stats.closed_by = CloseReason::Provider;
  stats.words = filtered.kept.words.size();
  stats.duration_ms = clamped_sub(update.end_ms, update.start_ms);
  stats.partials = open ? open->updates : 0;
  stats.eot_confidence = update.confidence;
  stats.word_confidence_avg = mean_confidence(update.words);
  stats.word_confidence_min = lowest_confidence(update.words);
  // Needs at least one partial. The capture instant kept from the partials is preferred, and the
  // final's start serves when none of them carried one.
  if (open && open->first_update) {
    std::optional<Instant> first_capture = open->first_capture;
    if (!first_capture && has_first_audio(timing)) first_capture = *timing->start->captured_at;
    if (first_capture) stats.capture_to_first_partial_ms = elapsed_ms(*open->first_update, *first_capture);
  }
  if (timing) {
    // Audio sent up to 12000 ms with a segment end at 11400 is a lag of 600; an end beyond the
    // sent audio gives 0.
    stats.lag_ms = clamped_sub(timing->audio_sent_ms, update.end_ms);
    if (has_last_audio(timing)) {
      stats.capture_to_final_ms = elapsed_ms(received_at, *timing->end->captured_at);
      stats.send_delay_ms = elapsed_ms(timing->end->sent_at, *timing->end->captured_at);
    }
    if (timing->end) stats.provider_ms = elapsed_ms(received_at, timing->end->sent_at);
  }

  // Passed as a copy, because the TurnClosed event below takes the turn itself.
  publish_turns(*state.store, turn, out);
  out.emplace_back(TurnClosed{stats, std::move(turn)});
  out.emplace_back(Speech{channel, false});
  if (channel == Speaker::Them) append(out, recheck_echo(state));
  return out;
}

// Ends a turn without a final from the provider, using only the words of its last update that were
// already marked final. If there are none, the turn is withdrawn.
std::vector<SessionEvent> close_open_turn(EngineState& state, Speaker channel, CloseReason reason) {
  std::vector<SessionEvent> out;
  auto& slot = state.speakers[static_cast<std::size_t>(channel)];
  if (!slot || !slot->open) return out;
  OpenTurn open = std::move(*slot->open);
  slot->open.reset();
  // A final that still arrives for this key next takes the late path in handle_final_segment and
  // does not close the turn twice.
  slot->last_closed = open.key();

  RecognitionUpdate segment;
  for (const auto& word : open.update.words) {
    if (word.is_final) segment.words.push_back(word);
  }
  if (segment.words.empty()) {
    publish_turns(*state.store,
                  withdrawal(make_turn_id(channel, open.connection, open.turn), channel, 0, 0, std::nullopt,
                             std::nullopt),
                  out);
    return out;
  }
  // The update's own text may include words that were not final, so the text is rebuilt: final
  // "so" and "we" with a tentative "sh" give "so we".
  for (const auto& word : segment.words) {
    if (!segment.text.empty()) segment.text += ' ';
    segment.text += word.text;
  }
  segment.start_ms = segment.words.front().start_ms;
  segment.end_ms = segment.words.back().end_ms;
  segment.turn = open.turn;
  segment.speaker = open.update.speaker;
  segment.formatted = open.update.formatted;

  if (channel == Speaker::Them) state.echo.record_them_words(open.key(), segment, open.timing);
  const FilterResult filtered = state.echo.filter_echo_words(channel, segment, open.timing);
  TranscriptTurn turn = build_turn(state, channel, open.connection, filtered.kept, true, open.timing);
  apply_kept_range(turn, filtered);

  if (channel == Speaker::You) {
    if (auto suppressed = state.echo.remember_you_turn(open.connection, segment, open.timing, filtered)) {
      out.emplace_back(std::move(*suppressed));
    }
    if (text::is_blank(filtered.kept.text)) {
      publish_withdrawal_of(state, turn, out);
      return out;
    }
  }

  TurnStats stats;
  stats.turn_order = open.turn;
  stats.closed_by = reason;
  stats.words = filtered.kept.words.size();
  stats.duration_ms = clamped_sub(segment.end_ms, segment.start_ms);
  stats.partials = open.updates;
  stats.word_confidence_avg = mean_confidence(segment.words);
  stats.word_confidence_min = lowest_confidence(segment.words);

  publish_turns(*state.store, turn, out);
  out.emplace_back(TurnClosed{stats, std::move(turn)});
  out.emplace_back(Speech{channel, false});
  return out;
}

std::vector<SessionEvent> close_all_open_turns(EngineState& state) {
  // Them goes first so that its last words are recorded before the open You turn is filtered.
  std::vector<SessionEvent> out = close_open_turn(state, Speaker::Them, CloseReason::Stop);
  append(out, close_open_turn(state, Speaker::You, CloseReason::Stop));
  return out;
}

// Filters You text again with the Them words known by now: first the stored entries, then the open
// turn. Only differences are published, and the new result is written back so that the next call
// compares with it.
std::vector<SessionEvent> recheck_echo(EngineState& state) {
  std::vector<SessionEvent> out;
  state.echo.prune_you_history();
  for (YouEntry& entry : state.echo.you()) {
    const FilterResult filtered = state.echo.retest_you_entry(entry);
    entry.matched = filtered.matched;
    std::optional<std::string> kept = published(filtered.kept.text);
    // A different removed value counts as a change even if the text is the same, because
    // EchoSuppressed reports it.
    const bool changed = kept ? (entry.published_text != kept || filtered.removed != entry.removed)
                              : (entry.published_text.has_value() || filtered.removed != entry.removed);
    if (!changed) continue;
    TranscriptTurn turn = build_turn(state, Speaker::You, entry.connection, filtered.kept, true, entry.timing);
    apply_kept_range(turn, filtered);
    // Copied because the turn may be moved away before the event needs its id.
    const std::string turn_id = turn.turnId;
    if (kept) {
      publish_turns(*state.store, std::move(turn), out);
    } else {
      publish_withdrawal_of(state, turn, out);
    }
    out.emplace_back(EchoSuppressed{turn_id, filtered.removed, !kept.has_value()});
    entry.published_text = std::move(kept);
    entry.removed = filtered.removed;
  }

  auto& you = state.speakers[static_cast<std::size_t>(Speaker::You)];
  if (you && you->open) {
    OpenTurn& open = *you->open;
    // Starts from the stored unfiltered update, so words removed earlier can come back. Only the
    // text is compared here, and no EchoSuppressed is sent.
    const FilterResult filtered = state.echo.filter_echo_words(Speaker::You, open.update, open.timing);
    std::optional<std::string> kept = published(filtered.kept.text);
    if (kept != open.published_text) {
      TranscriptTurn partial = build_turn(state, Speaker::You, open.connection, filtered.kept, false, open.timing);
      apply_kept_range(partial, filtered);
      if (kept) {
        publish_turns(*state.store, std::move(partial), out);
      } else {
        publish_withdrawal_of(state, partial, out);
      }
      open.published_text = std::move(kept);
    }
  }
  return out;
}

}  // namespace olvarn::transcript
