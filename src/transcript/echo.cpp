/*
 * Compares "you" words with held "them" words and drops matching runs from the "you" segment.
 * record_them_words stores the "them" side and raises the high-water mark, from which cutoff
 * derives how far back that history is sure to reach. filter_echo_words and retest_you_entry both
 * end in filter_words, which changes no state; the re-test also passes in matches found earlier.
 * remember_you_turn needs the result filtered from the same segment, since its per-word flags are
 * what a later re-test relies on. Comparisons use session time, while the words and times in the
 * kept segment stay on the provider's clock.
 */
#include "transcript/echo.hpp"

#include "transcript/text.hpp"

#include <algorithm>
#include <cstddef>
#include <numeric>

namespace olvarn::transcript {

namespace {

// One element per code point, so sizes and distances count characters rather than UTF-8 bytes. The
// byte length is only an upper bound for the reservation.
std::u32string decode(std::string_view value) {
  std::u32string out;
  out.reserve(value.size());
  for (std::size_t at = 0; at < value.size();) out.push_back(text::next_code_point(value, at));
  return out;
}

// Works in signed arithmetic because the shift can be negative; a time that would fall before the
// session start becomes 0 instead of wrapping to a huge value.
std::uint64_t shifted(std::uint64_t value, std::int64_t shift) {
  const std::int64_t moved = static_cast<std::int64_t>(value) + shift;
  return moved < 0 ? 0 : static_cast<std::uint64_t>(moved);
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A word made only of punctuation yields an empty string, which the matching code treats as
// matching nothing.
std::string normalize_text(std::string_view word) {
  std::string out;
  for (std::size_t at = 0; at < word.size();) {
    const char32_t c = text::next_code_point(word, at);
    if (text::is_alphanumeric(c)) text::append_lower(out, c);
  }
  return out;
}

std::string join_words(const std::vector<asr::RecognizedWord>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += word.text;
  }
  return out;
}

}  // namespace

// Keeps a single row of the edit table: before round i, row[j] is the distance between the first
// i-1 characters of a and the first j of b. An empty a therefore gives b's length.
std::size_t character_distance(std::u32string_view a, std::u32string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous round's row[j - 1], which the inner loop has already overwritten by the
    // time the substitution cost needs it.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<NormWord> EchoFilter::normalize_words(const RecognitionUpdate& segment,
                                                  const std::optional<RecognitionTiming>& timing) const {
  const std::uint64_t c = segment.start_ms;
  std::uint64_t d = c;
  if (timing && timing->start && timing->start->captured_at) {
    d = elapsed_ms(*timing->start->captured_at, session_start_);
  } else if (timing && timing->first_frame_sent) {
    d = c + elapsed_ms(*timing->first_frame_sent, session_start_);
  }
  // One shift serves the whole segment, so gaps between words survive unless clamped at 0. A
  // segment starting at 2000 whose start was captured 5000 ms into the session shifts by 3000,
  // moving a word at 2400 to 5400. Without usable timing the shift is 0.
  const std::int64_t shift = static_cast<std::int64_t>(d) - static_cast<std::int64_t>(c);
  std::vector<NormWord> out;
  out.reserve(segment.words.size());
  for (const auto& word : segment.words) {
    out.push_back(NormWord{normalize_text(word.text), shifted(word.start_ms, shift), shifted(word.end_ms, shift)});
  }
  return out;
}

std::uint64_t EchoFilter::cutoff() const { return saturating_sub(them_.high_water, config_.history_ms); }

void EchoFilter::record_them_words(TurnKey key, const RecognitionUpdate& segment,
                                   const std::optional<RecognitionTiming>& timing) {
  auto words = normalize_words(segment, timing);
  for (const auto& word : words) them_.high_water = std::max(them_.high_water, word.end);
  // A newer version replaces the older one whole, so words the recogniser has withdrawn stop
  // matching. The high-water mark keeps any later end the old version had.
  them_.segments.insert_or_assign(key, std::move(words));
  const std::uint64_t oldest = cutoff();
  // One word ending at or after the cutoff keeps its whole segment. A segment without words is
  // erased at once, because none_of is true for an empty range.
  std::erase_if(them_.segments, [oldest](const auto& entry) {
    return std::none_of(entry.second.begin(), entry.second.end(),
                        [oldest](const NormWord& word) { return word.end >= oldest; });
  });
}

bool EchoFilter::is_echo_of(const NormWord& you, std::span<const NormWord> them) const {
  if (you.text.empty()) return false;
  std::u32string you_chars;
  bool decoded = false;
  for (const auto& word : them) {
    if (word.text.empty()) continue;
    // With the default margins, a "them" word spanning 10000 to 10400 can match "you" words
    // starting from 9500 to 11900, both included.
    if (you.start + config_.onset_margin_ms < word.start) continue;
    if (you.start > word.end + config_.tail_margin_ms) continue;
    if (you.text == word.text) return true;
    if (!decoded) {
      you_chars = decode(you.text);
      decoded = true;
    }
    // Short words must be equal, since one differing character weighs too much in them. For longer
    // ones at the default 0.67, one edit in four characters passes (0.75) and two in six fail
    // (about 0.667).
    if (you_chars.size() < 4) continue;
    const std::u32string them_chars = decode(word.text);
    if (them_chars.size() < 4) continue;
    const std::size_t longest = std::max(you_chars.size(), them_chars.size());
    const float similarity =
        1.0F - static_cast<float>(character_distance(you_chars, them_chars)) / static_cast<float>(longest);
    if (similarity >= config_.min_similarity) return true;
  }
  return false;
}

FilterResult EchoFilter::filter_echo_words(Speaker channel, const RecognitionUpdate& segment,
                                           const std::optional<RecognitionTiming>& timing) const {
  if (channel == Speaker::Them || segment.words.empty()) return FilterResult{segment, std::nullopt, 0, {}};
  return filter_words(segment, timing, nullptr, 0);
}

FilterResult EchoFilter::retest_you_entry(const YouEntry& entry) const {
  if (entry.segment.words.empty()) return FilterResult{entry.segment, std::nullopt, 0, {}};
  // A "you" word meets "them" words that end as early as tail_margin_ms before it starts; those
  // are sure to be held only while they end at or after the cutoff.
  // With a cutoff of 0 nothing has been forgotten yet.
  const std::uint64_t oldest = cutoff();
  const std::vector<bool>* earlier = entry.matched.size() == entry.segment.words.size() ? &entry.matched : nullptr;
  // Settled words start before cutoff plus tail margin. With a cutoff of 70000 and a margin of
  // 1500, a word starting at 71000 could have matched a "them" word ending at 69500, which may be
  // gone, so its old match stands. A word starting at 71500 or later is judged afresh.
  return filter_words(entry.segment, entry.timing, earlier, oldest == 0 ? 0 : oldest + config_.tail_margin_ms);
}

FilterResult EchoFilter::filter_words(const RecognitionUpdate& segment, const std::optional<RecognitionTiming>& timing,
                                      const std::vector<bool>* earlier, std::uint64_t settled_before) const {
  const std::size_t n = segment.words.size();
  const auto words = normalize_words(segment, timing);
  // Holds only a word's own matches, never bridged ones. This is what the result returns as
  // matched, so a re-test does not take a bridged word for a real match.
  std::vector<bool> direct(n, false);
  if (earlier) {
    for (std::size_t i = 0; i < n; ++i) direct[i] = (*earlier)[i] && words[i].start < settled_before;
  }
  if (!them_.segments.empty()) {
    for (std::size_t i = 0; i < n; ++i) {
      if (direct[i] || words[i].text.empty()) continue;
      for (const auto& [key, them_words] : them_.segments) {
        (void)key;
        if (is_echo_of(words[i], them_words)) {
          direct[i] = true;
          break;
        }
      }
    }
  }

  // A gap of one or two unmatched words inside a matched stretch is bridged: recognisers split
  // and mishear words of the echo, and the stretch is one echo all the same.
  std::vector<bool> run = direct;
  for (std::size_t i = 0; i < n;) {
    if (direct[i]) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && !direct[j]) ++j;
    // Both ends of the gap must touch a match, so unmatched words at the start or end of the
    // segment are never bridged.
    if (i > 0 && j < n && j - i <= 2) std::fill(run.begin() + static_cast<std::ptrdiff_t>(i),
                                                run.begin() + static_cast<std::ptrdiff_t>(j), true);
    i = j;
  }

