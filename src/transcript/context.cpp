/*
 * Selects the parts of a transcript that go with a chat question, within size limits counted in
 * UTF-16 units. The entry point checks the source, builds the snapshot on the blocking pool and
 * throws the result away if the session changed meanwhile. The build ranks final turns against the
 * question, takes the best matches with their neighbours, then the latest turns, then leftover
 * matches; a shared set of turn ids keeps a turn from being taken twice. The finished snapshot is
 * turned into JSON or measured separately.
 */
#include "transcript/context.hpp"

#include "logging/log.hpp"
#include "runtime/clock.hpp"
#include "transcript/text.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <unordered_set>
#include <utility>

namespace olvarn::transcript {

namespace {

constexpr std::uint64_t kRecentWindowMs = 120'000;
constexpr std::size_t kRankedWindows = 4;
constexpr std::size_t kExcerptBudget = 4000;
constexpr std::size_t kLongestExcerpt = 1200;
constexpr std::size_t kMostExcerpts = 20;
// Covers excerpts and recent turns together. The excerpt windows stop at 4000 units, so at least
// 4000 are left for the recent turns.
constexpr std::size_t kSharedBudget = 8000;
constexpr std::size_t kMostItems = 40;
// One character can take two UTF-16 units, and cut_excerpt returns at least one character of a
// text it has to cut, however small the limit. Stopping below 2 keeps each cut within what
// remains.
constexpr std::size_t kSmallestRemainder = 2;
// The two BM25 parameters: kK1 limits how much repeats of a term add, and kB sets how strongly
// long turns are marked down.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

const char* const kUnavailable = "Transcript context is unavailable.";

bool has_numeric(std::string_view term) {
  for (std::size_t at = 0; at < term.size();) {
    if (text::is_numeric(text::next_code_point(term, at))) return true;
  }
  return false;
}

// The longest tail of `value` within `limit` units, cut at a character boundary.
std::string_view tail_within(std::string_view value, std::size_t limit) {
  // Code points can only be read forwards, so their starts are collected first and then walked
  // from the back. With a limit of 3, "ab" followed by a two-unit emoji keeps "b" and the emoji,
  // since "a" would make 4.
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < value.size();) {
    starts.push_back(at);
    (void)text::next_code_point(value, at);
  }
  std::size_t units = 0;
  std::size_t begin = value.size();
  for (std::size_t i = starts.size(); i > 0; --i) {
    std::size_t at = starts[i - 1];
    const std::size_t width = text::next_code_point(value, at) > 0xFFFF ? 2 : 1;
    if (units + width > limit) break;
    units += width;
    begin = starts[i - 1];
  }
  return value.substr(begin);
}

// The position is an index into the time-ordered list, which is how a match finds the turns next
// to it.
struct Ranked {
  std::size_t position = 0;
  double score = 0.0;
};

bool by_time(const TranscriptContext& a, const TranscriptContext& b) {
  if (a.startMs != b.startMs) return a.startMs < b.startMs;
  return a.turnId < b.turnId;
}

}  // namespace

std::string speaker_label(const TranscriptTurn& turn) {
  if (turn.speaker == Speaker::You) return "You";
  if (turn.person) return "Them " + std::to_string(*turn.person);
  if (turn.voice) return "Them " + std::to_string(*turn.voice);
  return "Them";
}

