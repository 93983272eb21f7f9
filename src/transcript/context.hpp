// Transcript context for a chat message: a bounded snapshot of the session's transcript with the
// turns of the last two minutes ("recent") and excerpts of older turns that match the chat's query
// ("earlier"), ranked with BM25 over the store's term index, within fixed character budgets and
// item counts (8000 UTF-16 units, 40 items, no turnId twice).
//
//   auto snapshot = build_transcript_context(*store, "the Q3 budget");   // on the blocking pool
//   if (!snapshot) return fail(snapshot.error());                          // the user's sentence
//   if (*snapshot) reply(snapshot_json(**snapshot));                       // none: no turn has text
//
//   // The whole command, against the listening session's view of itself:
//   auto reply = co_await get_chat_transcript_context(rt, source, query);
//
// Thread safety: `build_transcript_context` holds the store's read lock for the whole build (the
// engine's writes wait meanwhile); the other functions are pure. `get_chat_transcript_context`
// runs in a task and moves the build to the blocking pool.
#pragma once

#include "runtime/runtime.hpp"
#include "transcript/store.hpp"
#include "transcript/terms.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace olvarn::transcript {

// One item of the snapshot (JSON keys in this order).
struct TranscriptContext {
  std::string turnId;
  std::string speaker;  // "You", "Them 3" (person or voice) or "Them"
  std::uint64_t startMs = 0;
  std::uint64_t endMs = 0;
  std::string text;  // whole or cut
  bool isFinal = false;
  friend bool operator==(const TranscriptContext&, const TranscriptContext&) = default;
};

struct TranscriptSnapshot {
  std::uint8_t version = 1;
  std::vector<TranscriptContext> recent;   // time order
  std::vector<TranscriptContext> earlier;  // time order
  bool truncated = false;                  // a text was shortened or a turn left out for budget
  friend bool operator==(const TranscriptSnapshot&, const TranscriptSnapshot&) = default;
};

inline constexpr std::size_t kLongestContextQuery = 5000;  // UTF-16 units

// "You"; "Them <person>", else "Them <voice>", else "Them".
[[nodiscard]] std::string speaker_label(const TranscriptTurn& turn);
// The trimmed text when it fits `limit` units; otherwise the piece of at most `limit` units (cut
// from the start) holding the most distinct query terms, the later piece on ties.
[[nodiscard]] std::string cut_excerpt(std::string_view text, std::size_t limit, const TermCounts& query);
// The snapshot; none when no turn has text; the user's sentence when the store's lock is unusable.
// Blocks for the read lock.
[[nodiscard]] tl::expected<std::optional<TranscriptSnapshot>, std::string> build_transcript_context(
    const TranscriptStore& store, std::string_view query);
// {"version","recent","earlier","truncated"} with items {"turnId","speaker","startMs","endMs","text","isFinal"}.
[[nodiscard]] nlohmann::ordered_json snapshot_json(const TranscriptSnapshot& snapshot);
// Sum of the UTF-16 units of every item text.
[[nodiscard]] std::size_t snapshot_chars(const TranscriptSnapshot& snapshot);

// The fields of the "chat.transcript_context" metric.
struct ContextMetric {
  std::size_t excerpts = 0;  // items in recent and earlier
  std::size_t chars = 0;     // UTF-16 units of their texts
  bool truncated = false;
  std::uint64_t selection_ms = 0;
};

// What the command reads of the window and the listening session. Implemented by the listening
// session; every call is short and never waits for a listening operation.
class ChatContextSource {
 public:
  virtual ~ChatContextSource() = default;
  // Whether the main window is in meeting-overlay mode.
  [[nodiscard]] virtual bool is_overlay_mode() const = 0;
  // The running session's generation; none when no session runs or its lock is unusable.
  [[nodiscard]] virtual std::optional<std::uint64_t> running_session_generation() const = 0;
  // The listening state's current generation (raised at every session start).
  [[nodiscard]] virtual std::uint64_t current_generation() const = 0;
  // The store in the transcript slot: none when the slot's lock is unusable, a null pointer when
  // the slot is empty.
  [[nodiscard]] virtual std::optional<std::shared_ptr<TranscriptStore>> transcript_store() const = 0;
  // Records "chat.transcript_context" on the running session's recorder when that session still
  // has `generation`.
  virtual void record_context_metric(std::uint64_t generation, const ContextMetric& metric) = 0;
};

// The body of `get_chat_transcript_context`: the snapshot, none (no session, no store, no text, or
// the session or overlay mode ended during the build), or the user's sentence.
[[nodiscard]] boost::asio::awaitable<tl::expected<std::optional<TranscriptSnapshot>, std::string>>
get_chat_transcript_context(runtime::Runtime& rt, std::shared_ptr<ChatContextSource> source, std::string query);

}  // namespace olvarn::transcript
