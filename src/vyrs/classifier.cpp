/*
 * Decides from one turn's text and the final turn before it whether the turn may be a question,
 * and keeps a time-limited list of questions already handled. classify_turn rejects empty and
 * filler text, then runs examine on the sentences from last to first. The last accepted sentence
 * sets signal and strength; earlier ones only add bits to the mask. Low confidence, no sentences
 * or no accepted sentence leads to fallback, which judges the turn as a whole. RecentQuestions
 * compares normalised word keys and needs entries added in time order, because expiry looks only
 * at the front.
 */
#include "vyrs/classifier.hpp"

#include "transcript/text.hpp"
#include "vyrs/lexicon.hpp"

#include <array>
#include <iterator>
#include <optional>

namespace olvarn::vyrs {

namespace {

constexpr std::uint64_t kFollowUpGapMs = 5000;
constexpr std::size_t kFollowUpMinWords = 6;
constexpr std::uint64_t kTagGapMs = 1500;
constexpr std::size_t kTagMinWords = 3;
constexpr std::size_t kShortTurnMinChars = 13;

// Must stay in the numeric order of Signal: signal_word indexes it by enum value and signal_words
// by bit position.
constexpr std::array<std::string_view, kSignalCount> kSignalWords = {
    "wh-start", "aux-inversion", "tagalog-interrogative", "tagalog-particle", "request",
    "question-mark", "follow-up-wh", "tag-after-statement", "semantic-review"};

struct SentenceResult {
  Signal signal = Signal::SemanticReview;
  SignalSet signals = 0;
  Strength strength = Strength::Strong;
  bool has_question_mark = false;
};

struct Context {
  bool follow_up = false;  // a long turn ended at most 5 s before
  bool tag = false;        // the other side's statement ended at most 1.5 s before
};

// Judges only the nearest final row that started before this turn; if that row misses the limits,
// no older row is tried. With a start at 10000 and a 7-word "them" row ended at 8800, the gap is
// 1200 and both flags are set; ended at 6000, the gap is 4000 and only follow_up is.
Context context_of(const TurnRow& turn, const TurnWindow& window) {
  for (auto it = window.rows.rbegin(); it != window.rows.rend(); ++it) {
    if (!it->is_final || it->id == turn.id || it->start_ms >= turn.start_ms) continue;
    // Overlapping speech counts as a gap of 0; without the test the unsigned subtraction would
    // wrap to a huge gap.
    const std::uint64_t gap = turn.start_ms > it->end_ms ? turn.start_ms - it->end_ms : 0;
    const std::size_t words = content_word_count(it->text);
    return Context{gap <= kFollowUpGapMs && words >= kFollowUpMinWords,
                   it->speaker == Speaker::Them && gap <= kTagGapMs && words >= kTagMinWords};
  }
  return {};
}

bool has_question_mark_char(std::string_view normalized) {
  return normalized.find('?') != std::string_view::npos || normalized.find("\u061F") != std::string_view::npos;
}

bool has_tag_particle(const AnalyzedSentence& s) {
  return contains_phrase(s, kTagParticles);
}

// The sentence stage's rules for one sentence; none when it yields no candidate.
std::optional<SentenceResult> examine(const Sentence& sentence, const AnalyzedSentence& s,
                                      const AnalyzedSentence* following, const Context& context) {
  const bool qm = sentence.has_question_mark;
  const SignalSet qm_bit = qm ? signal_bit(Signal::QuestionMark) : SignalSet{0};
  if (s.words.empty()) return std::nullopt;
  // A tag phrase is settled here, accepted or dropped, before the exclusion lists below can see
  // it.
  if (is_tag_phrase(s)) {
    if (!context.tag || !(qm || has_tag_particle(s))) return std::nullopt;
    SignalSet signals = signal_bit(Signal::TagAfterStatement) | qm_bit;
    if (has_tagalog_particle(s)) signals |= signal_bit(Signal::TagalogParticle);
    return SentenceResult{Signal::TagAfterStatement, signals, Strength::Strong, qm};
  }
  // From here on, a nullopt drops only this sentence. Another sentence can still decide the turn,
  // and if none does, fallback may accept it on a question mark or its word count.
  if (contains_phrase(s, kLogisticsPhrases)) return std::nullopt;
  if (ends_with_phrase(s, kSmallTalkPhrases)) return std::nullopt;
  if (ends_with_phrase(s, kCheckInPhrases)) return std::nullopt;
  if (ends_with_phrase(s, kSelfTalkEndings) || lead_starts_with_phrase(s, kSelfTalkOpeners)) return std::nullopt;
  if (contains_phrase(s, kRhetoricalPhrases) || lead_starts_with_phrase(s, kRhetoricalOpeners) ||
      starts_with_answer(qm, following)) {
    return std::nullopt;
  }
  if (lead_starts_with_phrase(s, kSelfActionOpeners) || contains_phrase(s, kWaitPhrases)) return std::nullopt;
  if (is_all_filler_or_stop(s)) return std::nullopt;

  // A request phrase at the lead is enough alone; elsewhere in the sentence it also needs a polite
  // marker.
  bool request = lead_starts_with_phrase(s, kRequestPhrases);
  if (!request && contains_phrase(s, kRequestPhrases)) request = contains_phrase(s, kPoliteMarkers);
  const std::size_t n = content_word_count(s.words);

  // Settled here as well: without a long turn just before, the bare question word is dropped even
  // with a question mark, which leaves the mark to fallback.
  if (is_bare_wh_followup(s, n)) {
    if (!context.follow_up) return std::nullopt;
    SignalSet signals = signal_bit(Signal::FollowUpWh) | qm_bit;
    if (is_wh_start(s)) signals |= signal_bit(Signal::WhStart);
    if (has_tagalog_interrogative(s)) signals |= signal_bit(Signal::TagalogInterrogative);
    return SentenceResult{Signal::FollowUpWh, signals, Strength::Strong, qm};
  }
  // A statement that merely holds a question word ("I know where it is").
  if (!request && !qm && has_question_word(s) && !lead_is_question_opener(s) && starts_with_statement_opener(s)) {
    return std::nullopt;
  }

  // The positions must match Signal values 0 to 4, since the index is cast to Signal below. The
  // first true entry becomes the primary signal, so position is also priority.
  const std::array<bool, 5> found = {is_wh_start(s), is_aux_inversion(s, qm), has_tagalog_interrogative(s),
                                     has_tagalog_particle(s), request};
  // Content words the primary signal needs, by signal.
  constexpr std::array<std::size_t, 5> needs = {1, 1, 1, 2, 2};
  std::optional<std::size_t> primary;
  SignalSet signals = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (!found[i]) continue;
    if (!primary) primary = i;
    signals |= signal_bit(static_cast<Signal>(i));
  }
  // With no other signal, a question mark needs three content words and gives only a weak result.
  if (!primary) {
    if (qm && n >= 3) return SentenceResult{Signal::QuestionMark, signal_bit(Signal::QuestionMark), Strength::Weak, true};
    return std::nullopt;
  }
  // Only the primary signal's minimum counts. One content word with just a particle fails (1 < 2),
  // but if the sentence also has a wh-start, that is primary and needs only 1.
  if (n < needs[*primary]) return std::nullopt;
  return SentenceResult{static_cast<Signal>(*primary), signals | qm_bit, Strength::Strong, qm};
}

// Turn-level test without sentence rules. A question mark anywhere gives a strong candidate;
// otherwise enough text gives a weak one for semantic review, and the rest is rejected as too
// short.
TurnVerdict fallback(std::string_view normalized, std::string_view original, std::size_t words) {
  TurnVerdict verdict;
  verdict.words = words;
  if (has_question_mark_char(normalized)) {
    verdict.is_candidate = true;
    verdict.signal = Signal::QuestionMark;
    verdict.signals = signal_bit(Signal::QuestionMark);
    verdict.strength = Strength::Strong;
    verdict.has_question_mark = true;
    return verdict;
  }
  const Words tokens = tokenize_words(normalized);
  const std::size_t content = content_word_count(original);
  bool review = content >= 2 || tokens.words.size() >= 3;
  if (!review && !tokens.words.empty()) {
    // Fewer than three tokens can still pass on length, summed in code points without the spaces:
    // tokens of 6 and 7 make 13 and pass, a single token of 12 does not.
    std::size_t chars = 0;
    for (const auto& word : tokens.words) chars += transcript::text::code_points(word);
    review = chars >= kShortTurnMinChars;
  }
  if (!review) {
    verdict.reason = RejectReason::TooShort;
    return verdict;
  }
  verdict.is_candidate = true;
  verdict.signal = Signal::SemanticReview;
  verdict.signals = signal_bit(Signal::SemanticReview);
  verdict.strength = Strength::Weak;
  return verdict;
}

}  // namespace