  const bool all_direct = std::all_of(direct.begin(), direct.end(), [](bool d) { return d; });
  std::vector<bool> removed(n, false);
  for (std::size_t i = 0; i < n;) {
    if (!run[i]) {
      ++i;
      continue;
    }
    std::size_t j = i;
    std::size_t matches = 0;
    while (j < n && run[j]) matches += direct[j++] ? std::size_t{1} : std::size_t{0};
    // Bridged words are removed with the run but do not count towards the minimum. With a minimum
    // of 2, match, gap, gap, match goes entirely, while a lone match in a longer segment stays. A
    // segment shorter than the minimum goes only when every word matched.
    const bool remove = n < config_.min_matched_run ? all_direct : matches >= config_.min_matched_run;
    if (remove) std::fill(removed.begin() + static_cast<std::ptrdiff_t>(i),
                          removed.begin() + static_cast<std::ptrdiff_t>(j), true);
    i = j;
  }

  std::size_t removed_count = static_cast<std::size_t>(std::count(removed.begin(), removed.end(), true));
  const std::size_t remaining = n - removed_count;
  // A few leftovers of a mostly removed segment go too: 2 of 8 words are dropped (4 * 2 <= 8), but
  // 2 of 7 are kept.
  if (removed_count >= 3 && remaining <= 2 && 4 * remaining <= n) {
    std::fill(removed.begin(), removed.end(), true);
    removed_count = n;
  }
  if (removed_count == 0) return FilterResult{segment, std::nullopt, 0, direct};

