// Speech-to-text tokens: before every provider connection a channel's session asks the Olvarn
// server for a short-lived provider token; the reply also names the provider, the model, the
// token's lifetime and optionally the lease of one provider session. Every way the request can
// fail becomes an `SttTokenError` with the user's sentence and a failure class.
//
//   auto source = std::make_shared<SttTokenSource>(link, session_id, token_issued);
//   auto token = co_await source->request_stt_token(Speaker::Them, TokenPurpose::Start);
//   if (!token && token.error().limit) pause_for_limit(*token.error().limit);
//
// Thread safety: one source per listening session, shared by both channels and their rotation
// prefetches; any number of requests may run at once. The token-issued flag is only ever set.
#pragma once

#include "asr/server_link.hpp"
#include "asr/types.hpp"

#include "runtime/asio.hpp"
#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace olvarn::asr {

enum class TokenPurpose : std::uint8_t { Start, Reconnect, Rotate };
// "start", "reconnect" or "rotate".
[[nodiscard]] std::string_view token_purpose_name(TokenPurpose purpose);

struct SttToken {
  std::string token;                   // never empty
  std::uint64_t expires_in_seconds = 60;
  SttProvider provider = SttProvider::AssemblyAi;
  std::string model;                   // never empty
  std::optional<std::uint64_t> lease_max_session_seconds;  // 1..18000 when present
};

struct SttTokenError {
  std::string message;  // the user's sentence
  SttFailureClass failure_class = SttFailureClass::Retryable;
  std::optional<TranscriptionLimit> limit;  // only with class fatal
  std::optional<std::uint64_t> retry_after_secs{};  // the server asked for this wait before the next try
};

// The reply body's biggest accepted size; a larger body counts as unreadable.
inline constexpr std::size_t kTokenReplyLimit = 1'048'576;

class SttTokenSource {
 public:
  SttTokenSource(std::shared_ptr<SttServerLink> link, std::string session_id,
                 std::shared_ptr<std::atomic<bool>> token_issued);

  // Fetches one token. Nothing is sent before the result is awaited; cancelling the await abandons
  // the exchange and reports nothing. Sets the token-issued flag on success only.
  asio::awaitable<tl::expected<SttToken, SttTokenError>> request_stt_token(Speaker channel, TokenPurpose purpose);

  [[nodiscard]] const std::string& session_id() const { return session_id_; }

 private:
  std::shared_ptr<SttServerLink> link_;
  std::string session_id_;
  std::shared_ptr<std::atomic<bool>> token_issued_;
};

// Reads a 2xx reply's body (absent when unreadable or not JSON) into a token, or its error.
[[nodiscard]] tl::expected<SttToken, SttTokenError> read_token_reply(const std::optional<nlohmann::json>& body);
// The error for a non-2xx reply; body is absent when unreadable or not JSON.
[[nodiscard]] SttTokenError map_token_error(std::uint16_t status, const std::optional<nlohmann::json>& body);

}  // namespace olvarn::asr
