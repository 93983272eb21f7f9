// Echo suppression at the level of words. The microphone can pick up what the computer plays, so
// the "you" channel may transcribe words really said on the "them" side. The filter keeps the
// recent "them" words; every "you" update is compared word by word with them, and runs of words
// that match "them" words heard at about the same time are dropped before the turn is built.
// Final "you" segments are remembered and tested again when new "them" words arrive, because the
// "them" transcription of the same sound often comes later.
//
//   EchoFilter echo(EngineConfig{}, session_start);
//   echo.record_them_words({connection, turn}, them_segment, timing);
//   FilterResult kept = echo.filter_echo_words(Speaker::You, you_segment, timing);
//   auto event = echo.remember_you_turn(connection, you_segment, timing, kept);   // EchoSuppressed?
//
// Times inside the filter are session milliseconds: the provider's word times moved onto the
// session's clock through the segment's timing.
//
// Thread safety: none; the filter lives inside the transcript engine's task.
#pragma once

#include "asr/timeline.hpp"
#include "transcript/turn.hpp"

#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace olvarn::transcript {

using asr::RecognitionTiming;
using asr::RecognitionUpdate;

// The engine's fixed constants, set by session start.
struct EngineConfig {
  std::uint64_t onset_margin_ms = 500;  // a "you" word may start this much before the "them" word
  std::uint64_t tail_margin_ms = 1500;  // ... and at most this much after the "them" word ends
  std::uint32_t min_matched_run = 2;    // direct matches a run needs to be removed
  std::uint64_t history_ms = 30000;     // how long "them" words stay available behind the newest
  float min_similarity = 0.67F;         // lowest character similarity of two matching words
};

// A turn's key within a channel: (connection number, provider turn number).
struct TurnKey {
  std::uint32_t connection = 0;
  std::uint32_t turn = 0;
  friend auto operator<=>(const TurnKey&, const TurnKey&) = default;
};

// A word prepared for comparison: alphanumeric characters lower-cased, times in session ms.
struct NormWord {
  std::string text;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const NormWord&, const NormWord&) = default;
};

struct ThemHistory {
  std::map<TurnKey, std::vector<NormWord>> segments;  // latest version of each "them" segment
  std::uint64_t high_water = 0;                       // latest end of any "them" word; never falls
};

// A final "you" segment kept for re-testing.
struct YouEntry {
  RecognitionUpdate segment;  // as received, unfiltered
  std::optional<RecognitionTiming> timing;
  std::optional<std::string> published_text;  // trimmed filtered text last published; none when blank
  std::uint64_t removed = 0;                  // words removed by the last filtering
  std::uint64_t last_end = 0;                 // end of the last word, session ms (0 without words)
  std::vector<bool> matched;                  // per word: matched "them" words at the last filtering
  std::uint32_t connection = 0;
};
using YouHistory = std::deque<YouEntry>;

// Session milliseconds of the kept words.
struct KeptRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const KeptRange&, const KeptRange&) = default;
};

struct FilterResult {
  RecognitionUpdate kept;              // the segment with only the kept words
  std::optional<KeptRange> kept_range;  // when words were removed and some survive
  std::uint64_t removed = 0;
  std::vector<bool> matched;  // per word of the input: whether it matched a "them" word itself
};

class EchoFilter {
 public:
  EchoFilter(EngineConfig config, Instant session_start) : config_(config), session_start_(session_start) {}

  // One NormWord per word of the segment, moved onto the session's clock.
  [[nodiscard]] std::vector<NormWord> normalize_words(const RecognitionUpdate& segment,
                                                      const std::optional<RecognitionTiming>& timing) const;
  // Stores the latest version of a "them" segment, raises the high-water mark and forgets
  // segments whose words all lie more than history_ms behind it.
  void record_them_words(TurnKey key, const RecognitionUpdate& segment, const std::optional<RecognitionTiming>& timing);
  // Whether the "you" word matches one of the "them" words (time windows, then equal text or
  // character similarity for words of 4 characters or more).
  [[nodiscard]] bool is_echo_of(const NormWord& you, std::span<const NormWord> them) const;
  // The segment without its echo words; "them" segments and segments without words unchanged.
  [[nodiscard]] FilterResult filter_echo_words(Speaker channel, const RecognitionUpdate& segment,
                                               const std::optional<RecognitionTiming>& timing) const;
  // Keeps a final "you" segment for re-testing; the suppression event when words were removed.
  std::optional<EchoSuppressed> remember_you_turn(std::uint32_t connection, const RecognitionUpdate& segment,
                                                  const std::optional<RecognitionTiming>& timing,
                                                  const FilterResult& filtered);
  // The entry filtered again against the "them" words held now. A word whose "them" words may
  // already be forgotten keeps a match it had, so that echo once removed never comes back.
  [[nodiscard]] FilterResult retest_you_entry(const YouEntry& entry) const;
  // A late final of a remembered "you" turn replaces its segment and timing; false when the turn
  // is no longer remembered.
  bool replace_you_segment(TurnKey key, const RecognitionUpdate& segment, const std::optional<RecognitionTiming>& timing);
  // Before a re-test: forgets the "you" entries whose last word lies so far behind the "them"
  // history that no word of theirs can meet a "them" word still held; they keep what they last
  // published.
  void prune_you_history();

  // The oldest "them" end still guaranteed to be held: high-water mark minus history_ms, or 0.
  [[nodiscard]] std::uint64_t cutoff() const;
  [[nodiscard]] const ThemHistory& them() const { return them_; }
  [[nodiscard]] YouHistory& you() { return you_; }
  [[nodiscard]] const YouHistory& you() const { return you_; }
  [[nodiscard]] const EngineConfig& config() const { return config_; }

 private:
  // filter_echo_words; `earlier` (when given) holds matches kept for words that start before
  // `settled_before` (session ms).
  [[nodiscard]] FilterResult filter_words(const RecognitionUpdate& segment, const std::optional<RecognitionTiming>& timing,
                                          const std::vector<bool>* earlier, std::uint64_t settled_before) const;

  EngineConfig config_;
  Instant session_start_;
  ThemHistory them_;
  YouHistory you_;
};

// Levenshtein distance in characters (code points).
[[nodiscard]] std::size_t character_distance(std::u32string_view a, std::u32string_view b);

}  // namespace olvarn::transcript
