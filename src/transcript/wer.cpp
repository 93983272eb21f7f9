/*
 * Scores a transcript by reducing reference and recognised text to plain lower-case words and
 * counting the word edits between them. The rate function takes each reference in turn, gathers
 * the final text of its channel, normalises both sides the same way and hands the two word lists
 * to the edit table. Both sides must pass through the same normalisation, or punctuation and case
 * would count as errors.
 */
#include "transcript/wer.hpp"

#include "transcript/text.hpp"

#include <cmath>

namespace olvarn::transcript {

std::vector<std::string> normalize_wer_text(std::string_view input) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t at = 0; at < input.size();) {
    const char32_t c = text::next_code_point(input, at);
    if (c == U'\'' || c == U'\u2019') continue;  // "don't" and "don’t" both become "dont"
    if (!text::is_alphanumeric(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before the next word is
      // gathered.
      word.clear();
      continue;
    }
    text::append_lower(word, c);
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

EditCounts word_edit_counts(std::span<const std::string> reference, std::span<const std::string> hypothesis) {
  std::vector<EditCounts> previous(hypothesis.size() + 1);
  std::vector<EditCounts> current(hypothesis.size() + 1);
  // Row zero compares an empty reference with the first j hypothesis words, which takes j
  // insertions.
  for (std::size_t j = 0; j <= hypothesis.size(); ++j) previous[j] = EditCounts{j, 0, 0, j};
  for (std::size_t i = 1; i <= reference.size(); ++i) {
    current[0] = EditCounts{i, 0, i, 0};
    for (std::size_t j = 1; j <= hypothesis.size(); ++j) {
      const std::uint64_t cost = reference[i - 1] == hypothesis[j - 1] ? 0 : 1;
      const EditCounts& diagonal = previous[j - 1];
      // The strict comparisons below let an earlier candidate win a tie. For the reference "a b"
      // and the hypothesis "b", the last cell takes the diagonal, one deletion so far, at cost 0,
      // and the result is distance 1 with one deletion.
      EditCounts best{diagonal.distance + cost, diagonal.substitutions + cost, diagonal.deletions,
                      diagonal.insertions};
      const EditCounts& up = previous[j];
      if (up.distance + 1 < best.distance) {
        best = EditCounts{up.distance + 1, up.substitutions, up.deletions + 1, up.insertions};
      }
      const EditCounts& left = current[j - 1];
      if (left.distance + 1 < best.distance) {
        best = EditCounts{left.distance + 1, left.substitutions, left.deletions, left.insertions + 1};
      }
      current[j] = best;
    }
    // The finished row becomes the previous one, so the result is read from there, also when the
    // reference is empty and the loop never ran.
    std::swap(previous, current);
  }
  return previous[hypothesis.size()];
}

std::string hypothesis_text(Speaker channel, std::span<const TranscriptTurn> turns) {
  std::string out;
  for (const auto& turn : turns) {
    if (turn.speaker != channel || !turn.isFinal) continue;
    // A withdrawn turn with empty text may leave a doubled space here; normalisation drops it.
    if (!out.empty()) out += ' ';
    out += turn.text;
  }
  return out;
}

std::vector<WordErrorRate> word_error_rates(std::span<const WerReference> references,
                                            std::span<const TranscriptTurn> turns) {
  std::vector<WordErrorRate> out;
  out.reserve(references.size());
  for (const auto& reference : references) {
    const auto ref = normalize_wer_text(reference.text);
    const auto hyp = normalize_wer_text(hypothesis_text(reference.channel, turns));
    WordErrorRate rate;
    rate.channel = reference.channel;
    rate.ref_words = ref.size();
    rate.hyp_words = hyp.size();
    if (ref.empty()) {
      // An empty reference would divide by zero, so the rate is set by hand: 0 when nothing was
      // recognised, otherwise 1 with all words as insertions.
      rate.edits = EditCounts{hyp.size(), 0, 0, hyp.size()};
      rate.wer = hyp.empty() ? 0.0 : 1.0;
    } else {
      rate.edits = word_edit_counts(ref, hyp);
      // Two edits over three reference words give 666.67, rounded to 667 and stored as 0.667.
      // Insertions can push the rate above 1.
      rate.wer = std::round(static_cast<double>(rate.edits.distance) / static_cast<double>(ref.size()) * 1000.0) /
                 1000.0;
    }
    out.push_back(rate);
  }
  return out;
}

nlohmann::ordered_json wer_metric_fields(const WordErrorRate& rate) {
  nlohmann::ordered_json out;
  out["channel"] = asr::speaker_word(rate.channel);
  if (std::isfinite(rate.wer)) {
    out["wer"] = rate.wer;
  } else {
    out["wer"] = nullptr;
  }
  out["ref_words"] = rate.ref_words;
  out["hyp_words"] = rate.hyp_words;
  out["substitutions"] = rate.edits.substitutions;
  out["deletions"] = rate.edits.deletions;
  out["insertions"] = rate.edits.insertions;
  return out;
}

}  // namespace olvarn::transcript
