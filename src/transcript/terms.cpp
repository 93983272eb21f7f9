/*
 * Splits text into lower-cased words and counts them, leaving out stop words. `count_terms` walks
 * the code points and gathers a word until a character that is neither letter nor digit ends it;
 * `add_word` then counts the word, adds character pairs if it holds an ideograph, and empties both
 * buffers for the next one.
 */
#include "transcript/terms.hpp"

#include "transcript/text.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace olvarn::transcript {

namespace {

// Sorted, for binary search.
constexpr std::array<std::string_view, 41> kStopWords = {
    "a",     "an",    "and",    "are",  "as",   "at",   "be",      "by",      "can",   "detail", "details",
    "do",    "for",   "from",   "how",  "i",    "in",   "is",      "it",      "me",    "more",   "of",
    "on",    "our",   "please", "s",    "that", "the",  "their",   "this",    "to",    "was",    "we",
    "what",  "when",  "which",  "who",  "with", "would", "you",    "your"};
// `is_stop_word` searches by halves and would miss entries in an unsorted list, so a misplaced
// word stops the build.
static_assert(std::is_sorted(kStopWords.begin(), kStopWords.end()));

void add_word(TermCounts& counts, std::string& word, std::vector<char32_t>& characters) {
  if (word.empty()) return;
  if (!is_stop_word(word)) {
    ++counts[word];
    const bool has_ideograph = std::any_of(characters.begin(), characters.end(), text::is_cjk_ideograph);
    // Pairs span the whole word once it holds one ideograph: three characters give the word itself
    // and two overlapping pairs.
    if (has_ideograph && characters.size() >= 2) {
      std::string pair;
      for (std::size_t i = 0; i + 1 < characters.size(); ++i) {
        pair.clear();
        text::append_utf8(pair, characters[i]);
        text::append_utf8(pair, characters[i + 1]);
        ++counts[pair];
      }
    }
  }
  word.clear();
  characters.clear();
}

}  // namespace

bool is_stop_word(std::string_view word) { return std::binary_search(kStopWords.begin(), kStopWords.end(), word); }

TermCounts count_terms(std::string_view input) {
  TermCounts counts;
  std::string word;
  std::vector<char32_t> characters;  // of the lower-cased word, for the ideograph pairs
  std::string lowered;
  for (std::size_t at = 0; at < input.size();) {
    const char32_t c = text::next_code_point(input, at);
    // Invalid bytes read as U+FFFD, which is not alphanumeric, so they end a word too.
    if (!text::is_alphanumeric(c)) {
      add_word(counts, word, characters);
      continue;
    }
    lowered.clear();
    text::append_lower(lowered, c);
    word += lowered;
    // Decoded from the lowered form because one character can become two, and the pairs must match
    // the text in `word`.
    for (std::size_t i = 0; i < lowered.size();) characters.push_back(text::next_code_point(lowered, i));
  }
  // Text that ends inside a word has no separator to flush it.
  add_word(counts, word, characters);
  return counts;
}

}  // namespace olvarn::transcript