std::string_view signal_word(Signal signal) { return kSignalWords.at(static_cast<std::size_t>(signal)); }

std::vector<std::string_view> signal_words(SignalSet set) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if ((set & (1U << i)) != 0) out.push_back(kSignalWords.at(i));
  }
  return out;
}

std::string_view strength_word(Strength strength) { return strength == Strength::Strong ? "strong" : "weak"; }

// TooShort leaves the switch, so a value outside the enum also yields "too-short".
std::string_view reject_reason_word(RejectReason reason) {
  switch (reason) {
    case RejectReason::Empty:
      return "empty";
    case RejectReason::Filler:
      return "filler";
    case RejectReason::TooShort:
      break;
  }
  return "too-short";
}

TurnVerdict classify_turn(const TurnRow& turn, const TurnWindow& window) {
  TurnVerdict verdict;
  verdict.words = content_word_count(turn.text);
  const std::string normalized = normalize_turn_text(turn.text);
  // Runs before any fallback, so text of punctuation alone is rejected as Empty and its question
  // mark is not considered.
  if (!has_letter_or_digit(normalized)) {
    verdict.reason = RejectReason::Empty;
    return verdict;
  }
  if (is_filler_only(normalized)) {
    verdict.reason = RejectReason::Filler;
    return verdict;
  }
  // A turn without a confidence value goes through the sentence rules; exactly 0.55 does too.
  if (turn.confidence && *turn.confidence < kLowConfidence) return fallback(normalized, turn.text, verdict.words);

  std::vector<Sentence> sentences = split_sentences(normalized);
  if (sentences.empty()) return fallback(normalized, turn.text, verdict.words);
  // Three sentences are all kept, but of four or more only the last two. The cut must come before
  // the analysis so that both vectors share their indexes.
  if (sentences.size() >= 4) sentences.erase(sentences.begin(), sentences.end() - 2);
  std::vector<AnalyzedSentence> analyzed;
  analyzed.reserve(sentences.size());
  for (const auto& sentence : sentences) analyzed.push_back(analyze_sentence(sentence.text));

  const Context context = context_of(turn, window);
  std::optional<SentenceResult> decided;
  SignalSet all = 0;
  // Counts down with an unsigned index: the test reads i before decrementing it, so two sentences
  // give 1, then 0, then stop.
  for (std::size_t i = sentences.size(); i-- > 0;) {
    const AnalyzedSentence* following = i + 1 < analyzed.size() ? &analyzed[i + 1] : nullptr;
    const auto result = examine(sentences[i], analyzed[i], following, context);
    if (!result) continue;
    if (!decided) decided = result;
    all |= result->signals;
  }
  if (!decided) return fallback(normalized, turn.text, verdict.words);
  verdict.is_candidate = true;
  verdict.signal = decided->signal;
  // The mask covers every accepted sentence, while has_question_mark describes only the deciding
  // one.
  verdict.signals = all;
  verdict.strength = decided->strength;
  verdict.has_question_mark = decided->has_question_mark;
  return verdict;
}

