// The records that carry the live transcript through a listening session: the speaker turn, the
// statistics of a closed turn, and the events of the session bus, which the transcript engine alone
// sends and every consumer (window forwarder, metrics, cards, meetings, voices) reads.
//
//   auto bus = make_session_bus();                          // 1024 events, lag counts for laggards
//   auto rx = bus->subscribe();                             // before the engine starts
//   ...
//   auto event = co_await rx.recv();
//   if (event) {
//     if (auto* update = std::get_if<TurnUpdated>(&*event)) show(update->turn);
//     if (std::holds_alternative<End>(*event)) co_return;
//   }
//
// A turn's identifier is "<speaker>-<connection>-<turn>" (them-2-17); every partial and the final
// version of one turn share it. A final turn with empty text withdraws the turn of that identifier:
// consumers remove it from their view. Times are whole milliseconds since the session's start.
//
// Thread safety: plain values; the bus is safe from any thread (runtime/broadcast.hpp).
#pragma once

#include "asr/types.hpp"
#include "runtime/broadcast.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace olvarn::voices {
// Made and read by voice identification; the transcript only passes it on.
struct PeopleSnapshot;
}  // namespace olvarn::voices

namespace olvarn::transcript {

using asr::Instant;
using asr::Speaker;

// One speaker turn, partial or final. The field names are also its JSON keys.
struct TranscriptTurn {
  std::string turnId;
  Speaker speaker = Speaker::Them;
  std::string text;  // trimmed; empty in a final turn means the turn is withdrawn
  bool isFinal = false;
  std::uint64_t startMs = 0;  // since the session's start
  std::uint64_t endMs = 0;    // since the session's start, never before startMs
  std::optional<float> confidence;    // mean word confidence, two decimals; none without words
  std::optional<std::uint32_t> voice;   // the provider's speaker label
  std::optional<std::uint32_t> person;  // assigned by voice identification
  friend bool operator==(const TranscriptTurn&, const TranscriptTurn&) = default;
};

// Why a turn was closed; the words are written into the metrics.
enum class CloseReason : std::uint8_t { Provider = 0, Superseded = 1, Disconnect = 2, Rotate = 3, Stop = 4, Idle = 5 };
// "provider", "superseded", "disconnect", "rotate", "stop" or "idle".
[[nodiscard]] std::string_view close_reason_word(CloseReason reason);

// The statistics of a closed turn's recognition (the metrics task writes them under these names).
struct TurnStats {
  std::uint32_t turn_order = 0;
  CloseReason closed_by = CloseReason::Provider;
  std::uint64_t words = 0;        // left after echo filtering
  std::uint64_t duration_ms = 0;  // provider milliseconds of the closed segment
  std::uint32_t partials = 0;     // partial updates before the close
  std::optional<std::uint64_t> lag_ms;
  std::optional<std::uint64_t> capture_to_first_partial_ms;
  std::optional<std::uint64_t> capture_to_final_ms;
  std::optional<std::uint64_t> send_delay_ms;
  std::optional<std::uint64_t> provider_ms;
  std::optional<float> eot_confidence;
  std::optional<float> word_confidence_avg;
  std::optional<float> word_confidence_min;
  friend bool operator==(const TurnStats&, const TurnStats&) = default;
};

// Session bus events, in declared order.
struct TurnUpdated {  // a turn was added, changed or withdrawn in the store
  TranscriptTurn turn;
  friend bool operator==(const TurnUpdated&, const TurnUpdated&) = default;
};
struct TurnClosed {  // a turn's final form and its recognition statistics
  TurnStats stats;
  TranscriptTurn turn;
  friend bool operator==(const TurnClosed&, const TurnClosed&) = default;
};
struct Speech {  // speech heard on a channel (true), or a turn of it closed (false)
  Speaker speaker = Speaker::Them;
  bool started = false;
  friend bool operator==(const Speech&, const Speech&) = default;
};
struct Latency {  // capture of a partial's newest audio to its arrival, at most 1/s per channel
  std::uint64_t ms = 0;
  Speaker speaker = Speaker::Them;
  friend bool operator==(const Latency&, const Latency&) = default;
};
struct EchoSuppressed {  // microphone words dropped as echo of the system audio
  std::string turnId;
  std::uint64_t words = 0;  // words dropped
  bool removed = false;     // nothing of the turn's text is left
  friend bool operator==(const EchoSuppressed&, const EchoSuppressed&) = default;
};
struct People {  // voice identification's latest snapshot, passed through unchanged
  std::shared_ptr<const voices::PeopleSnapshot> snapshot;
  friend bool operator==(const People&, const People&) = default;
};
struct End {  // the engine's input has closed; the last event of the session
  friend bool operator==(const End&, const End&) = default;
};

using SessionEvent = std::variant<TurnUpdated, TurnClosed, Speech, Latency, EchoSuppressed, People, End>;

inline constexpr std::size_t kSessionBusCapacity = 1024;
using SessionBus = runtime::BroadcastBus<SessionEvent>;
using SessionReceiver = runtime::BroadcastReceiver<SessionEvent>;

// A new session bus of 1024 events.
[[nodiscard]] std::shared_ptr<SessionBus> make_session_bus();

// "them-2-17" for (them, 2, 17).
[[nodiscard]] std::string make_turn_id(Speaker speaker, std::uint32_t connection, std::uint32_t turn);

// Whole milliseconds from `earlier` to `later`, truncated; 0 when `later` is not after `earlier`.
[[nodiscard]] std::uint64_t elapsed_ms(Instant later, Instant earlier);

// The double that prints as the float's shortest decimal (0.86F gives 0.86, not 0.8600000143),
// for JSON output of 32-bit values.
[[nodiscard]] double float_as_decimal(float value);

// The turn as JSON, keys in declared order; confidence, voice and person only when present, a
// confidence that is not finite as null.
[[nodiscard]] nlohmann::ordered_json turn_json(const TranscriptTurn& turn);

}  // namespace olvarn::transcript
