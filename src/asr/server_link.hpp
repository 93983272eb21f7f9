// What the speech-to-text client needs of the Olvarn server connection: the origin, the saved
// session token, the device identifier and one HTTP exchange on the sign-in client. The sign-in
// state implements it; the token fetch and the settle notice build their requests on top.
//
//   ServerExchange request{"POST", link.origin() + "/api/stt/token", headers, body, 1'048'576};
//   auto reply = co_await link.exchange(std::move(request));   // in a task
//   if (!reply) ...                                            // no reply head: unreachable
//   if (reply->body_state == ReplyBody::Complete) parse(reply->body);
//
// Thread safety: implementations are shared by both channels' sessions and their prefetches:
// every member may be called from any task at any time; several exchanges may run at once.
#pragma once

#include "runtime/asio.hpp"
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace olvarn::asr {

namespace asio = boost::asio;

struct ServerExchange {
  std::string method;
  std::string url;  // the origin text followed directly by the path
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
  std::size_t reply_limit = 1'048'576;  // the most reply-body bytes read
};

enum class ReplyBody : std::uint8_t {
  Complete,    // the whole body was read within the limit
  OverLimit,   // the body was larger than the limit; the rest was not read
  ReadFailed,  // reading the body failed after the head arrived
};

struct ServerExchangeReply {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> retry_after_secs{};  // the reply's Retry-After, in whole seconds
  std::string body;  // complete only when body_state is Complete
  ReplyBody body_state = ReplyBody::Complete;
};

class SttServerLink {
 public:
  virtual ~SttServerLink() = default;

  // The server origin text (scheme, host, optional port; no trailing "/").
  [[nodiscard]] virtual std::string origin() const = 0;
  // The saved session token, read afresh on every call; nothing when none is saved; a sentence
  // when the credential store fails. May wait for the store.
  virtual asio::awaitable<tl::expected<std::optional<std::string>, std::string>> load_session_token() = 0;
  // The device identifier, when the process has one. Never blocks.
  [[nodiscard]] virtual std::optional<std::string> device_id() const = 0;
  // Sends the request on the sign-in client (20 s overall, no redirects) and reads the reply head
  // and body. Fails (with the cause, for logs only) when the request was refused, not sent or no
  // reply head arrived. Cancelling the awaiting operation abandons the exchange.
  virtual asio::awaitable<tl::expected<ServerExchangeReply, std::string>> exchange(ServerExchange request) = 0;
};

}  // namespace olvarn::asr
