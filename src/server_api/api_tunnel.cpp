/*
 * Checks a call from the page against a fixed table of routes and body rules, then forwards it to
 * the server. api_request drives the steps in order: route lookup, body verdict, session read,
 * request, and finally the reply wrapped by write_api_reply or a fixed sentence for a failure.
 * Refusals come before the session is read, so a refused call costs no token read and no network
 * traffic. The route found first also supplies the log name, the device flag and the reply limit
 * used later.
 */
#include "server_api/api_tunnel.hpp"

#include <array>
#include <chrono>
#include <cstdint>

#include "logging/log.hpp"
#include "platform/encoding.hpp"
#include "runtime/clock.hpp"
#include "server_api/api_reply.hpp"

namespace olvarn::server_api {
namespace {

using Json = nlohmann::json;
constexpr std::string_view kTarget = "vyr_lib::server_api";
constexpr std::size_t kSmall = 65'536;
constexpr std::size_t kReply = 1'048'576;

// Row order does not decide a match: no path fits two rows of the same method, since "templates"
// cannot pass as the 36-character identifier of "/custom-agents/{}". body_limit is read for object
// routes alone, so the 0 in other rows refuses nothing.
constexpr std::array kRoutes{
    ApiRoute{"feedback.create", "POST", "/feedback", BodyRule::object, 5'242'880, kReply},
    ApiRoute{"me.update", "PATCH", "/me", BodyRule::object, kSmall, kReply},
    ApiRoute{"me.deletion_code", "POST", "/me/deletion-code", BodyRule::empty_object, 0, kReply},
    ApiRoute{"knowledge_bases.list", "GET", "/knowledge-bases", BodyRule::absent, 0, kReply},
    ApiRoute{"knowledge_bases.create", "POST", "/knowledge-bases", BodyRule::object, kSmall, kReply},
    ApiRoute{"knowledge_bases.get", "GET", "/knowledge-bases/{}", BodyRule::absent, 0, kReply},
    ApiRoute{"knowledge_bases.update", "PATCH", "/knowledge-bases/{}", BodyRule::object, kSmall, kReply},
    ApiRoute{"knowledge_bases.delete", "DELETE", "/knowledge-bases/{}", BodyRule::absent, 0, kReply},
    ApiRoute{"documents.get", "GET", "/knowledge-bases/{}/documents/{}", BodyRule::absent, 0, kReply},
    ApiRoute{"documents.delete", "DELETE", "/knowledge-bases/{}/documents/{}", BodyRule::absent, 0, kReply},
    ApiRoute{"documents.source", "POST", "/knowledge-bases/{}/documents/{}/source", BodyRule::source, 0, kReply},
    ApiRoute{"documents.retry", "POST", "/knowledge-bases/{}/documents/{}/retry", BodyRule::empty_object, 0, kReply},
    ApiRoute{"meetings.list", "GET", "/meetings", BodyRule::absent, 0, kReply},
    ApiRoute{"meetings.get", "GET", "/meetings/{}", BodyRule::absent, 0, 16'777'216},
    ApiRoute{"meetings.update", "PATCH", "/meetings/{}", BodyRule::object, kSmall, kReply},
    ApiRoute{"meetings.delete", "DELETE", "/meetings/{}", BodyRule::absent, 0, kReply},
    ApiRoute{"meetings.notes", "POST", "/meetings/{}/notes", BodyRule::notes, 0, kReply},
    ApiRoute{"billing.me", "GET", "/billing/me", BodyRule::absent, 0, kReply, true},
    ApiRoute{"billing.catalog", "GET", "/billing/catalog", BodyRule::absent, 0, kReply},
    ApiRoute{"billing.extra_usage", "PATCH", "/billing/extra-usage", BodyRule::object, kSmall, kReply},
    ApiRoute{"custom_agents.list", "GET", "/custom-agents", BodyRule::absent, 0, kReply},
    ApiRoute{"custom_agents.templates", "GET", "/custom-agents/templates", BodyRule::absent, 0, kReply},
    ApiRoute{"custom_agents.create", "POST", "/custom-agents", BodyRule::object, kSmall, kReply},
    ApiRoute{"custom_agents.get", "GET", "/custom-agents/{}", BodyRule::absent, 0, kReply},
    ApiRoute{"custom_agents.update", "PATCH", "/custom-agents/{}", BodyRule::object, kSmall, kReply},
    ApiRoute{"custom_agents.delete", "DELETE", "/custom-agents/{}", BodyRule::absent, 0, kReply},
};

// Walks both texts side by side, with j never past path.size(), so the subtraction below cannot
// wrap. For "/meetings/{}" ten literal characters and 36 identifier characters leave j at 46; a
// path of 47 characters, such as one with a trailing "/", then fails the final length test.
bool matches(std::string_view pattern, std::string_view path) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < pattern.size()) {
    if (pattern.compare(i, 2, "{}") == 0) {
      if (path.size() - j < 36 || !is_uuid_v4(path.substr(j, 36))) return false;
      i += 2;
      j += 36;
    } else {
      if (j >= path.size() || pattern[i] != path[j]) return false;
      ++i;
      ++j;
    }
  }
  return j == path.size();
}