// Splits a text that is too long into consecutive pieces and returns the one with the most
// distinct query terms. At a limit of 1200, 3000 one-unit characters make pieces of 1200, 1200 and
// 600; with scores 1, 2 and 2 the third wins, because a tie goes to the later piece. Without query
// terms that is the last piece.
std::string cut_excerpt(std::string_view input, std::size_t limit, const TermCounts& query) {
  const std::string_view trimmed = text::trim_unicode(input);
  if (text::utf16_units(trimmed) <= limit) return std::string(trimmed);
  std::string_view best;
  std::size_t best_score = 0;
  bool have_best = false;
  std::size_t piece_start = 0;
  std::size_t piece_units = 0;
  auto score_piece = [&](std::string_view piece) {
    std::size_t score = 0;
    for (const auto& [term, count] : count_terms(piece)) {
      (void)count;
      if (query.contains(term)) ++score;
    }
    if (!have_best || score >= best_score) {
      best = piece;
      best_score = score;
      have_best = true;
    }
  };
  for (std::size_t at = 0; at < trimmed.size();) {
    const std::size_t begin = at;
    const std::size_t width = text::next_code_point(trimmed, at) > 0xFFFF ? 2 : 1;
    // The second test keeps a piece from being empty when a single character is wider than the
    // limit.
    if (piece_units + width > limit && begin > piece_start) {
      score_piece(trimmed.substr(piece_start, begin - piece_start));
      piece_start = begin;
      piece_units = 0;
    }
    piece_units += width;
  }
  if (piece_start < trimmed.size()) score_piece(trimmed.substr(piece_start));
  return std::string(best);
}