  FilterResult result{segment, std::nullopt, removed_count, direct};
  result.kept.words.clear();
  std::optional<std::size_t> first_kept;
  std::size_t last_kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (removed[i]) continue;
    if (!first_kept) first_kept = i;
    last_kept = i;
    result.kept.words.push_back(segment.words[i]);
  }
  // The text is rebuilt only after a removal; an untouched segment returned above keeps the
  // recogniser's own text.
  result.kept.text = join_words(result.kept.words);
  // When nothing survives, the segment keeps its original times and kept_range stays empty.
  if (first_kept) {
    result.kept.start_ms = segment.words[*first_kept].start_ms;
    result.kept.end_ms = segment.words[last_kept].end_ms;
    result.kept_range = KeptRange{words[*first_kept].start, words[last_kept].end};
  }
  return result;
}

std::optional<EchoSuppressed> EchoFilter::remember_you_turn(std::uint32_t connection, const RecognitionUpdate& segment,
                                                            const std::optional<RecognitionTiming>& timing,
                                                            const FilterResult& filtered) {
  const auto words = normalize_words(segment, timing);
  YouEntry entry;
  entry.segment = segment;
  entry.timing = timing;
  const std::string_view kept = text::trim_unicode(filtered.kept.text);
  if (!kept.empty()) entry.published_text = std::string(kept);
  entry.removed = filtered.removed;
  entry.last_end = words.empty() ? 0 : words.back().end;
  entry.matched = filtered.matched;
  entry.connection = connection;
  // Measured from the new entry's end, 60 seconds back by default. The new entry can never fall
  // below its own limit, so the popping stops at it at the latest.
  const std::uint64_t keep_from = saturating_sub(entry.last_end, config_.history_ms + 30000);
  you_.push_back(std::move(entry));
  while (!you_.empty() && you_.front().last_end < keep_from) you_.pop_front();

  if (filtered.removed == 0) return std::nullopt;
  return EchoSuppressed{make_turn_id(Speaker::You, connection, segment.turn), filtered.removed, kept.empty()};
}

bool EchoFilter::replace_you_segment(TurnKey key, const RecognitionUpdate& segment,
                                     const std::optional<RecognitionTiming>& timing) {
  for (auto& entry : you_) {
    if (entry.connection != key.connection || entry.segment.turn != key.turn) continue;
    entry.segment = segment;
    entry.timing = timing;
    const auto words = normalize_words(segment, timing);
    entry.last_end = words.empty() ? 0 : words.back().end;
    // The flags belong to words by position, so a different word count makes them meaningless.
    // Once cleared, they no longer fit the word count and retest_you_entry starts without earlier
    // matches.
    if (entry.matched.size() != words.size()) entry.matched.clear();
    return true;
  }
  return false;
}

// With a high-water mark of 100000 and default settings, entries ending before 71500 go. Entries
// without words have an end of 0 and go as soon as the cutoff rises above 0.
void EchoFilter::prune_you_history() {
  const std::uint64_t oldest = cutoff();
  if (oldest == 0) return;  // nothing of the "them" history has been forgotten yet
  // Every word of an entry whose last word ends this early keeps the verdict it had; a re-test
  // could change nothing.
  std::erase_if(you_, [&](const YouEntry& entry) { return entry.last_end < oldest + config_.tail_margin_ms; });
}

}  // namespace olvarn::transcript