// The white space that trimming removes at both ends of a text.
bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Empty text counts as blank. The loop has no step of its own and relies on next_code_point to
// move i forward.
bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!is_space(platform::next_code_point(text, i))) return false;
  }
  return true;
}

// A JSON integer (not a number with a fraction or exponent) from min to max; min and max >= 0.
bool integer_in(const Json& value, std::uint64_t min, std::uint64_t max) {
  // The unsigned case goes first because is_number_integer is also true for unsigned values, and
  // reading one above INT64_MAX as signed would turn it negative. The signed branch drops
  // negatives before the cast, which would otherwise make -1 a huge value.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    return v >= min && v <= max;
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    return v >= 0 && static_cast<std::uint64_t>(v) >= min && static_cast<std::uint64_t>(v) <= max;
  }
  return false;
}

// Counts code points, unlike the UTF-16 units in valid_notes: a character above U+FFFF counts once
// here and twice there.
bool text_up_to(const Json& value, std::size_t max_chars, bool non_blank) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (non_blank && is_blank(text)) return false;
  return platform::code_points(text) <= max_chars;
}

bool valid_notes(const Json& body) {
  if (!body.is_object()) return false;
  if (body.empty()) return true;
  // One key in total plus the presence of this one rules out extras. The test must come before the
  // const operator[] below, which has no defined result for a missing key.
  if (body.size() != 1 || !body.contains("instructions")) return false;
  const Json& instructions = body["instructions"];
  if (!instructions.is_string()) return false;
  const auto& text = instructions.get_ref<const std::string&>();
  return !is_blank(text) && platform::utf16_units(text) <= 1000;
}

