// Both providers' message readers, one connection's messages in a row: an unreadable message gives
// no events and leaves the reader as it was; the end of the last final word never moves back;
// segments are trimmed, their words non-empty with the segment's bounds; an error's text is a
// sentence.
#include "asr/recognition.hpp"
#include "asr/strict_json.hpp"
#include "platform/encoding.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "fuzz/fuzz_support.hpp"

namespace {

using namespace olvarn::asr;

// What the reader state shows from outside, to see that an unreadable message changes nothing.
struct Outside {
  std::optional<std::uint32_t> turn;
  std::uint64_t final_end = 0;
  std::size_t pending = 0;
  std::size_t interim = 0;
  bool began = false;
  bool operator==(const Outside&) const = default;
};

Outside outside(const ProviderReaderState& state) {
  Outside o{open_turn(state), final_end_ms(state), 0, 0, false};
  if (const auto* s = std::get_if<SonioxReader>(&state)) {
    o.pending = s->pending.size();
    o.interim = s->interim.size();
    o.began = s->began;
  } else if (const auto* a = std::get_if<AssemblyAiReader>(&state)) {
    o.began = a->began;
  }
  return o;
}

void check_update(const RecognitionUpdate& update) {
  FUZZ_CHECK(olvarn::platform::trim_unicode(update.text).size() == update.text.size());
  for (const RecognizedWord& word : update.words) FUZZ_CHECK(!word.text.empty());
  if (!update.words.empty()) {
    FUZZ_CHECK(update.start_ms == update.words.front().start_ms);
    FUZZ_CHECK(update.end_ms == update.words.back().end_ms);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const SttProvider provider = (data[0] & 1U) != 0 ? SttProvider::Soniox : SttProvider::AssemblyAi;
  ProviderReaderState state;
  reset_reader_state(state, provider, "stt-rt-v5");
  FUZZ_CHECK(reader_active(state) && reader_provider(state) == provider);

  std::optional<std::uint32_t> last_final_turn;
  for (std::string_view message : olvarn::fuzz::split_messages(data + 1, size - 1)) {
    const Outside before = outside(state);
    const bool readable = parse_strict_json(message).has_value();
    const auto events = read_provider_message(state, message);
    const Outside after = outside(state);
    if (!readable) {
      FUZZ_CHECK(events.empty());
      FUZZ_CHECK(after == before);
    }
    FUZZ_CHECK(after.final_end >= before.final_end);
    for (const RecognitionEvent& event : events) {
      if (const auto* final = std::get_if<Final>(&event)) {
        check_update(final->update);
        // Soniox numbers its segments in order; AssemblyAI's turn order is the provider's word.
        if (provider == SttProvider::Soniox) {
          FUZZ_CHECK(!last_final_turn || final->update.turn == *last_final_turn + 1);
          last_final_turn = final->update.turn;
        }
      } else if (const auto* interim = std::get_if<Interim>(&event)) {
        check_update(interim->update);
      } else if (const auto* error = std::get_if<ProviderError>(&event)) {
        FUZZ_CHECK(!error->error_type.empty());
        FUZZ_CHECK(olvarn::fuzz::is_sentence(provider_error_text(error->error_type, error->code)));
      }
    }
  }
  // A reconnect to the same provider starts a fresh reader (AssemblyAI keeps only its close count).
  reset_reader_state(state, provider, "stt-rt-v5");
  FUZZ_CHECK(final_end_ms(state) == 0 && !open_turn(state));
  return 0;
}
