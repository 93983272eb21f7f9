/*
 * Turns raw speech text into a lower-cased, folded form, cuts that form into sentences and words,
 * and keeps a sorted window of recent turns. Normalisation comes first: the sentence splitter
 * breaks on one dash character and a few end marks, and the normaliser is what folds other
 * variants into those. The tokeniser feeds the content-word count and the filler check. The window
 * functions work on whole turns and look at the text only to see whether it is blank. Nothing here
 * keeps state between calls, so a window changes only through the caller that passes it in.
 */
#include "vyrs/turns.hpp"

#include "transcript/text.hpp"
#include "vyrs/lexicon.hpp"

#include <algorithm>

namespace olvarn::vyrs {

namespace text = transcript::text;

namespace {

// Folds the punctuation variants speech-to-text services write into the plain forms the detector
// reads; 0 when the character stays.
char32_t folded_punctuation(char32_t c) {
  switch (c) {
    case 0x3001:
    case 0xFF0C:
      return U',';
    case 0x3002:
      return U'.';
    case 0xFF01:
      return U'!';
    case 0xFF1F:
      return U'?';
    case 0x2018:
    case 0x2019:
    case 0x201B:
    case 0x02BC:
      return U'\'';
    case 0x201C:
    case 0x201D:
      return U'"';
    // The long dashes and the minus sign all become the one code point that split_sentences treats
    // as a break. The ASCII hyphen is not folded, so "follow-up" stays in one sentence.
    case 0x2012:
    case 0x2013:
    case 0x2014:
    case 0x2015:
    case 0x2212:
      return 0x2014;
    default:
      return 0;
  }
}

// A character that belongs to a word: ASCII letters and digits, and above U+00A9 Unicode letters
// and numbers.
bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c <= 0xA9) return false;
  return text::is_alphanumeric(c);
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

bool is_end_mark(char32_t c) { return c == U'!' || c == U'?' || c == U'.' || c == 0x2026; }

// Words after which a period abbreviates rather than ends the sentence.
constexpr auto kAbbreviations =
    std::to_array<std::string_view>({"mr", "ms", "dr", "sr", "jr", "st", "vs", "eg", "ie", "mrs", "etc"});

// The sentence being gathered, with the place of its last run of word characters kept as it grows,
// so that a period can be judged without reading the sentence again.
struct OpenSentence {
  std::string text;
  // Both bounds are byte offsets into text, with word_end one past the last byte, so multi-byte
  // letters are never cut.
  std::size_t word_begin = 0;
  std::size_t word_end = 0;
  bool in_word = false;

  void append(char32_t c) {
    const std::size_t before = text.size();
    text::append_utf8(text, c);
    if (is_word_char(c)) {
      if (!in_word) word_begin = before;
      word_end = text.size();
      in_word = true;
    } else {
      // Only the flag drops here. The bounds stay on the finished word until another word
      // character opens a new run.
      in_word = false;
    }
  }
  // The last run of word characters, lower-cased as normalisation left it.
  [[nodiscard]] std::string_view last_word() const {
    return std::string_view(text).substr(word_begin, word_end - word_begin);
  }
  void clear() {
    text.clear();
    word_begin = word_end = 0;
    in_word = false;
  }
};

void finish_sentence(std::vector<Sentence>& out, OpenSentence& current, bool question_mark) {
  // The trimmed view points into current.text, so the sentence must be copied out before clear()
  // runs. Gathered text with no letter or digit, such as a lone quote mark, is discarded.
  const std::string_view trimmed = text::trim_unicode(current.text);
  if (has_letter_or_digit(trimmed)) out.push_back(Sentence{std::string(trimmed), question_mark});
  current.clear();
}

bool in_cjk_word_range(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0x20000 && c <= 0x3134F);
}

bool row_before(const TurnRow& a, const TurnRow& b) {
  // The id breaks ties between turns that start in the same millisecond, so their order does not
  // depend on arrival.
  if (a.start_ms != b.start_ms) return a.start_ms < b.start_ms;
  return a.id < b.id;
}

}  // namespace

