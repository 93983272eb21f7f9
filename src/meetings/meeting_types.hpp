// The entries a meeting record keeps besides its cards: recorded turns, chat exchanges, the
// speaker-similarity matrix of the people heard, and the save trouble shown to the user.
//
// Thread safety: plain values, except MeetingSlot, whose members are safe from any thread.
#pragma once

#include "runtime/watch.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace olvarn::metrics {
class MetricsRecorder;
}

namespace olvarn::meetings {

struct MeetingRecord;

// A finalised transcript turn as the meeting keeps it.
struct MeetingTurn {
  std::string turn_id;
  std::string speaker;  // "them" or "you"
  std::string text;     // normalised, at most 4000 UTF-16 units
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;  // not below start_ms; both at most 2147483647
  std::optional<std::uint32_t> voice;   // 1..99, "them" turns only
  std::optional<std::uint32_t> person;  // 1..99, "them" turns only
  friend bool operator==(const MeetingTurn&, const MeetingTurn&) = default;
};

// The latest unsent change of one turn: its entry, or none when the turn was removed.
struct MeetingTurnChange {
  std::optional<MeetingTurn> turn;
  std::uint64_t change_seq = 0;
};

// A quoted transcript line of a chat question.
struct QuoteRecord {
  std::string text;
  std::optional<std::string> speaker;  // "them" or "you"
  friend bool operator==(const QuoteRecord&, const QuoteRecord&) = default;
};

// How the exchange ended: answered, stopped, or broken off by an error (its answer is what was shown).
enum class ExchangeStatus : std::uint8_t { Done, Stopped, Error };

// A finished chat exchange as the front end reports it.
struct ChatExchange {
  std::string id;
  std::string question;
  std::vector<QuoteRecord> quotes;
  std::uint8_t screenshot_count = 0;
  std::string answer;
  ExchangeStatus status = ExchangeStatus::Done;
  std::uint64_t asked_at_ms = 0;
};

// A chat exchange as the meeting keeps it.
struct MeetingMessage {
  std::string exchange_id;
  std::string conversation_id;
  std::string question;
  std::vector<QuoteRecord> quotes;
  std::uint32_t screenshot_count = 0;
  std::string answer;
  std::string status;
  std::uint64_t asked_at = 0;
  friend bool operator==(const MeetingMessage&, const MeetingMessage&) = default;
};

struct MeetingMessageChange {
  MeetingMessage message;
  std::uint64_t change_seq = 0;
};

// Similarity of the people heard: one row of scores per person, in the order of `persons`.
struct SpeakerSimilarity {
  std::vector<std::uint32_t> persons;
  std::vector<std::vector<float>> scores;
  friend bool operator==(const SpeakerSimilarity&, const SpeakerSimilarity&) = default;
};

struct SimilarityChange {
  SpeakerSimilarity similarity;
  std::uint64_t change_seq = 0;
};

// Why a meeting is not being saved as it should: "retrying", "full" or "gone".
enum class SaveTrouble : std::uint8_t { Retrying, Full, Gone };

// Where the metric events of a session's meetings go: the metrics of the listening session that
// feeds the slot, while one runs; none otherwise. Shared by the slot and every record made in it.
struct MeetingMetrics {
  std::mutex mutex;
  std::shared_ptr<metrics::MetricsRecorder> recorder;
};

// The overlay session's meetings handle: its metrics holder, whether a recorder feeds it, the
// requests to that recorder to reconcile the open record with the whole transcript (made by
// `set_meeting`, carried out by the recorder so that no turn it is handling is overtaken), and the
// record that was open when the overlay session ended, which the session's recorder and cards go
// on feeding while listening winds down.
struct MeetingSlot {
  std::shared_ptr<MeetingMetrics> metrics = std::make_shared<MeetingMetrics>();
  std::atomic<bool> recorder_attached{false};
  runtime::Watch<std::uint64_t> reconcile_requests{0};
  std::mutex mutex;
  std::shared_ptr<MeetingRecord> ended;  // behind `mutex`
};

}  // namespace olvarn::meetings
