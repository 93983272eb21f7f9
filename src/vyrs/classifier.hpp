// The local question classifier: whether a finished turn of the other side may be a question that
// awaits the user's answer, before the server is asked. Sentence by sentence it looks for a
// question signal and rules out call logistics, small talk, check-ins, self-talk, rhetorical
// questions, announcements and fillers; a turn no sentence accepts still becomes a candidate when it
// holds a question mark or enough words for the server's semantic review.
//
//   TurnVerdict v = classify_turn(row, window);   // row: a final "them" turn
//   if (v.is_candidate) ...                        // v.signal, v.signals, v.strength
//
//   RecentQuestions recent(300000);
//   recent.remember("What's the budget?", "whats the budget", now);
//   recent.seen_local("whats the budget", now);    // true for five minutes
//
// Thread safety: classify_turn is pure; a RecentQuestions belongs to its owner.
#pragma once

#include "vyrs/turns.hpp"

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace olvarn::vyrs {

// Question signals in priority order; a set of them is a mask with bit 0 for WhStart.
enum class Signal : std::uint8_t {
  WhStart = 0,
  AuxInversion = 1,
  TagalogInterrogative = 2,
  TagalogParticle = 3,
  Request = 4,
  QuestionMark = 5,
  FollowUpWh = 6,
  TagAfterStatement = 7,
  SemanticReview = 8,
};
inline constexpr std::size_t kSignalCount = 9;
// "wh-start", "aux-inversion", ... "semantic-review".
[[nodiscard]] std::string_view signal_word(Signal signal);

using SignalSet = std::uint32_t;
[[nodiscard]] constexpr SignalSet signal_bit(Signal signal) {
  return static_cast<SignalSet>(1U << static_cast<unsigned>(signal));
}
// The words of the set, in signal order.
[[nodiscard]] std::vector<std::string_view> signal_words(SignalSet set);

enum class Strength : std::uint8_t { Weak = 0, Strong = 1 };
// "weak" or "strong".
[[nodiscard]] std::string_view strength_word(Strength strength);

enum class RejectReason : std::uint8_t { Empty = 0, Filler = 1, TooShort = 2 };
// "empty", "filler" or "too-short".
[[nodiscard]] std::string_view reject_reason_word(RejectReason reason);

struct TurnVerdict {
  bool is_candidate = false;
  Signal signal = Signal::SemanticReview;  // candidates only
  SignalSet signals = 0;                   // candidates only
  Strength strength = Strength::Weak;      // candidates only
  RejectReason reason = RejectReason::Empty;  // rejected turns only
  std::size_t words = 0;                   // content words of the turn's text
  bool has_question_mark = false;          // candidates only
  friend bool operator==(const TurnVerdict&, const TurnVerdict&) = default;
};

// Below this recognition confidence only the turn-level fallback looks at a turn.
inline constexpr float kLowConfidence = 0.55F;

// The verdict on `turn`, a final turn of the other side, with the window's previous final turn as
// context (a tag question right after a statement, a bare "why" after a long turn).
[[nodiscard]] TurnVerdict classify_turn(const TurnRow& turn, const TurnWindow& window);

// Questions asked recently, each kept under two keys: the server's wording of the question and the
// text of the turns it was asked in, both as their normalised words. A local test compares turn text with
// turn text, the server's test the server's wording with the server's wording.
class RecentQuestions {
 public:
  explicit RecentQuestions(std::uint64_t window_ms) : window_ms_(window_ms) {}

  // Whether the server's wording was remembered within the window before `now_ms`.
  [[nodiscard]] bool seen_server(std::string_view question, std::uint64_t now_ms);
  // Whether turns of this text were remembered within the window before `now_ms`.
  [[nodiscard]] bool seen_local(std::string_view turn_text, std::uint64_t now_ms);
  // Remembers a question; keys without a letter or digit are not kept.
  void remember(std::string_view question, std::string_view turn_text, std::uint64_t now_ms);
  // Forgets the newest remembering of this question asked in these turns (its answer failed).
  void forget(std::string_view question, std::string_view turn_text);

  [[nodiscard]] std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string server_key;
    std::string local_key;
    std::uint64_t at_ms = 0;
  };
  void expire(std::uint64_t now_ms);

  std::uint64_t window_ms_;
  std::deque<Entry> entries_;
};

}  // namespace olvarn::vyrs
