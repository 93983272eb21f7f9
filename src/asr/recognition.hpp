// Provider messages and recognition events: reads every text message a streaming provider sends
// (Soniox real-time or AssemblyAI streaming v3) into an ordered list of recognition events, keeps
// the per-connection reader state (Soniox word tokens grouped into segments, AssemblyAI's open
// turn, the end of the last final word), classifies provider errors and gives the user texts for
// refused sessions. Also the providers' fixed control messages.
//
//   ProviderReaderState reader;
//   reset_reader_state(reader, SttProvider::Soniox, "stt-rt-v5");   // after every connect
//   for (RecognitionEvent& event : read_provider_message(reader, text)) {
//     if (auto* final = std::get_if<Final>(&event)) hand_on(final->update);
//   }
//   requeue_after = final_end_ms(reader);
//
// Thread safety: plain values and pure functions; a reader state belongs to one session task.
#pragma once

#include "asr/types.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace olvarn::asr {

struct RecognizedWord {
  std::string text;
  std::uint64_t start_ms = 0;  // provider audio milliseconds
  std::uint64_t end_ms = 0;
  float confidence = 0.0F;
  bool is_final = false;
  friend bool operator==(const RecognizedWord&, const RecognizedWord&) = default;
};

// The payload of an interim update or a final segment.
struct RecognitionUpdate {
  std::string text;
  std::vector<RecognizedWord> words;  // in time order
  std::optional<float> confidence;    // AssemblyAI's end-of-turn confidence
  std::optional<std::uint32_t> speaker;  // Soniox's diarization speaker
  std::uint64_t start_ms = 0;  // first word's start, 0 without words
  std::uint64_t end_ms = 0;    // last word's end, 0 without words
  std::uint32_t turn = 0;      // AssemblyAI's turn order, or the Soniox segment number
  bool formatted = true;
  friend bool operator==(const RecognitionUpdate&, const RecognitionUpdate&) = default;
};

struct Began {
  std::string model;
};
struct SpeechStarted {};
struct Interim {
  RecognitionUpdate update;
};
struct Final {
  RecognitionUpdate update;
};
struct FinalizeDone {};
struct Processed {
  std::uint64_t audio_ms = 0;
};
struct Finished {
  std::optional<double> audio_seconds;
  std::optional<double> session_seconds;
};
struct ProviderError {
  std::optional<std::int64_t> code;
  std::string error_type;  // a word of the classification table, or "other"
  bool immediate = false;  // the provider ended the session because its time or key ran out
  SttFailureClass failure_class = SttFailureClass::Retryable;
};

// The variant index is the event's kind number (Began 0 ... ProviderError 7), shared with SttEvent.
using RecognitionEvent =
    std::variant<Began, SpeechStarted, Interim, Final, FinalizeDone, Processed, Finished, ProviderError>;

struct SonioxToken {
  std::string text;  // with its leading space when it starts a word; "<end>" and "<fin>" are markers
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::optional<std::uint32_t> speaker;
  float confidence = 0.0F;
  bool is_final = false;
};

struct SonioxReader {
  std::string model;                  // requested for the connection
  std::vector<SonioxToken> pending;   // final tokens not yet flushed as a segment
  std::vector<SonioxToken> interim;   // non-final tokens after the last marker
  std::uint64_t final_end_ms = 0;
  std::uint32_t next_turn = 0;
  bool began = false;
};

struct AssemblyAiReader {
  std::optional<std::uint32_t> open_turn;
  std::uint64_t final_end_ms = 0;
  bool began = false;
  std::uint32_t unauthorized_closes = 0;  // policy-violation closes before Begin
};

// No connection yet, or the reader of the last connection's provider.
using ProviderReaderState = std::variant<std::monostate, SonioxReader, AssemblyAiReader>;

// Parses one text message for the state's provider and updates the state. An unreadable message
// (bad JSON, wrong types, a missing required key, a repeated key, trailing text) gives no events
// and leaves the state unchanged. Must not be called while the state is empty.
[[nodiscard]] std::vector<RecognitionEvent> read_provider_message(ProviderReaderState& state, std::string_view text);

// The turn still open: AssemblyAI's open turn, Soniox's next turn while tokens are pending or
// interim; nothing otherwise.
[[nodiscard]] std::optional<std::uint32_t> open_turn(const ProviderReaderState& state);
// The end of the provider's last final word on the connection, in provider audio ms (0 without
// a reader).
[[nodiscard]] std::uint64_t final_end_ms(const ProviderReaderState& state);
// Prepares the state for a new connection: AssemblyAI after AssemblyAI keeps its count of
// unauthorized closes; every other change builds a fresh state.
void reset_reader_state(ProviderReaderState& state, SttProvider provider, std::string_view model);
// Whether a provider reader is active (any connection has been attempted).
[[nodiscard]] bool reader_active(const ProviderReaderState& state);
// The provider of the active reader (AssemblyAI when none is active).
[[nodiscard]] SttProvider reader_provider(const ProviderReaderState& state);

// The user text for a refused or failed provider session, from the error word and code.
[[nodiscard]] std::string provider_error_text(std::string_view error_word, std::optional<std::int64_t> code);

// Soniox's "speaker": a whole number or a decimal text within 0..4294967295; anything else none.
[[nodiscard]] std::optional<std::uint32_t> parse_speaker(const nlohmann::json& value);

// A segment built from Soniox tokens: words joined from their pieces, text trimmed.
[[nodiscard]] RecognitionUpdate build_recognition_update(std::span<const SonioxToken> tokens, std::uint32_t turn);

// The class and flags of a Soniox error reply.
[[nodiscard]] ProviderError classify_soniox_error(std::optional<std::int64_t> code,
                                                  std::optional<std::string_view> error_type);

// Control messages, each one text WebSocket message.
enum class ControlKind : std::uint8_t { Terminate, ForceEndpoint, KeepAlive };
// AssemblyAI's control message: {"type":"Terminate"} and so on, without spaces.
[[nodiscard]] std::string assemblyai_control_message(ControlKind kind);
// Soniox's control texts: keep-alive and finalize JSON, end of stream an empty text.
[[nodiscard]] std::string soniox_control_message(ControlKind kind);
// The control message of the given provider.
[[nodiscard]] std::string control_message(SttProvider provider, ControlKind kind);

// A number as the shortest decimal that reads back to the same value, never with an exponent
// ("12.5", "0").
[[nodiscard]] std::string plain_decimal(double value);

}  // namespace olvarn::asr
