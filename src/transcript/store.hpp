// The transcript of the running listening session, in memory: the turns in insertion order, each
// speaker's open partial turn, and a term index of the final turns for ranking chat context.
// The transcript engine is the only writer; commands and bus consumers read.
//
//   auto store = std::make_shared<TranscriptStore>();
//   std::vector<TranscriptTurn> changed = store->write()->upsert_turn(turn);   // engine
//   for (auto& t : changed) bus.send(TurnUpdated{std::move(t)});
//
//   if (auto reader = store->read()) {                                        // a reader
//     auto copy = clone_turns((*reader)->turns());
//   }                                                   // none: a writer failed while holding it
//
// The store decides which turns a change affects (at most two: a partial that a new turn of the
// same speaker closes, and the turn itself); the engine publishes exactly those. A final turn with
// empty text withdraws the stored turn of that identifier.
//
// Thread safety: one read-write lock guards the whole store. `write()` and `read()` block while
// the other side holds it; hold either only for one short change or copy. A writer that leaves by
// an exception marks the lock unusable: `read()` and `write_if_usable()` then refuse, `write()`
// (the engine's) still works. `TranscriptTurns` itself has no lock.
#pragma once

#include "transcript/terms.hpp"
#include "transcript/turn.hpp"

#include <tl/expected.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace olvarn::transcript {

// Statistics of the final turns with text, in the terms of `count_terms`.
struct TermIndexEntry {
  TermCounts counts;
  std::uint64_t length = 0;  // sum of the counts
};
struct TermIndex {
  std::unordered_map<std::string, TermIndexEntry> per_turn;          // by turnId
  std::unordered_map<std::string, std::uint64_t> document_frequency;  // indexed turns holding the term
  std::uint64_t total_length = 0;
};

// The store's contents; reached through the store's lock.
class TranscriptTurns {
 public:
  // Stores, replaces, marks final or removes as `turn` requires; returns the turns whose stored
  // state changed, in publishing order (at most two).
  std::vector<TranscriptTurn> upsert_turn(TranscriptTurn turn);
  // Gives `person` to every "them" turn of `connection` with `voice` that does not have it yet;
  // returns copies of the changed turns in list order.
  std::vector<TranscriptTurn> assign_person_to_voice_turns(std::uint32_t connection, std::uint32_t voice,
                                                           std::uint32_t person);
  // Copies of the last `count` turns, then of every older turn that is still an open partial.
  [[nodiscard]] std::vector<TranscriptTurn> recent_turns(std::size_t count) const;
  // Empties turns, open partials and index; returns the number of turns removed.
  std::size_t clear();

  [[nodiscard]] const std::vector<TranscriptTurn>& turns() const { return turns_; }
  // The turnId of the speaker's open partial turn, if any.
  [[nodiscard]] std::optional<std::string_view> open_partial(Speaker speaker) const;
  [[nodiscard]] const TermIndex& term_index() const { return index_; }

 private:
  void update_term_index(const TranscriptTurn& turn);
  [[nodiscard]] std::optional<std::size_t> find_from_end(std::string_view turn_id) const;

  std::vector<TranscriptTurn> turns_;
  std::array<std::optional<std::string>, 2> open_partials_;  // by speaker byte
  TermIndex index_;
};

class TranscriptStore {
 public:
  // Exclusive access; a failure while it is held marks the lock unusable.
  class Writer {
   public:
    TranscriptTurns* operator->() const { return &store_->turns_; }
    TranscriptTurns& operator*() const { return store_->turns_; }
    Writer(Writer&& other) noexcept;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    Writer& operator=(Writer&&) = delete;
    ~Writer();

   private:
    friend class TranscriptStore;
    explicit Writer(TranscriptStore& store);
    TranscriptStore* store_;
    std::unique_lock<std::shared_mutex> lock_;
    int exceptions_ = 0;
  };

  // Shared access for copying.
  class Reader {
   public:
    const TranscriptTurns* operator->() const { return &store_->turns_; }
    const TranscriptTurns& operator*() const { return store_->turns_; }

   private:
    friend class TranscriptStore;
    explicit Reader(const TranscriptStore& store) : store_(&store), lock_(store.mutex_) {}
    const TranscriptStore* store_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  // Write access, also when the lock is unusable (the engine keeps the transcript going). Blocks
  // while others hold the lock.
  [[nodiscard]] Writer write() { return Writer(*this); }
  // Write access; none when the lock is unusable. Blocks while others hold the lock.
  [[nodiscard]] std::optional<Writer> write_if_usable();
  // Read access; none when the lock is unusable. Blocks while a writer holds the lock.
  [[nodiscard]] std::optional<Reader> read() const;
  // Whether a writer failed while holding the lock.
  [[nodiscard]] bool unusable() const { return unusable_.load(std::memory_order_acquire); }
  // How many times the store was emptied by `clear_transcript`; read without the lock. Turns heard
  // before the count last moved can no longer be in the store.
  [[nodiscard]] std::uint64_t clear_count() const { return clears_.load(std::memory_order_acquire); }

 private:
  friend tl::expected<std::size_t, std::string> clear_transcript(TranscriptStore& store);
  mutable std::shared_mutex mutex_;
  std::atomic<bool> unusable_{false};
  std::atomic<std::uint64_t> clears_{0};
  TranscriptTurns turns_;
};

// A copy of the turns in the same order.
[[nodiscard]] std::vector<TranscriptTurn> clone_turns(std::span<const TranscriptTurn> turns);

// The connection number a turnId carries (the field after its first "-"); none when the field is
// missing, empty, not a decimal number (one leading "+" allowed) or above 4294967295.
[[nodiscard]] std::optional<std::uint32_t> connection_from_turn_id(std::string_view turn_id);

// The body of `clear_transcript`: empties the store and returns how many turns went, or the
// user's sentence when the store's lock is unusable (the store is left unchanged then). Blocks
// for the lock.
[[nodiscard]] tl::expected<std::size_t, std::string> clear_transcript(TranscriptStore& store);

}  // namespace olvarn::transcript
