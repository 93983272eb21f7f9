/*
 * Routes each call to the reader held in the state variant, so session code need not know which
 * provider it talks to. `reset_reader_state` chooses the variant's alternative before a
 * connection, the message readers then change it in place, and the queries derive their answers
 * from it. An empty state yields no events, no open turn and an end of 0. The rest turns provider
 * errors and numbers into text and picks control messages by provider.
 */
#include "asr/recognition.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace olvarn::asr {

namespace detail {
std::vector<RecognitionEvent> read_soniox_message(SonioxReader& reader, std::string_view text);
std::vector<RecognitionEvent> read_assemblyai_message(AssemblyAiReader& reader, std::string_view text);
}  // namespace detail

std::vector<RecognitionEvent> read_provider_message(ProviderReaderState& state, std::string_view text) {
  if (auto* soniox = std::get_if<SonioxReader>(&state)) return detail::read_soniox_message(*soniox, text);
  if (auto* assemblyai = std::get_if<AssemblyAiReader>(&state)) return detail::read_assemblyai_message(*assemblyai, text);
  return {};
}

std::optional<std::uint32_t> open_turn(const ProviderReaderState& state) {
  if (const auto* soniox = std::get_if<SonioxReader>(&state)) {
    // Soniox has no stored open turn, so it is derived from unflushed tokens: with `next_turn` 3
    // and one interim token the result is 3, with both lists empty it is nothing.
    if (!soniox->pending.empty() || !soniox->interim.empty()) return soniox->next_turn;
    return std::nullopt;
  }
  if (const auto* assemblyai = std::get_if<AssemblyAiReader>(&state)) return assemblyai->open_turn;
  return std::nullopt;
}

std::uint64_t final_end_ms(const ProviderReaderState& state) {
  if (const auto* soniox = std::get_if<SonioxReader>(&state)) return soniox->final_end_ms;
  if (const auto* assemblyai = std::get_if<AssemblyAiReader>(&state)) return assemblyai->final_end_ms;
  return 0;
}

// Sets `final_end_ms` back to 0, so a caller that requeues audio by it must read it before this
// call.
void reset_reader_state(ProviderReaderState& state, SttProvider provider, std::string_view model) {
  if (provider == SttProvider::AssemblyAi) {
    // Fields are cleared one by one so that `unauthorized_closes` survives the reconnect; a new
    // per-connection field must be cleared here too.
    if (auto* assemblyai = std::get_if<AssemblyAiReader>(&state)) {
      assemblyai->began = false;
      assemblyai->open_turn.reset();
      assemblyai->final_end_ms = 0;
      return;
    }
    state = AssemblyAiReader{};
    return;
  }
  SonioxReader fresh;
  fresh.model = std::string(model);
  state = std::move(fresh);
}

bool reader_active(const ProviderReaderState& state) { return !std::holds_alternative<std::monostate>(state); }

SttProvider reader_provider(const ProviderReaderState& state) {
  // An empty state also gives AssemblyAi; ask `reader_active` first where the difference matters.
  return std::holds_alternative<SonioxReader>(state) ? SttProvider::Soniox : SttProvider::AssemblyAi;
}

std::string provider_error_text(std::string_view error_word, std::optional<std::int64_t> code) {
  static constexpr std::string_view kCredentials =
      "Speech-to-text rejected Olvarn's credentials. Check the server's speech-to-text key and restart it.";
  static constexpr std::string_view kAccount =
      "The speech-to-text account can't start a session. Check its balance and limits, then turn this channel off "
      "and on again.";
  static constexpr std::string_view kSettings =
      "Speech-to-text refused Olvarn's session settings. Check STT_MODEL on the server, then turn this channel off "
      "and on again.";
  // Words are tested before codes, so "organization_balance_exhausted" with code 401 gives the
  // account text, not the credentials one. An absent code equals none of the numbers and ends at
  // the settings text.
  if (error_word == "unauthorized" || error_word == "unauthenticated") return std::string(kCredentials);
  if (error_word == "organization_balance_exhausted" || error_word == "project_monthly_budget_exhausted" ||
      error_word == "organization_monthly_budget_exhausted") {
    return std::string(kAccount);
  }
  if (code == 401 || code == 403 || code == 1008) return std::string(kCredentials);
  if (code == 402) return std::string(kAccount);
  return std::string(kSettings);
}

std::string control_message(SttProvider provider, ControlKind kind) {
  return provider == SttProvider::Soniox ? soniox_control_message(kind) : assemblyai_control_message(kind);
}

std::string plain_decimal(double value) {
  if (!std::isfinite(value)) return "0";
  // Fixed notation of the largest double takes 309 digits and a sign, and the tiniest values need
  // over 300 decimals, so 400 characters are enough.
  std::array<char, 400> text{};
  const auto [end, error] = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (error != std::errc()) return "0";
  std::string out(text.data(), end);
  // `to_chars` keeps the sign of negative zero.
  if (out == "-0") out = "0";
  return out;
}

}  // namespace olvarn::asr