std::string normalize_turn_text(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  bool pending_space = false;
  for (std::size_t at = 0; at < input.size();) {
    char32_t c = text::next_code_point(input, at);
    if (text::is_white_space(c)) {
      // A space is only remembered here and written when a visible character follows. Leading
      // space is dropped because out is still empty, and trailing space because nothing follows
      // it: "  Hi   there " becomes "hi there".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    if (const char32_t folded = folded_punctuation(c); folded != 0) c = folded;
    text::append_lower(out, c);
  }
  return out;
}

std::vector<Sentence> split_sentences(std::string_view normalized) {
  std::vector<Sentence> out;
  OpenSentence current;
  std::size_t at = 0;
  char32_t previous = 0;
  while (at < normalized.size()) {
    const char32_t c = text::next_code_point(normalized, at);
    if (c == 0x2014) {
      finish_sentence(out, current, false);
      previous = c;
      continue;
    }
    if (!is_end_mark(c)) {
      current.append(c);
      previous = c;
      continue;
    }
    if (c == U'.') {
      // Looks one character ahead through a copy of the position, so at still points just after
      // the period if the period turns out to end the sentence.
      std::size_t peek = at;
      const bool at_end = peek >= normalized.size();
      const char32_t next = at_end ? 0 : text::next_code_point(normalized, peek);
      const std::string_view last = current.last_word();
      // In "3.5" the period has a digit on both sides and stays. In "in 2024. then" the next
      // character is a space, so this test fails and the sentence ends.
      bool keep = is_ascii_digit(previous) && is_ascii_digit(next);
      keep = keep || in_table(kAbbreviations, last);
      // "no" is both an answer and short for number, so the next visible character decides: "no.
      // 5" stays whole, while "no. we can't" ends after "no".
      if (!keep && last == "no" && !at_end) {
        std::size_t scan = at;
        char32_t after = 0;
        while (scan < normalized.size()) {
          after = text::next_code_point(normalized, scan);
          if (!text::is_white_space(after)) break;
          // Resetting to 0 means that a text ending in white space leaves no character to test,
          // and the period then ends the sentence.
          after = 0;
        }
        keep = is_ascii_digit(after);
      }
      if (keep) {
        current.append(U'.');
        previous = c;
        continue;
      }
    }
    // The run of end marks closes the sentence; a "?" anywhere in it makes it a question.
    bool question = c == U'?';
    // Taking the whole run at once makes "really?!" one question, where stopping at the first mark
    // would leave the others to be read as marks of an empty sentence.
    while (at < normalized.size()) {
      std::size_t peek = at;
      const char32_t next = text::next_code_point(normalized, peek);
      if (!is_end_mark(next)) break;
      question = question || next == U'?';
      at = peek;
    }
    finish_sentence(out, current, question);
    previous = c;
  }
  // Text after the last end mark is still a sentence, which is the usual case for a partial turn
  // without punctuation.
  finish_sentence(out, current, false);
  return out;
}

Words tokenize_words(std::string_view input) {
  Words out;
  std::string word;
  bool in_word = false;
  auto close_word = [&] {
    if (!in_word) return;
    // words and comma_after grow together so that one index serves both. The clear() afterwards is
    // needed because a moved-from string has no specified content.
    out.words.push_back(std::move(word));
    out.comma_after.push_back(false);
    word.clear();
    in_word = false;
  };
  for (std::size_t at = 0; at < input.size();) {
    const char32_t c = text::next_code_point(input, at);
    if (c == U'\'' || c == 0x2019) continue;  // "don't" is one word
    if (is_word_char(c)) {
      text::append_lower(word, c);
      in_word = true;
      continue;
    }
    close_word();
    // The comma belongs to the last closed word even if a space stood between them; a comma before
    // the first word has nothing to mark and is ignored.
    if (c == U',' && !out.comma_after.empty()) out.comma_after.back() = true;
  }
  close_word();
  return out;
}

std::vector<std::string> content_words(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const auto& word : words) {
    if (is_content_word(word)) out.push_back(word);
  }
  return out;
}

