// The API tunnel: the page's only way to the Olvarn server's JSON API, as a strict allow-list.
//
//   ApiTunnel tunnel{api_state->client, session, &app.runtime()};
//   auto reply = co_await api_request(tunnel, "PATCH", "/me", Json{{"firstName", "Ada"}});
//   if (!reply) return fail(*reply.error());      // one of the sentences below
//   answer(*reply);                              // {"status":200,"body":{...}}
//
// A call is forwarded only when its method and path match a route of the table exactly (no query,
// no trailing "/", no normalisation; identifiers must be canonical lower-case UUID version 4), and
// its body obeys the route's rule and size limit. The server's reply, whatever its status, is read
// up to the route's limit and answered as {"status":N,"body":V}. Failures are these sentences:
// "This request is not allowed.", "This request is too large.", "Sign in to continue.",
// "Olvarn's server sent an unexpected response. Please retry.",
// "Could not reach Olvarn's server. Check your connection and retry.". Every call logs one
// "api.request" line under "vyr_lib::server_api".
//
// Thread safety: any number of calls at once; they share only the HTTP client. The session's
// token source is called on the runtime's blocking pool, once per call.
#pragma once

#include "runtime/runtime.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "server_stream/server_client.hpp"

namespace olvarn::server_api {

// What a tunnel call is sent with.
struct ApiTunnel {
  http::Client client;                  // the server client (10 s to connect, 20 s per request)
  server_stream::ServerSession session;  // origin, saved token, device identifier
  runtime::Runtime* rt = nullptr;       // its blocking pool reads the token
};

enum class BodyRule : std::uint8_t {
  absent,        // no body at all
  object,        // any JSON object up to the route's body limit
  empty_object,  // exactly {}
  notes,         // {} or {"instructions": text}
  source,        // a citation source record
};

struct ApiRoute {
  std::string_view name;     // for logs
  std::string_view method;
  std::string_view pattern;  // the path below "/api"; "{}" stands for one identifier
  BodyRule body = BodyRule::absent;
  std::size_t body_limit = 0;  // bytes of compact JSON text (object routes only)
  std::size_t reply_limit = 1'048'576;
  bool device = false;  // whether the device identifier is sent
};

inline constexpr std::string_view kNotAllowed = "This request is not allowed.";
inline constexpr std::string_view kTooLarge = "This request is too large.";
inline constexpr std::string_view kSignIn = "Sign in to continue.";
inline constexpr std::string_view kUnexpected = "Olvarn's server sent an unexpected response. Please retry.";
inline constexpr std::string_view kUnreachable = "Could not reach Olvarn's server. Check your connection and retry.";

// The routes, fixed at build time.
[[nodiscard]] std::span<const ApiRoute> api_routes();
// The route that `method` and `path` match, or null.
[[nodiscard]] const ApiRoute* find_api_route(std::string_view method, std::string_view path);

enum class BodyVerdict : std::uint8_t { ok, refused, too_large };
// Applies the route's body rule; `body` is none when the call has none (JSON null counts as none).
[[nodiscard]] BodyVerdict check_api_body(const ApiRoute& route, const std::optional<nlohmann::json>& body);

// The call: the reply as {"status":N,"body":V} text, or one of the sentences above.
boost::asio::awaitable<tl::expected<std::string, std::string>> api_request(ApiTunnel tunnel, std::string method,
                                                                          std::string path,
                                                                          std::optional<nlohmann::json> body);

// Reads the saved session for one call on the tunnel's blocking pool (inline without one). The
// tunnel must outlive the awaitable.
boost::asio::awaitable<tl::expected<server_stream::ServerAuth, std::string>> read_session(const ApiTunnel& tunnel,
                                                                                        bool want_device);

}  // namespace olvarn::server_api