bool valid_source(const Json& body) {
  // Exactly five members, with each of five different names present, leaves no room for an unknown
  // key.
  if (!body.is_object() || body.size() != 5) return false;
  for (const char* key : {"indexRevision", "chunkPosition", "quote", "page", "heading"}) {
    if (!body.contains(key)) return false;
  }
  constexpr std::uint64_t kAny = UINT64_MAX;
  if (!integer_in(body["indexRevision"], 1, kAny)) return false;
  const Json& chunk = body["chunkPosition"];
  if (!chunk.is_null() && !integer_in(chunk, 0, kAny)) return false;
  if (!text_up_to(body["quote"], 1000, true)) return false;
  const Json& page = body["page"];
  if (!page.is_null() && !integer_in(page, 1, 100'000)) return false;
  return text_up_to(body["heading"], 300, false);
}

std::string compact(const Json& body) { return body.dump(-1, ' ', false, Json::error_handler_t::replace); }

tl::unexpected<std::string> fail(std::string_view text) { return tl::unexpected(std::string(text)); }

}  // namespace

std::span<const ApiRoute> api_routes() { return kRoutes; }

// The pointer refers into the constant table, so it stays valid for the whole run and does not
// depend on the texts passed in.
const ApiRoute* find_api_route(std::string_view method, std::string_view path) {
  for (const auto& route : kRoutes) {
    if (route.method == method && matches(route.pattern, path)) return &route;
  }
  return nullptr;
}

BodyVerdict check_api_body(const ApiRoute& route, const std::optional<Json>& body) {
  switch (route.body) {
    case BodyRule::absent:
      return body ? BodyVerdict::refused : BodyVerdict::ok;
    case BodyRule::object:
      if (!body || !body->is_object()) return BodyVerdict::refused;
      // The size is that of the re-serialised compact text, so white space between tokens in the
      // page's own JSON does not count; a text of exactly body_limit bytes passes.
      return compact(*body).size() <= route.body_limit ? BodyVerdict::ok : BodyVerdict::too_large;
    case BodyRule::empty_object:
      return body && body->is_object() && body->empty() ? BodyVerdict::ok : BodyVerdict::refused;
    case BodyRule::notes:
      return body && valid_notes(*body) ? BodyVerdict::ok : BodyVerdict::refused;
    case BodyRule::source:
      return body && valid_source(*body) ? BodyVerdict::ok : BodyVerdict::refused;
  }
  return BodyVerdict::refused;
}

boost::asio::awaitable<tl::expected<server_stream::ServerAuth, std::string>> read_session(const ApiTunnel& tunnel,
                                                                                        bool want_device) {
  if (!tunnel.rt) co_return server_stream::require_server_session(tunnel.session, want_device);
  auto auth = co_await tunnel.rt->run_blocking(&server_stream::require_server_session, tunnel.session, want_device);
  co_return auth;
}

boost::asio::awaitable<tl::expected<std::string, std::string>> api_request(ApiTunnel tunnel, std::string method,
                                                                          std::string path,
                                                                          std::optional<Json> body) {
  // Must precede the check: check_api_body sees an optional holding null as a body, so a GET
  // called with null would otherwise be refused.
  if (body && body->is_null()) body.reset();
  const ApiRoute* route = find_api_route(method, path);
  if (!route) {
    OLVARN_WARN(kTarget, "api.request route=- status=not-allowed");
    co_return fail(kNotAllowed);
  }
  switch (check_api_body(*route, body)) {
    case BodyVerdict::ok:
      break;
    case BodyVerdict::refused:
      OLVARN_WARN(kTarget, "api.request route={} status=bad-body", route->name);
      co_return fail(kNotAllowed);
    case BodyVerdict::too_large:
      OLVARN_WARN(kTarget, "api.request route={} status=bad-body", route->name);
      co_return fail(kTooLarge);
  }
  // The awaitable keeps a reference to tunnel, which this coroutine holds as a by-value parameter,
  // so it outlives the wait.
  auto session = read_session(tunnel, route->device);
  auto auth = co_await std::move(session);
  if (!auth) {
    OLVARN_INFO(kTarget, "api.request route={} status=signed-out", route->name);
    co_return fail(kSignIn);
  }
  const auto start = std::chrono::steady_clock::now();
  // The path has matched a route by now, so it consists of fixed text and lower-case UUIDs. method
  // is moved away here; route is unaffected, as its views point at literals.
  auto call = server_stream::request_server_json(tunnel.client, std::move(*auth), std::move(method), "/api" + path,
                                                 std::move(body), route->reply_limit);
  auto reply = co_await std::move(call);
  if (reply) {
    OLVARN_INFO(kTarget, "api.request route={} status={} ms={}", route->name, reply->status, runtime::ms_since(start));
    co_return write_api_reply(reply->status, reply->body);
  }
  // For badBody the error's status is logged and the caller gets a separate sentence; other kinds
  // are reported as unreachable.
  if (reply.error().kind == server_stream::ServerReplyError::Kind::badBody) {
    OLVARN_WARN(kTarget, "api.request route={} status={} body=unexpected ms={}", route->name, reply.error().status,
                runtime::ms_since(start));
    co_return fail(kUnexpected);
  }
  OLVARN_WARN(kTarget, "api.request route={} status=unreachable ms={}", route->name, runtime::ms_since(start));
  co_return fail(kUnreachable);
}

}  // namespace olvarn::server_api