std::size_t content_word_count(const std::vector<std::string>& words) {
  std::size_t count = 0;
  for (const auto& word : words) {
    if (!is_content_word(word)) continue;
    std::size_t wide = 0;
    for (std::size_t at = 0; at < word.size();) {
      if (in_cjk_word_range(text::next_code_point(word, at))) ++wide;
    }
    // A word with wide characters counts those characters and nothing else: a run of four kanji
    // adds 4, a plain word like "budget" adds 1.
    count += wide == 0 ? 1 : wide;
  }
  return count;
}

std::size_t content_word_count(std::string_view input) { return content_word_count(tokenize_words(input).words); }

bool is_filler_only(std::string_view input) {
  const std::string normalized = normalize_turn_text(input);
  // The Arabic question mark is looked for separately because normalisation folds only the
  // full-width one into "?".
  if (normalized.find('?') != std::string::npos || normalized.find("\u061F") != std::string::npos) return false;
  const Words words = tokenize_words(normalized);
  // all_of is true for an empty list, so text without words has to be turned away first.
  if (words.words.empty()) return false;
  return std::all_of(words.words.begin(), words.words.end(),
                     [](const std::string& w) { return in_table(kFillerWords, w); });
}

bool has_letter_or_digit(std::string_view input) {
  for (std::size_t at = 0; at < input.size();) {
    if (is_word_char(text::next_code_point(input, at))) return true;
  }
  return false;
}

TurnRow turn_row(const TranscriptTurn& turn) {
  // Positional initialisation: the order here must follow the fields of TurnRow.
  return TurnRow{turn.turnId, turn.text, turn.confidence, turn.startMs, turn.endMs, turn.speaker, turn.isFinal};
}

const TurnRow* TurnWindow::find(std::string_view id) const {
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (it->id == id) return &*it;
  }
  return nullptr;
}

TurnRow* TurnWindow::find(std::string_view id) {
  // Shares the const search; the cast only takes off the const that this call added.
  return const_cast<TurnRow*>(static_cast<const TurnWindow&>(*this).find(id));
}

bool TurnWindow::remove(std::string_view id) {
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (it->id == id) {
      // A reverse iterator's base() is one element further on, so it is stepped once to make
      // base() name the matched row itself.
      rows.erase(std::next(it).base());
      return true;
    }
  }
  return false;
}

void insert_turn_sorted(TurnWindow& window, TurnRow row) {
  // Searches from the back because a new turn usually belongs near the end. With starts 100, 200
  // and 300, a row at 250 steps back once and lands before 300.
  auto position = window.rows.end();
  while (position != window.rows.begin() && row_before(row, *std::prev(position))) --position;
  window.rows.insert(position, std::move(row));
}

void upsert_turn(TurnWindow& window, const TranscriptTurn& turn) {
  const bool blank = text::is_blank(turn.text);
  const TurnRow* existing = window.find(turn.turnId);
  // A final without text withdraws the turn, while a blank partial for a known, unfinished turn
  // goes on below and replaces its row.
  if (blank && turn.isFinal) {
    if (existing != nullptr) window.remove(turn.turnId);
    return;
  }
  if (existing != nullptr) {
    if (existing->is_final && !turn.isFinal) return;
    // The row is taken out and inserted again rather than overwritten, because its start time may
    // have changed and with it its place. The count stays the same, so no trimming is needed, and
    // existing must not be used after this line.
    window.remove(turn.turnId);
    insert_turn_sorted(window, turn_row(turn));
    return;
  }
  if (blank) return;
  insert_turn_sorted(window, turn_row(turn));
  // Trims from the front, where the earliest starts are. A late row that is older than all others
  // in a full window is therefore inserted and dropped again at once.
  if (window.rows.size() > kTurnWindowMax) {
    window.rows.erase(window.rows.begin(), window.rows.begin() + static_cast<std::ptrdiff_t>(window.rows.size() - kTurnWindowMax));
  }
}

}  // namespace olvarn::vyrs
