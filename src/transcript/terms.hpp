// Search terms of a text, shared by the transcript store's term index and the chat transcript
// context, so that a query term and a transcript term match exactly when this one function made
// both.
//
//   TermCounts counts = count_terms("The Q3 budget, the Q3 plan");   // q3: 2, budget: 1, plan: 1
//
// A term is a lower-cased word (a maximal run of alphabetic or numeric characters) that is not a
// stop word; a word with CJK ideographs also gives every pair of adjacent characters, since such
// text has no spaces between its words.
//
// Thread safety: pure function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace olvarn::transcript {

// Term to number of occurrences.
using TermCounts = std::unordered_map<std::string, std::uint64_t>;

// The terms of `text` with their counts; empty for text without words. Never fails.
[[nodiscard]] TermCounts count_terms(std::string_view text);

// Whether `word` (already lower-cased) is one of the 41 stop words.
[[nodiscard]] bool is_stop_word(std::string_view word);

}  // namespace olvarn::transcript