tl::expected<std::optional<TranscriptSnapshot>, std::string> build_transcript_context(const TranscriptStore& store,
                                                                                      std::string_view query) {
  // Has to live until the function returns: the ordered pointers and the selected ids refer to
  // turns owned by what it reads.
  const auto reader = store.read();
  if (!reader) return tl::unexpected(std::string(kUnavailable));
  const TranscriptTurns& turns = **reader;

  std::vector<const TranscriptTurn*> ordered;
  for (const auto& turn : turns.turns()) {
    if (!text::is_blank(turn.text)) ordered.push_back(&turn);
  }
  if (ordered.empty()) return std::optional<TranscriptSnapshot>{};
  std::sort(ordered.begin(), ordered.end(), [](const TranscriptTurn* a, const TranscriptTurn* b) {
    if (a->startMs != b->startMs) return a->startMs < b->startMs;
    return a->turnId < b->turnId;
  });
  std::uint64_t max_end = 0;
  for (const auto* turn : ordered) max_end = std::max(max_end, turn->endMs);
  // If the latest turn ends at 300000 ms the window starts at 180000; in a transcript shorter than
  // two minutes it starts at 0.
  const std::uint64_t window_start = max_end > kRecentWindowMs ? max_end - kRecentWindowMs : 0;

  const TermCounts q = count_terms(query);
  const TermIndex& index = turns.term_index();
  const double n = static_cast<double>(index.per_turn.size());
  // Both lower bounds of 1 prevent a division by zero, here for an empty index and in the score
  // for turns without terms.
  const double average_length =
      std::max(static_cast<double>(index.total_length) / std::max(n, 1.0), 1.0);

  std::vector<Ranked> ranked;
  // A query without terms skips the ranking, so the snapshot then holds recent turns only.
  for (std::size_t p = 0; p < ordered.size() && !q.empty(); ++p) {
    const TranscriptTurn& turn = *ordered[p];
    // Turns still being spoken and those with the latest end are not ranked; they are left to the
    // recent window.
    if (!turn.isFinal || turn.endMs >= max_end) continue;
    const auto entry = index.per_turn.find(turn.turnId);
    if (entry == index.per_turn.end()) continue;
    const double length = static_cast<double>(entry->second.length);
    double score = 0.0;
    for (const auto& [term, query_count] : q) {
      (void)query_count;
      const auto tf_found = entry->second.counts.find(term);
      if (tf_found == entry->second.counts.end() || tf_found->second == 0) continue;
      const double tf = static_cast<double>(tf_found->second);
      const auto df_found = index.document_frequency.find(term);
      const double df = df_found == index.document_frequency.end() ? 0.0 : static_cast<double>(df_found->second);
      // The added 1 keeps the logarithm above zero for common terms. Among 10 turns, a term found
      // in 1 weighs about 1.99 and a term found in all 10 about 0.05.
      double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
      // Numbers (dates, amounts, quarter names) are what a chat question about a meeting most
      // often hinges on.
      if (has_numeric(term)) idf *= 2.0;
      // In a turn of average length one occurrence gives exactly idf, and three give about 1.57
      // times idf, not three times.
      score += idf * tf * (kK1 + 1.0) / (tf + kK1 * (1.0 - kB + kB * length / average_length));
    }
    if (score > 0.0) ranked.push_back(Ranked{p, score});
  }
  // Equal scores favour the later turn.
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.position > b.position;
  });
  const std::size_t windows = std::min(ranked.size(), kRankedWindows);

  TranscriptSnapshot snapshot;
  std::unordered_set<std::string_view> selected;
  std::size_t excerpt_units = 0;
  std::size_t recent_units = 0;
  auto item = [](const TranscriptTurn& turn, std::string text_value) {
    return TranscriptContext{turn.turnId, speaker_label(turn), turn.startMs, turn.endMs, std::move(text_value),
                             turn.isFinal};
  };
  auto add_excerpt = [&](const TranscriptTurn& turn, std::size_t remaining) {
    std::string cut = cut_excerpt(turn.text, std::min(remaining, kLongestExcerpt), q);
    if (cut != text::trim_unicode(turn.text)) snapshot.truncated = true;
    selected.insert(turn.turnId);
    excerpt_units += text::utf16_units(cut);
    snapshot.earlier.push_back(item(turn, std::move(cut)));
  };

  // Excerpt windows: each of the best matches with the turns before and after it.
  for (std::size_t r = 0; r < windows; ++r) {
    const std::size_t p = ranked[r].position;
    // The match comes first so that it gets the budget before its neighbours. At position 0 the
    // slot for the turn before repeats the match itself, which the selected check skips once it
    // was taken.
    const std::array<std::size_t, 3> neighbours = {p, p == 0 ? p : p - 1, p + 1};
    for (const std::size_t at : neighbours) {
      if (at >= ordered.size()) continue;
      const TranscriptTurn& turn = *ordered[at];
      if (!turn.isFinal || turn.endMs >= max_end || selected.contains(turn.turnId)) continue;
      // Cannot wrap below zero, because each cut stays within the remaining units it was given.
      const std::size_t remaining = kExcerptBudget - excerpt_units;
      if (remaining < kSmallestRemainder || snapshot.earlier.size() >= kMostExcerpts) {
        snapshot.truncated = true;
        continue;
      }
      add_excerpt(turn, remaining);
    }
  }

  // The recent window, newest first, keeping the end of a turn that does not fit.
  for (std::size_t i = ordered.size(); i > 0; --i) {
    const TranscriptTurn& turn = *ordered[i - 1];
    // Tested by end, so a turn that reaches into the window counts. The loop goes on past older
    // turns, since the list is ordered by start and a long earlier turn may still end inside the
    // window.
    if (turn.endMs < window_start || selected.contains(turn.turnId)) continue;
    const std::size_t used = excerpt_units + recent_units;
    const std::size_t remaining = kSharedBudget > used ? kSharedBudget - used : 0;
    if (remaining < kSmallestRemainder || snapshot.earlier.size() + snapshot.recent.size() >= kMostItems) {
      snapshot.truncated = true;
      continue;
    }
    const std::string_view trimmed = text::trim_unicode(turn.text);
    const std::string_view tail = tail_within(trimmed, remaining);
    if (tail.size() < trimmed.size()) snapshot.truncated = true;
    recent_units += text::utf16_units(tail);
    selected.insert(turn.turnId);
    snapshot.recent.push_back(item(turn, std::string(tail)));
  }

  // What budget is left goes to the best matches that no window took.
  for (std::size_t r = 0; r < windows; ++r) {
    const TranscriptTurn& turn = *ordered[ranked[r].position];
    if (selected.contains(turn.turnId)) continue;
    const std::size_t used = excerpt_units + recent_units;
    const std::size_t remaining = kSharedBudget > used ? kSharedBudget - used : 0;
    if (remaining < kSmallestRemainder || snapshot.earlier.size() + snapshot.recent.size() >= kMostItems) break;
    add_excerpt(turn, remaining);
  }

  std::sort(snapshot.recent.begin(), snapshot.recent.end(), by_time);
  std::sort(snapshot.earlier.begin(), snapshot.earlier.end(), by_time);
  return std::optional<TranscriptSnapshot>(std::move(snapshot));
}