namespace {

// Words of the normalised text joined by single spaces: "What's the budget?" and "whats the
// budget" share a key.
std::string question_key(std::string_view text) {
  const Words words = tokenize_words(normalize_turn_text(text));
  std::string key;
  for (const auto& word : words.words) {
    if (!key.empty()) key.push_back(' ');
    key += word;
  }
  return key;
}

}  // namespace

// Stops at the first entry still in the window. An entry exactly window_ms_ old stays: with 300000
// and a time of 1000 it is kept at 301000 and dropped at 301001. The first comparison keeps a
// clock that went back from wrapping the subtraction.
void RecentQuestions::expire(std::uint64_t now_ms) {
  while (!entries_.empty() && now_ms > entries_.front().at_ms && now_ms - entries_.front().at_ms > window_ms_) {
    entries_.pop_front();
  }
}

bool RecentQuestions::seen_server(std::string_view question, std::uint64_t now_ms) {
  expire(now_ms);
  const std::string key = question_key(question);
  // remember may store an entry with one empty key, so an empty question must not be compared or
  // it would match that entry.
  if (key.empty()) return false;
  for (const auto& entry : entries_) {
    if (entry.server_key == key) return true;
  }
  return false;
}

bool RecentQuestions::seen_local(std::string_view turn_text, std::uint64_t now_ms) {
  expire(now_ms);
  const std::string key = question_key(turn_text);
  if (key.empty()) return false;
  for (const auto& entry : entries_) {
    if (entry.local_key == key) return true;
  }
  return false;
}

// Both keys must match and only one entry goes, so an earlier remembering of the same question
// still counts as seen.
void RecentQuestions::forget(std::string_view question, std::string_view turn_text) {
  const std::string server_key = question_key(question);
  const std::string local_key = question_key(turn_text);
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    if (entry->server_key == server_key && entry->local_key == local_key) {
      // A reverse iterator's base is the element after it, hence the step before converting. The
      // return must follow because the erase invalidates the iterators.
      entries_.erase(std::next(entry).base());
      return;
    }
  }
}

// Repeats are stored as separate entries, each with its own time. One usable key is enough to keep
// an entry.
void RecentQuestions::remember(std::string_view question, std::string_view turn_text, std::uint64_t now_ms) {
  std::string server_key = question_key(question);
  std::string local_key = question_key(turn_text);
  if (server_key.empty() && local_key.empty()) return;
  expire(now_ms);
  entries_.push_back(Entry{std::move(server_key), std::move(local_key), now_ms});
}

}  // namespace olvarn::vyrs
