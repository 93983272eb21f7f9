// The speech-to-text token reply: a 2xx body gives a token with its own rules (a token and a model,
// a lease of 1..18000 s when given) or a sentence; every other status gives a sentence, with a
// limit only when the failure is fatal.
#include "asr/token.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "platform/json_read.hpp"

namespace {

using namespace olvarn::asr;

void check_error(const SttTokenError& error) {
  FUZZ_CHECK(olvarn::fuzz::is_sentence(error.message));
  FUZZ_CHECK(!error.limit || error.failure_class == SttFailureClass::Fatal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto status = static_cast<std::uint16_t>(100U + ((data[0] << 8U) | data[1]) % 500U);
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  if (text.size() > kTokenReplyLimit) return 0;  // the exchange refuses such a body before reading it
  // As the token source reads a finished body: any JSON value, or none when it is not JSON.
  std::optional<nlohmann::json> body = olvarn::platform::parse_json(text);
  if (body->is_discarded()) body.reset();

  for (const auto& given : {body, std::optional<nlohmann::json>()}) {
    auto token = read_token_reply(given);
    if (token) {
      FUZZ_CHECK(given.has_value());
      FUZZ_CHECK(!token->token.empty() && !token->model.empty());
      FUZZ_CHECK(!token->lease_max_session_seconds ||
                 (*token->lease_max_session_seconds >= 1 && *token->lease_max_session_seconds <= 18000));
    } else {
      check_error(token.error());
    }
    check_error(map_token_error(status, given));
  }
  return 0;
}
