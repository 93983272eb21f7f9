// Requests to the Olvarn server: the common headers, authenticated JSON requests and bounded JSON
// replies.
//
//   ServerSession session{origin, load_token, device_id};        // origin without a trailing "/"
//   auto auth = require_server_session(session, /*want_device=*/true);
//   if (!auth) return fail(auth.error());                        // "Sign in to use Olvarn's AI." or the store's
//   auto reply = co_await request_server_json(api.client, *auth, "GET", "/api/me", std::nullopt, 1'048'576);
//   if (!reply) return fail(reply.error().kind);                 // readFailed / badBody
//   if (reply->status >= 400) return fail(reply->body.value("message", ""));
//
//   auto request = build_server_request(client, *auth, "POST", "/api/agents/answer");
//   request.header("Accept", "text/event-stream").set_json_body(body);
//   auto streamed = co_await request.send();                     // then ServerEventStream (event_stream.hpp)
//
// Every URL is the origin text followed directly by the path. The headers, in this order: Origin
// (the origin), X-Vyr-Client (the program's version), Authorization ("Bearer " and the token, only
// with a token), X-Vyr-Device (only with a device identifier); then whatever the caller adds. A header
// value holding a control character (tab excepted) or DEL is refused by the HTTP client, so such a
// token fails the request before anything is sent.
//
// The saved session token is never kept here: `require_server_session` reads it through the
// session's `load_token` every time it is called (once per request). These operations write no log
// lines and apply no time limit beyond the client's own; a caller that wants a shorter one races the
// awaitable against a timer (runtime/timeout.hpp) and so abandons the exchange.
//
// Thread safety: everything here may run on any thread and any number of requests at once; a
// ServerSession's functions are called on the requesting thread and must be safe to call so.
// ServerRequest is a value used by one coroutine.
#pragma once

#include "runtime/asio.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace olvarn::server_stream {

namespace asio = boost::asio;

// Reads the saved session token: the token, none when no token is saved, or the credential store's
// sentence. Called anew for every request; may block briefly (a credential-store read).
using TokenSource = std::function<tl::expected<std::optional<std::string>, std::string>()>;
// The device identifier, or none when the process has none. Its owner computes it once per process.
using DeviceSource = std::function<std::optional<std::string>()>;

// What an authenticated request is built from.
struct ServerSession {
  std::string origin;  // scheme, host and optional port; no trailing "/"
  TokenSource load_token;
  DeviceSource device;  // may be empty: no device identifier
};

// What one request needs; built for it and dropped after it.
struct ServerAuth {
  std::string origin;
  std::optional<std::string> token;   // none: no Authorization header
  std::optional<std::string> device;  // none: no X-Vyr-Device header
};

inline constexpr std::string_view kSignInRequired = "Sign in to use Olvarn's AI.";
// The byte limit of server replies when a caller has no reason to choose another.
inline constexpr std::size_t kDefaultReplyLimit = 1'048'576;

// The origin with the saved token (read now) and, when asked and available, the device identifier.
// Fails with the token source's sentence unchanged, or kSignInRequired when no token is saved. Blocks
// as long as the token source does.
[[nodiscard]] tl::expected<ServerAuth, std::string> require_server_session(const ServerSession& session,
                                                                           bool want_device);

// A successful JSON reply: any status, with the body parsed (null when the body was empty).
struct ServerReply {
  std::uint16_t status = 0;
  nlohmann::json body;
};

struct ServerReplyError {
  enum class Kind : std::uint8_t {
    readFailed,  // not sent, or the body could not be read to its end (connection, TLS, time limit)
    badBody,     // the reply arrived, but its body is over the limit, not JSON or nested too deep
  };
  Kind kind = Kind::readFailed;
  std::uint16_t status = 0;  // the reply's status (badBody only)
  std::string cause;         // what went wrong, for logs

  [[nodiscard]] static ServerReplyError read_failed(std::string cause);
  [[nodiscard]] static ServerReplyError bad_body(std::uint16_t status, std::string cause);
};

// A request to the server with the common headers set; the caller may add headers and a body, then
// sends it. Sending an invalid one (URL that does not parse, refused header value) fails with
// ErrorKind::InvalidRequest and nothing is sent.
class ServerRequest {
 public:
  ServerRequest(http::Client client, http::Request request)
      : client_(std::move(client)), request_(std::move(request)) {}

  // Appends a header after those already set.
  ServerRequest& header(std::string name, std::string value);
  // The body as compact JSON, with Content-Type "application/json" unless one is already set.
  ServerRequest& set_json_body(const nlohmann::json& body);
  // Raw body bytes (moved in; no copy).
  ServerRequest& set_body(http::Bytes body);
  // A limit for the whole exchange that replaces the client's overall one.
  ServerRequest& total_limit(std::chrono::milliseconds limit);

  [[nodiscard]] const http::Request& request() const { return request_; }
  [[nodiscard]] http::Request& request() { return request_; }

  // Sends it (see http::Client::send); the builder is used up.
  asio::awaitable<tl::expected<http::ReplyStream, http::Error>> send() &&;

 private:
  http::Client client_;
  http::Request request_;
};

// A request on `client` to auth.origin + path with the common headers. Never fails itself.
[[nodiscard]] ServerRequest build_server_request(const http::Client& client, const ServerAuth& auth, std::string method,
                                                 std::string_view path);

// Builds the request, adds Accept "application/json" and the JSON body when given, sends it and
// reads the reply with read_server_reply and `limit`.
asio::awaitable<tl::expected<ServerReply, ServerReplyError>> request_server_json(http::Client client, ServerAuth auth,
                                                                                 std::string method, std::string path,
                                                                                 std::optional<nlohmann::json> body,
                                                                                 std::size_t limit);

// Reads the rest of the reply (at most `limit` bytes; exactly `limit` is accepted) and parses it as
// one JSON value with optional surrounding whitespace. An over-limit body is refused before the piece
// that would pass the limit is copied, and the rest is not read; a body nested deeper than
// platform::kJsonDepthLimit is badBody, as one that is not JSON.
asio::awaitable<tl::expected<ServerReply, ServerReplyError>> read_server_reply(http::ReplyStream reply,
                                                                               std::size_t limit);

}  // namespace olvarn::server_stream
