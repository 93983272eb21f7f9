/*
 * Applies turn changes to one in-memory list and keeps each speaker's open partial and the term
 * index in step with it. A change goes through `upsert_turn`, which looks the turn up by
 * identifier, replaces, inserts or erases it, has it counted again by `update_term_index` and
 * returns copies for publishing. Callers reach the list through a `Writer` or `Reader` that holds
 * the store's lock. A `Writer` destroyed by an exception sets a flag, after which `read` and
 * `write_if_usable` hand out nothing.
 */
#include "transcript/store.hpp"

#include "transcript/text.hpp"

#include <exception>
#include <limits>
#include <utility>

namespace olvarn::transcript {

namespace {

std::size_t speaker_index(Speaker speaker) { return static_cast<std::size_t>(speaker); }

}  // namespace

// `i` stays one above the index it tests, so the unsigned counter ends at 0 without wrapping; an
// empty list gives none.
std::optional<std::size_t> TranscriptTurns::find_from_end(std::string_view turn_id) const {
  for (std::size_t i = turns_.size(); i > 0; --i) {
    if (turns_[i - 1].turnId == turn_id) return i - 1;
  }
  return std::nullopt;
}

// The view points into the stored identifier, so it must not outlive the lock or the next change
// to the open partials.
std::optional<std::string_view> TranscriptTurns::open_partial(Speaker speaker) const {
  const auto& entry = open_partials_[speaker_index(speaker)];
  if (!entry) return std::nullopt;
  return std::string_view(*entry);
}

std::vector<TranscriptTurn> TranscriptTurns::upsert_turn(TranscriptTurn turn) {
  std::vector<TranscriptTurn> changed;
  auto& open = open_partials_[speaker_index(turn.speaker)];
  if (const auto at = find_from_end(turn.turnId)) {
    TranscriptTurn& stored = turns_[*at];
    if (turn.isFinal) {
      // The identifiers are compared because a late final of an older turn must not close the
      // partial that is open now.
      if (open && *open == turn.turnId) open.reset();
      if (turn.text.empty()) {
        turns_.erase(turns_.begin() + static_cast<std::ptrdiff_t>(*at));
      } else {
        stored = turn;
      }
      // Works from `turn`, since `stored` may refer to an erased element here. For a withdrawal
      // the empty text only takes the old counts out.
      update_term_index(turn);
      changed.push_back(std::move(turn));
      return changed;
    }
    if (stored.isFinal) return changed;  // a partial never replaces a final turn
    stored = turn;
    update_term_index(turn);
    changed.push_back(std::move(turn));
    return changed;
  }

  // Withdrawing a turn that is not stored changes nothing, so there is nothing to publish.
  if (turn.isFinal && turn.text.empty()) return changed;
  // Only a new partial turn supersedes the speaker's open partial. A final turn that is not stored
  // is a re-publication of an older turn (a late final, an echo re-test, a turn coming back after
  // the transcript was cleared); it must leave the partial that is still being spoken open.
  if (!turn.isFinal) {
    if (open) {
      if (const auto at = find_from_end(*open)) {
        TranscriptTurn& superseded = turns_[*at];
        superseded.isFinal = true;
        update_term_index(superseded);
        // Goes in ahead of the new turn: with "a" open and a partial "b" arriving, the result is
        // "a" as final, then "b".
        changed.push_back(superseded);
      }
    }
    open = turn.turnId;
  }
  update_term_index(turn);
  if (turn.isFinal) {
    // A turn that comes back (after an echo re-test gave its words back, say) takes its place in
    // time, not the end of the list.
    std::size_t at = turns_.size();
    while (at > 0 && turns_[at - 1].startMs > turn.startMs) --at;
    // The strict comparison puts a turn after those with an equal start. With starts 1000, 3000
    // and 5000, a final at 3000 steps back over 5000 only and lands at index 2.
    turns_.insert(turns_.begin() + static_cast<std::ptrdiff_t>(at), turn);
  } else {
    turns_.push_back(turn);
  }
  changed.push_back(std::move(turn));
  return changed;
}

// Takes out whatever the identifier contributed before, then adds the new text, so repeating a
// call with the same turn leaves the totals unchanged. Each path that stores, finalises or erases
// a turn must call it, or the statistics drift from the list.
void TranscriptTurns::update_term_index(const TranscriptTurn& turn) {
  if (const auto found = index_.per_turn.find(turn.turnId); found != index_.per_turn.end()) {
    for (const auto& [term, count] : found->second.counts) {
      (void)count;
      const auto df = index_.document_frequency.find(term);
      if (df == index_.document_frequency.end()) continue;
      // Terms that no indexed turn holds any more are dropped, so the map does not grow with words
      // long gone.
      if (--df->second == 0) index_.document_frequency.erase(df);
    }
    index_.total_length -= found->second.length;
    index_.per_turn.erase(found);
  }
  if (!turn.isFinal || text::is_blank(turn.text)) return;
  TermIndexEntry entry{count_terms(turn.text), 0};
  for (const auto& [term, count] : entry.counts) {
    // Rises by one per turn however often the term occurs: "budget budget plan" adds 1 for
    // "budget" here, but 3 to the total length.
    ++index_.document_frequency[term];
    entry.length += count;
  }
  index_.total_length += entry.length;
  index_.per_turn.emplace(turn.turnId, std::move(entry));
}

std::vector<TranscriptTurn> TranscriptTurns::assign_person_to_voice_turns(std::uint32_t connection,
                                                                          std::uint32_t voice,
                                                                          std::uint32_t person) {
  std::vector<TranscriptTurn> changed;
  for (auto& turn : turns_) {
    if (turn.speaker != Speaker::Them || turn.voice != voice || turn.person == person) continue;
    // An identifier without a readable connection gives none, which equals no number, so that turn
    // is skipped.
    if (connection_from_turn_id(turn.turnId) != connection) continue;
    turn.person = person;
    changed.push_back(turn);
  }
  return changed;
}

std::vector<TranscriptTurn> TranscriptTurns::recent_turns(std::size_t count) const {
  const std::size_t begin = turns_.size() > count ? turns_.size() - count : 0;
  std::vector<TranscriptTurn> out(turns_.begin() + static_cast<std::ptrdiff_t>(begin), turns_.end());
  for (const auto& open : open_partials_) {
    if (!open) continue;
    // The index test prevents duplicates. With 10 turns and a count of 4, `begin` is 6: an open
    // partial at index 2 is appended, one at index 7 is already in the copy.
    if (const auto at = find_from_end(*open); at && *at < begin) out.push_back(turns_[*at]);
  }
  return out;
}

std::size_t TranscriptTurns::clear() {
  const std::size_t removed = turns_.size();
  turns_.clear();
  for (auto& open : open_partials_) open.reset();
  index_ = TermIndex{};
  return removed;
}

// Remembers how many exceptions were in flight at the start, so a writer made during unwinding is
// not taken for a failed one.
TranscriptStore::Writer::Writer(TranscriptStore& store)
    : store_(&store), lock_(store.mutex_), exceptions_(std::uncaught_exceptions()) {}

// The moved-from writer no longer owns the lock, so its destructor cannot set the flag.
TranscriptStore::Writer::Writer(Writer&& other) noexcept
    : store_(other.store_), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}

