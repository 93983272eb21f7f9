// Provider connection set-up: obtains a token (reusing a held one while enough of its lifetime is
// left), builds the chosen provider's request (AssemblyAI v3: everything in the URL query; Soniox:
// a plain URL and a JSON configuration as the first text message), opens the WebSocket within its
// time limit and hands back the open connection with its token data and timings, or a failure in
// one of three categories. Nothing here retries, logs or records metrics.
//
//   auto opened = co_await connect_stt(Speaker::Them, TokenPurpose::Start, std::nullopt, tokens, config,
//                                      clock, websocket_options);
//   if (!opened && opened.error().category == ConnectFailure::Category::Connection) ...
//
// Thread safety: runs inside one session task; shares only the token source.
#pragma once

#include "asr/session.hpp"
#include "asr/token.hpp"
#include "asr/types.hpp"
#include "platform/websocket/websocket.hpp"
#include "runtime/clock.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace olvarn::asr {

// A token fetched in advance, with when it arrived and how long the fetch took.
struct HeldToken {
  SttToken token;
  Instant fetched_at;
  std::uint64_t fetch_ms = 0;
};

struct OpenedConnection {
  OpenedConnection(websocket::Sender s, websocket::Receiver r) : sender(std::move(s)), receiver(std::move(r)) {}
  websocket::Sender sender;
  websocket::Receiver receiver;
  SttProvider provider = SttProvider::AssemblyAi;
  std::string model;
  std::optional<std::uint64_t> lease_seconds;
  std::optional<Instant> lease_ends_at;  // token fetch instant + lease
  std::uint64_t expires_in_seconds = 0;
  std::uint64_t token_fetch_ms = 0;
  std::uint64_t connect_ms = 0;  // from the WebSocket connect to the end of set-up
  bool token_reused = false;
  bool preopened = false;
  TokenPurpose purpose = TokenPurpose::Start;
};

struct ConnectFailure {
  enum class Category : std::uint8_t { Token, InvalidRequest, Connection };
  Category category = Category::Connection;
  std::optional<SttTokenError> token_error;  // Token
  std::string text;                          // InvalidRequest: the failure's text
  std::optional<std::string> client_error;   // Connection: the WebSocket client's reason, if any
  std::optional<std::uint16_t> http_status;  // Connection: the refused upgrade's status
  SttProvider provider = SttProvider::AssemblyAi;  // InvalidRequest and Connection
  std::string model;
};

inline constexpr std::string_view kTokenFetchTimedOut = "The Olvarn server did not answer in time. Olvarn keeps retrying.";

// Trimmed, non-empty key terms in order, at most 100.
[[nodiscard]] std::vector<std::string> collect_key_terms(const std::vector<std::string>& terms);
// The AssemblyAI URL: the endpoint with the streaming parameters appended to its query.
[[nodiscard]] tl::expected<std::string, std::string> assemblyai_url(const std::string& endpoint, const SttToken& token,
                                                                    const std::vector<std::string>& key_terms);
// The Soniox configuration message: compact JSON with its keys in ascending order.
[[nodiscard]] tl::expected<std::string, std::string> soniox_first_message(const SttToken& token, bool diarization,
                                                                          const std::vector<std::string>& key_terms);
// application/x-www-form-urlencoded text of one name or value.
[[nodiscard]] std::string form_encode(std::string_view text);

// Opens one provider connection. Cancelling the await drops whatever is in flight.
asio::awaitable<tl::expected<OpenedConnection, ConnectFailure>> connect_stt(
    Speaker channel, TokenPurpose purpose, std::optional<HeldToken> held, std::shared_ptr<SttTokenSource> tokens,
    SttSessionConfig config, runtime::Clock& clock, websocket::OpenOptions websocket_options);

// Fetches the next token for a rotation, bounded by the token fetch limit.
asio::awaitable<tl::expected<SttToken, SttTokenError>> prefetch_rotation_token(Speaker channel,
                                                                               std::shared_ptr<SttTokenSource> tokens,
                                                                               runtime::Clock::duration limit,
                                                                               runtime::Clock& clock);

}  // namespace olvarn::asr
