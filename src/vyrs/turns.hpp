// Turn text for the card pipeline: normalisation, sentences, words and content words of spoken
// English and Tagalog, and the turn window the card orchestrator keeps of recent turns.
//
//   std::string n = normalize_turn_text("Okay so, Maria, what’s the timeline?");
//   for (const Sentence& s : split_sentences(n)) ...        // "3.5", "Dr.", "no. 5" stay whole
//   Words w = tokenize_words(n);                            // lower-case, apostrophes dropped
//   upsert_turn(window, turn);                              // from the session bus
//
// Thread safety: pure functions; a TurnWindow belongs to its owner.
#pragma once

#include "transcript/turn.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace olvarn::vyrs {

using transcript::Speaker;
using transcript::TranscriptTurn;

// Lower-cased, punctuation folded (full-width marks, curly quotes, dashes), white space collapsed to
// single spaces with none at either end.
[[nodiscard]] std::string normalize_turn_text(std::string_view text);

struct Sentence {
  std::string text;  // trimmed, without the marks that ended it
  bool has_question_mark = false;
  friend bool operator==(const Sentence&, const Sentence&) = default;
};
// Sentences of a normalised text; only those holding a letter or digit.
[[nodiscard]] std::vector<Sentence> split_sentences(std::string_view normalized);

struct Words {
  std::vector<std::string> words;  // lower-case runs of letters and digits, apostrophes dropped
  std::vector<bool> comma_after;   // per word: a comma followed it
};
[[nodiscard]] Words tokenize_words(std::string_view text);

// The words that are neither stop words, question words nor fillers.
[[nodiscard]] std::vector<std::string> content_words(const std::vector<std::string>& words);
// Content words of `words`, each CJK, kana or Hangul character counting as a word of its own.
[[nodiscard]] std::size_t content_word_count(const std::vector<std::string>& words);
[[nodiscard]] std::size_t content_word_count(std::string_view text);
// At least one word, every word a filler, and no question mark.
[[nodiscard]] bool is_filler_only(std::string_view text);

// Unicode letters and digits of the word (no spaces or punctuation).
[[nodiscard]] bool has_letter_or_digit(std::string_view text);

// One recent turn as the orchestrator keeps it.
struct TurnRow {
  std::string id;
  std::string text;
  std::optional<float> confidence;
  std::uint64_t start_ms = 0;  // session milliseconds
  std::uint64_t end_ms = 0;
  Speaker speaker = Speaker::Them;
  bool is_final = false;
  friend bool operator==(const TurnRow&, const TurnRow&) = default;
};
[[nodiscard]] TurnRow turn_row(const TranscriptTurn& turn);

inline constexpr std::size_t kTurnWindowMax = 200;

// Recent turns in ascending (start_ms, id) order, ids compared bytewise; at most 200.
struct TurnWindow {
  std::vector<TurnRow> rows;

  // The row with this id, searching from the newest; null when none.
  [[nodiscard]] const TurnRow* find(std::string_view id) const;
  [[nodiscard]] TurnRow* find(std::string_view id);
  // Removes the row with this id; whether one was there.
  bool remove(std::string_view id);
};

// Applies one update: a blank final removes the row, a partial never replaces a final row, a new
// row pushes the oldest out beyond 200.
void upsert_turn(TurnWindow& window, const TranscriptTurn& turn);
// Inserts after the last row whose (start_ms, id) is not greater, so equal keys keep arrival order.
void insert_turn_sorted(TurnWindow& window, TurnRow row);

}  // namespace olvarn::vyrs