TranscriptStore::Writer::~Writer() {
  // Leaving by an exception may have left the turns half changed: later readers are refused.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
    store_->unusable_.store(true, std::memory_order_release);
  }
}

std::optional<TranscriptStore::Writer> TranscriptStore::write_if_usable() {
  Writer writer(*this);
  // Tested only once the lock is held: a failing writer sets the flag before its lock is released,
  // so whoever waited for it sees the flag. Returning none releases the lock again.
  if (unusable()) return std::nullopt;
  return std::optional<Writer>(std::move(writer));
}

std::optional<TranscriptStore::Reader> TranscriptStore::read() const {
  Reader reader(*this);
  if (unusable()) return std::nullopt;
  return std::optional<Reader>(std::move(reader));
}

std::vector<TranscriptTurn> clone_turns(std::span<const TranscriptTurn> turns) {
  return std::vector<TranscriptTurn>(turns.begin(), turns.end());
}

// For "them-7-12" the field runs from the first dash to the next and gives 7; "them--3" has an
// empty field and gives none.
std::optional<std::uint32_t> connection_from_turn_id(std::string_view turn_id) {
  const auto dash = turn_id.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view field = turn_id.substr(dash + 1);
  field = field.substr(0, field.find('-'));
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps `value` within 32 bits before the next multiplication, so
    // the 64-bit arithmetic cannot overflow on a long field.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

tl::expected<std::size_t, std::string> clear_transcript(TranscriptStore& store) {
  auto writer = store.write_if_usable();
  if (!writer) return tl::unexpected(std::string("Couldn't restart the transcript. Please retry."));
  // Counted while the lock is held: a reader that sees the turns gone also sees the count moved.
  store.clears_.fetch_add(1, std::memory_order_acq_rel);
  return (*writer)->clear();
}

}  // namespace olvarn::transcript