nlohmann::ordered_json snapshot_json(const TranscriptSnapshot& snapshot) {
  auto items = [](const std::vector<TranscriptContext>& list) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& entry : list) {
      nlohmann::ordered_json one;
      one["turnId"] = entry.turnId;
      one["speaker"] = entry.speaker;
      one["startMs"] = entry.startMs;
      one["endMs"] = entry.endMs;
      one["text"] = entry.text;
      one["isFinal"] = entry.isFinal;
      out.push_back(std::move(one));
    }
    return out;
  };
  nlohmann::ordered_json out;
  out["version"] = snapshot.version;
  out["recent"] = items(snapshot.recent);
  out["earlier"] = items(snapshot.earlier);
  out["truncated"] = snapshot.truncated;
  return out;
}

std::size_t snapshot_chars(const TranscriptSnapshot& snapshot) {
  std::size_t units = 0;
  for (const auto& entry : snapshot.recent) units += text::utf16_units(entry.text);
  for (const auto& entry : snapshot.earlier) units += text::utf16_units(entry.text);
  return units;
}

namespace {

using ContextReply = tl::expected<std::optional<TranscriptSnapshot>, std::string>;

// Takes the store as a shared pointer by value, so it stays alive while the pool works on it even
// if the session lets go of it.
ContextReply build_on_pool(std::shared_ptr<TranscriptStore> store, std::string query) {
  return build_transcript_context(*store, query);
}

}  // namespace

// An error carries a text for a refusal or a failure, while an empty optional is a success with
// nothing to give, such as no running session. Callers have to tell the two apart.
boost::asio::awaitable<ContextReply> get_chat_transcript_context(runtime::Runtime& rt,
                                                                 std::shared_ptr<ChatContextSource> source,
                                                                 std::string query) {
  if (!source->is_overlay_mode()) {
    co_return tl::unexpected(std::string("Listening is available in meeting overlay mode."));
  }
  if (text::utf16_units(query) > kLongestContextQuery) {
    co_return tl::unexpected(std::string("The transcript search is too long."));
  }
  // Remembered before the wait so that the result can be matched to the same session afterwards.
  const auto generation = source->running_session_generation();
  if (!generation) co_return std::optional<TranscriptSnapshot>{};
  auto slot = source->transcript_store();
  if (!slot) co_return tl::unexpected(std::string(kUnavailable));
  std::shared_ptr<TranscriptStore> store = std::move(*slot);
  if (!store) co_return std::optional<TranscriptSnapshot>{};

  const auto started = std::chrono::steady_clock::now();
  std::optional<ContextReply> built;
  try {
    ContextReply reply = co_await rt.run_blocking(build_on_pool, std::move(store), std::move(query));
    built.emplace(std::move(reply));
  } catch (const std::exception&) {
    // The build itself never throws a user-facing failure; anything here (memory, the pool shut
    // down, the command's task aborted) means there is no context to give.
  }
  // The outer optional is empty when the pool call threw; the inner result holds the build's own
  // error.
  if (!built) co_return tl::unexpected(std::string(kUnavailable));
  if (!*built) co_return tl::unexpected(std::move(built->error()));

  // A result of a session that ended or was replaced meanwhile, or shown outside the overlay,
  // would put another conversation into the chat.
  if (source->current_generation() != *generation || source->running_session_generation() != generation ||
      !source->is_overlay_mode()) {
    co_return std::optional<TranscriptSnapshot>{};
  }

  std::optional<TranscriptSnapshot> snapshot = std::move(**built);
  const std::size_t excerpts = snapshot ? snapshot->recent.size() + snapshot->earlier.size() : 0;
  OLVARN_INFO("vyr_lib::listening", "chat.transcript_context excerpts={} selection_ms={}", excerpts,
              runtime::ms_since(started));
  ContextMetric metric;
  metric.excerpts = excerpts;
  metric.chars = snapshot ? snapshot_chars(*snapshot) : 0;
  metric.truncated = snapshot ? snapshot->truncated : false;
  metric.selection_ms = runtime::ms_since(started);
  // Recorded with zeros when the build found no text, but not for a result dropped above.
  source->record_context_metric(*generation, metric);
  co_return snapshot;
}

}  // namespace olvarn::transcript
