/*
 * Splits a sentence into words and tests them against the word and phrase tables. Analysis also
 * builds a padded text with a space around every word, so a phrase test is a substring search plus
 * a check of the bounding spaces. Many tests start from lead_word, which skips openers such as
 * "so" or "okay", while others deliberately look at the very first word or at the end. The tests
 * keep no state and read only the AnalyzedSentence, whose four fields must agree with each other.
 */
#include "vyrs/lexicon.hpp"

#include "vyrs/turns.hpp"

#include <algorithm>

namespace olvarn::vyrs {

namespace {

bool is_question_word(std::string_view word) {
  return in_table(kEnglishQuestionWords, word) || in_table(kTagalogQuestionWords, word);
}

bool is_filler(std::string_view word) { return in_table(kFillerWords, word); }

// `row` occurs in `padded` with a space on each side.
bool padded_contains(std::string_view padded, std::string_view row) {
  // An empty row would otherwise match the two-space text of an empty sentence.
  if (row.empty()) return false;
  // Starting at 1 keeps `at - 1` in range. In " this item is it " the row "is it" is first found
  // inside "this item", fails the space check, and is then found as whole words.
  for (std::size_t at = padded.find(row, 1); at != std::string_view::npos; at = padded.find(row, at + 1)) {
    const std::size_t after = at + row.size();
    if (padded[at - 1] == ' ' && after < padded.size() && padded[after] == ' ') return true;
  }
  return false;
}

// `padded` (which starts with a space) begins with `row` padded.
bool padded_starts_with(std::string_view padded, std::string_view row) {
  // The size test comes first because it makes the last index valid. The row "the" fails on " then
  // " since an "n" stands where the space should be.
  return padded.size() >= row.size() + 2 && padded.substr(1, row.size()) == row && padded[row.size() + 1] == ' ';
}

// `padded` (which ends with a space) ends with `row` padded.
bool padded_ends_with(std::string_view padded, std::string_view row) {
  // In " makes sense ", 13 bytes long, the row "sense" must start at 7 and have a space at 6.
  return padded.size() >= row.size() + 2 && padded.substr(padded.size() - 1 - row.size(), row.size()) == row &&
         padded[padded.size() - 2 - row.size()] == ' ';
}

// The padded text of words[from..to).
std::string_view padded_range(const AnalyzedSentence& s, std::size_t from, std::size_t to) {
  // Needs from < to <= the word count. For " so what now " the range 1..2 runs from byte 3 to 9, "
  // what ". The result is a view into `s.padded` and must not outlive it.
  const std::size_t begin = s.word_at[from] - 1;
  const std::size_t end = s.word_at[to - 1] + s.words[to - 1].size() + 1;
  return std::string_view(s.padded).substr(begin, end - begin);
}

}  // namespace

bool in_table(std::span<const std::string_view> table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

AnalyzedSentence analyze_words(std::vector<std::string> words, std::vector<bool> comma_after) {
  AnalyzedSentence s;
  s.words = std::move(words);
  s.comma_after = std::move(comma_after);
  // Missing flags become false and surplus ones are cut, so every word index is valid in
  // comma_after.
  s.comma_after.resize(s.words.size(), false);
  s.padded = " ";
  s.word_at.reserve(s.words.size());
  for (const auto& word : s.words) {
    // The length before appending is the word's offset: "so" and "what" get 1 and 4.
    s.word_at.push_back(s.padded.size());
    s.padded += word;
    s.padded += ' ';
  }
  // Two spaces keep the leading and the closing space distinct when there are no words.
  if (s.words.empty()) s.padded = "  ";
  return s;
}

AnalyzedSentence analyze_sentence(std::string_view text) {
  Words words = tokenize_words(text);
  return analyze_words(std::move(words.words), std::move(words.comma_after));
}

std::optional<LeadWord> lead_word(const AnalyzedSentence& s) {
  for (std::size_t i = 0; i < s.words.size(); ++i) {
    const std::string& word = s.words[i];
    if (in_table(kLeadInWords, word)) continue;
    // In "okay maria, what happened" the lead is "what" at index 2; without the comma it would be
    // "maria". The returned word is a view into `s`.
    if (s.comma_after[i] && !is_question_opener(word) && i + 1 < s.words.size() && is_question_opener(s.words[i + 1])) {
      return LeadWord{i + 1, s.words[i + 1]};
    }
    return LeadWord{i, word};
  }
  return std::nullopt;
}

bool contains_phrase(const AnalyzedSentence& s, std::span<const std::string_view> table) {
  return std::any_of(table.begin(), table.end(), [&](std::string_view row) { return padded_contains(s.padded, row); });
}

bool ends_with_phrase(const AnalyzedSentence& s, std::span<const std::string_view> table) {
  // Compares before each drop, because rows such as "clear so far" themselves end in droppable
  // words. "does that make sense so far guys" loses "guys", "far" and "so" before "make sense"
  // matches.
  for (std::size_t count = s.words.size(); count > 0; --count) {
    const std::string_view padded = padded_range(s, 0, count);
    if (std::any_of(table.begin(), table.end(), [&](std::string_view row) { return padded_ends_with(padded, row); })) {
      return true;
    }
    const std::string& last = s.words[count - 1];
    if (!is_filler(last) && !in_table(kTailWords, last)) return false;
  }
  return false;
}

bool lead_starts_with_phrase(const AnalyzedSentence& s, std::span<const std::string_view> table) {
  const auto lead = lead_word(s);
  if (!lead) return false;
  const std::string_view padded = padded_range(s, lead->index, s.words.size());
  return std::any_of(table.begin(), table.end(), [&](std::string_view row) { return padded_starts_with(padded, row); });
}

bool starts_with_statement_opener(const AnalyzedSentence& s) {
  return std::any_of(kStatementOpeners.begin(), kStatementOpeners.end(),
                     [&](std::string_view row) { return padded_starts_with(s.padded, row); });
}

bool is_stop_or_question_word(std::string_view word) { return in_table(kStopWords, word) || is_question_word(word); }

bool is_question_opener(std::string_view word) { return is_question_word(word) || in_table(kAuxiliaries, word); }

// An auxiliary missing from the stop words, such as "pwede", counts as content.
bool is_content_word(std::string_view word) { return !is_stop_or_question_word(word) && !is_filler(word); }

bool is_tag_phrase(const AnalyzedSentence& s) {
  if (s.words.empty()) return false;
  const std::string_view joined = std::string_view(s.padded).substr(1, s.padded.size() - 2);
  return in_table(kTagPhrases, joined);
}

bool is_all_filler_or_stop(const AnalyzedSentence& s) {
  // True for a sentence without words.
  return std::all_of(s.words.begin(), s.words.end(),
                     [](const std::string& w) { return is_filler(w) || in_table(kStopWords, w); });
}

bool is_wh_start(const AnalyzedSentence& s) {
  const auto lead = lead_word(s);
  return lead && in_table(kEnglishQuestionWords, lead->word);
}

bool is_aux_inversion(const AnalyzedSentence& s, bool has_question_mark) {
  const auto lead = lead_word(s);
  if (!lead || !in_table(kAuxiliaries, lead->word) || lead->index + 1 >= s.words.size()) return false;
  const std::string& next = s.words[lead->index + 1];
  // A subject word settles it with or without a question mark, as in "are you".
  if (in_table(kSubjectWords, next)) return true;
  const bool content = is_content_word(next);
  if (!has_question_mark) {
    // Without a mark something must follow the content word: "is john coming" passes, "is john"
    // does not, and "can john come" fails because "can" is not in this table.
    return in_table(kPlainInversionAuxiliaries, lead->word) && content && lead->index + 2 < s.words.size();
  }
  if (in_table(kDeterminerWords, next)) return true;
  // After "may" a content word is not enough, even with a mark.
  return content && lead->word != "may";
}

bool has_tagalog_interrogative(const AnalyzedSentence& s) {
  const auto lead = lead_word(s);
  for (std::size_t i = 0; i < s.words.size(); ++i) {
    const std::string& word = s.words[i];
    // The length test leaves out just "ano" and "anu", which have to pass the checks below.
    if (word.size() >= 4 && word.size() <= 7 && in_table(kTagalogQuestionWords, word)) return true;
    if (word != "ano" && word != "anu") continue;
    if (s.comma_after[i] || i + 1 >= s.words.size()) continue;
    const std::string& next = s.words[i + 1];
    if (is_filler(next)) continue;
    // "ano yun" counts because "ano" leads, "yung ano ng team" because "ng" follows it; "yung ano,
    // report" was already ruled out by the comma.
    if ((lead && lead->index == i) || in_table(kAnoFollowers, next)) return true;
  }
  return false;
}

bool has_tagalog_particle(const AnalyzedSentence& s) {
  for (const auto& word : s.words) {
    if (word == "ba" || word == "dba" || word == "diba") return true;
  }
  if (padded_contains(s.padded, "di ba")) return true;
  // "kaya" counts only as the last word, unlike the particles above.
  return !s.words.empty() && s.words.back() == "kaya";
}

bool has_question_word(const AnalyzedSentence& s) {
  return std::any_of(s.words.begin(), s.words.end(), [](const std::string& w) { return is_question_word(w); }) ||
         has_tagalog_particle(s);
}

bool lead_is_question_opener(const AnalyzedSentence& s) {
  const auto lead = lead_word(s);
  return lead && is_question_opener(lead->word);
}

bool is_bare_wh_followup(const AnalyzedSentence& s, std::size_t content_words) {
  const auto lead = lead_word(s);
  if (!lead || !is_question_word(lead->word)) return false;
  if (content_words == 0) return true;
  // With one content word nothing else may stand after the question word but that: "why monday"
  // passes, "why is monday" does not.
  return content_words == 1 && lead->index + 2 >= s.words.size();
}

bool starts_with_answer(bool current_is_question, const AnalyzedSentence* next) {
  if (!current_is_question || next == nullptr || next->words.empty()) return false;
  // Lead-in words are not skipped here, so "well because" is not taken as an answer.
  return std::any_of(kAnswerOpeners.begin(), kAnswerOpeners.end(),
                     [&](std::string_view row) { return padded_starts_with(next->padded, row); });
}

}  // namespace olvarn::vyrs
