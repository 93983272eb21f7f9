// The API tunnel's page requests: a call matches a route only by its exact method and path (an
// identifier is a canonical UUID v4), a path written from a route's pattern matches that route,
// and a body passes only by its route's rule and limit; `read_session` gives the saved token
// unchanged, or the token source's sentence, or asks to sign in.
#include "server_api/api_tunnel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "platform/json_read.hpp"
#include "server_api/api_reply.hpp"

namespace {

using namespace olvarn;
using Json = nlohmann::json;
using server_api::BodyVerdict;

constexpr std::string_view kOrigin = "https://api.olvarn.test";
constexpr std::string_view kUuid = "0b7c7b5e-3f4a-4c1d-9e2f-6a5b4c3d2e1f";

std::string compact(const Json& body) { return body.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The path of a route's pattern with every identifier written as `id`.
std::string path_of(std::string_view pattern, std::string_view id) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 2, "{}") == 0) {
      out += id;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

void check_route(std::string_view method, std::string_view path) {
  const auto* route = server_api::find_api_route(method, path);
  if (!route) return;
  FUZZ_CHECK(route->method == method);
  FUZZ_CHECK(path.size() >= 1 && path.front() == '/' && path.back() != '/');
  FUZZ_CHECK(path.find_first_of("?#%") == std::string_view::npos);
  // Every identifier of the path is a UUID v4 where the pattern has one.
  std::size_t at = 0;
  for (std::size_t i = 0; i < route->pattern.size(); ++i) {
    if (route->pattern.compare(i, 2, "{}") == 0) {
      FUZZ_CHECK(server_api::is_uuid_v4(path.substr(at, 36)));
      at += 36;
      ++i;
    } else {
      FUZZ_CHECK(path[at] == route->pattern[i]);
      ++at;
    }
  }
  FUZZ_CHECK(at == path.size());
}

void check_body(const server_api::ApiRoute& route, const std::optional<Json>& body) {
  const BodyVerdict verdict = server_api::check_api_body(route, body);
  switch (route.body) {
    case server_api::BodyRule::absent:
      FUZZ_CHECK((verdict == BodyVerdict::ok) == !body.has_value());
      break;
    case server_api::BodyRule::object:
      if (verdict != BodyVerdict::refused) FUZZ_CHECK(body && body->is_object());
      if (verdict == BodyVerdict::ok) FUZZ_CHECK(compact(*body).size() <= route.body_limit);
      if (verdict == BodyVerdict::too_large) FUZZ_CHECK(compact(*body).size() > route.body_limit);
      break;
    case server_api::BodyRule::empty_object:
      FUZZ_CHECK((verdict == BodyVerdict::ok) == (body && body->is_object() && body->empty()));
      break;
    case server_api::BodyRule::notes:
      if (verdict == BodyVerdict::ok) {
        FUZZ_CHECK(body->is_object() && body->size() <= 1);
        if (!body->empty()) FUZZ_CHECK(body->at("instructions").is_string());
      }
      break;
    case server_api::BodyRule::source:
      if (verdict == BodyVerdict::ok) {
        FUZZ_CHECK(body->is_object() && body->size() == 5);
        FUZZ_CHECK(body->at("quote").is_string() && body->at("heading").is_string());
        FUZZ_CHECK(body->at("indexRevision").is_number_integer());
      }
      break;
  }
  FUZZ_CHECK(verdict != BodyVerdict::too_large || route.body == server_api::BodyRule::object);
}

void check_session(std::string_view saved, std::uint8_t how) {
  static const http::Client client = [] {
    auto made = http::Client::create();
    if (!made) std::abort();
    return std::move(*made);
  }();
  server_api::ApiTunnel tunnel{client, {}, nullptr};
  tunnel.session.origin = std::string(kOrigin);
  const std::string token(saved);
  switch (how % 4) {
    case 0:
      break;  // no token source at all
    case 1:
      tunnel.session.load_token = [] { return tl::expected<std::optional<std::string>, std::string>(std::nullopt); };
      break;
    case 2:
      tunnel.session.load_token = [token] {
        return tl::expected<std::optional<std::string>, std::string>(tl::unexpect, token);
      };
      break;
    default:
      tunnel.session.load_token = [token] { return tl::expected<std::optional<std::string>, std::string>(token); };
  }
  const bool device_source = (how & 4U) != 0;
  if (device_source) tunnel.session.device = [] { return std::optional<std::string>("v1.device"); };
  const bool want_device = (how & 8U) != 0;

  boost::asio::io_context io;
  std::optional<tl::expected<server_stream::ServerAuth, std::string>> outcome;
  boost::asio::co_spawn(io, server_api::read_session(tunnel, want_device),
                        [&](std::exception_ptr failure, tl::expected<server_stream::ServerAuth, std::string> result) {
                          FUZZ_CHECK(!failure);
                          outcome = std::move(result);
                        });
  io.run();
  FUZZ_CHECK(outcome.has_value());
  switch (how % 4) {
    case 0:
    case 1:
      FUZZ_CHECK(!*outcome && outcome->error() == server_stream::kSignInRequired);
      break;
    case 2:
      FUZZ_CHECK(!*outcome && outcome->error() == token);
      break;
    default:
      FUZZ_CHECK(*outcome && (*outcome)->token == token && (*outcome)->origin == kOrigin);
      FUZZ_CHECK((*outcome)->device.has_value() == (want_device && device_source));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::vector<std::string_view> parts = fuzz::split_messages(data + 2, size - 2);
  const auto routes = server_api::api_routes();
  const auto& route = routes[data[0] % routes.size()];

  // A call as the page makes it: the method and path, then the body.
  if (parts.size() >= 2) check_route(parts[0], parts[1]);
  // The route's own path, with the identifier written from the input.
  check_route(route.method, path_of(route.pattern, parts[0]));
  const auto* own = server_api::find_api_route(route.method, path_of(route.pattern, kUuid));
  FUZZ_CHECK(own == &route);

  const std::string_view text = parts.back();
  // As the page's arguments are read: bounded in depth.
  const Json value = platform::parse_json(text);
  if (!value.is_discarded()) check_body(route, value.is_null() ? std::nullopt : std::optional<Json>(value));
  check_body(route, std::nullopt);

  if (parts.size() >= 3) check_session(parts[2], data[1]);
  return 0;
}
