// Word error rate of a session's transcript against reference transcripts of what was really
// said (a replayed recording knows its text; live capture has none). For each reference the
// channel's final turns are joined and compared word by word.
//
//   for (const WordErrorRate& rate : word_error_rates(references, turns)) {
//     recorder.record_metric("accuracy.wer", wer_metric_fields(rate));
//   }
//
// Thread safety: pure functions over the caller's own copy of the turns.
#pragma once

#include "transcript/turn.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace olvarn::transcript {

struct WerReference {
  Speaker channel = Speaker::Them;
  std::string text;
};

// Word-level Levenshtein distance with its operations (equal distances prefer a substitution,
// then a deletion, then an insertion).
struct EditCounts {
  std::uint64_t distance = 0;
  std::uint64_t substitutions = 0;
  std::uint64_t deletions = 0;
  std::uint64_t insertions = 0;
  friend bool operator==(const EditCounts&, const EditCounts&) = default;
};

struct WordErrorRate {
  Speaker channel = Speaker::Them;
  double wer = 0.0;  // rounded to three decimals
  std::uint64_t ref_words = 0;
  std::uint64_t hyp_words = 0;
  EditCounts edits;
};

// The words of a text: apostrophes dropped ("don't" -> "dont"), every other character that is not
// alphabetic or numeric a separator, lower-cased.
[[nodiscard]] std::vector<std::string> normalize_wer_text(std::string_view text);
// Edit counts from the reference words to the hypothesis words, two table rows at a time.
[[nodiscard]] EditCounts word_edit_counts(std::span<const std::string> reference, std::span<const std::string> hypothesis);
// The channel's final turns, in transcript order, joined with single spaces.
[[nodiscard]] std::string hypothesis_text(Speaker channel, std::span<const TranscriptTurn> turns);
// One rate per reference, in reference order.
[[nodiscard]] std::vector<WordErrorRate> word_error_rates(std::span<const WerReference> references,
                                                          std::span<const TranscriptTurn> turns);
// The "accuracy.wer" fields: channel, wer, ref_words, hyp_words, substitutions, deletions,
// insertions (a rate that is not finite as null).
[[nodiscard]] nlohmann::ordered_json wer_metric_fields(const WordErrorRate& rate);

}  // namespace olvarn::transcript
