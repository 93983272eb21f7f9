/*
 * Checks a call from the page against a fixed table, sends it to the server with the saved token
 * and answers with the reply's status and JSON after its session tokens are stripped. auth_request
 * drives it all: attempt sends one request and reads the reply to its end, header_token picks out
 * an issued token, and Failure decides between a retry and an error sentence. A sign-out ends the
 * running session first, and only then is the token loaded and the request sent. Credentials
 * change locally only after a status below 300.
 */
#include "desktop_auth/auth_tunnel.hpp"

#include <array>
#include <utility>

#include "desktop_auth/saved_session.hpp"
#include "desktop_auth/sign_in.hpp"
#include "desktop_auth/sign_out.hpp"
#include "http/retry_after.hpp"
#include "logging/log.hpp"
#include "platform/json_read.hpp"
#include "server_api/api_reply.hpp"
#include "server_stream/server_client.hpp"
#include "session/session_life.hpp"

namespace olvarn::desktop_auth {
namespace {

using Json = nlohmann::json;
constexpr std::string_view kTunnelTarget = "vyr_lib::desktop_auth";

// Paths go out unaltered behind "/api/auth", so a pair added here reaches the server as written.
// Without a branch of its own in auth_request it is sent once, and a token issued in its reply
// header is not saved.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kAllowed{{
    {"POST", "/sign-in/social"},
    {"POST", "/sign-in/email"},
    {"POST", "/sign-up/email"},
    {"POST", "/sign-out"},
    {"GET", "/get-session"},
    {"POST", "/email-status"},
    {"POST", "/email-otp/send-verification-otp"},
    {"POST", "/email-otp/verify-email"},
    {"POST", "/email-otp/request-password-reset"},
    {"POST", "/email-otp/reset-password"},
}};

// A reply read to its end.
struct Answer {
  std::uint16_t status = 0;
  http::Headers headers;
  http::Bytes body;
};

// Only timed_out earns "/get-session" another attempt. In the end unreadable becomes kAuthInvalid,
// and the other two share kAuthUnreachable.
enum class Failure : std::uint8_t {
  timed_out,   // a time limit of the attempt passed
  unreachable, // not sent, or cut off for another reason
  unreadable,  // the reply came but its body could not be read
};

boost::asio::awaitable<tl::expected<Answer, Failure>> attempt(server_stream::ServerRequest request) {
  auto sent = co_await std::move(request).send();
  if (!sent) {
    co_return tl::make_unexpected(sent.error().kind == http::ErrorKind::TimedOut ? Failure::timed_out
                                                                                 : Failure::unreachable);
  }
  // Status and headers are kept before the body is read, since the body arrives separately and may
  // still fail.
  Answer answer{sent->status(), sent->headers(), {}};
  auto body = co_await sent->read_body(http::kDefaultBodyLimit);
  if (!body) {
    co_return tl::make_unexpected(body.error().kind == http::ErrorKind::TimedOut ? Failure::timed_out
                                                                                 : Failure::unreadable);
  }
  answer.body = std::move(*body);
  co_return answer;
}

// The header's token when it is one: visible ASCII or tabs, not empty.
std::optional<std::string> header_token(const http::Headers& headers) {
  const std::string* value = http::find_header(headers, "set-auth-token");
  if (!value || value->empty()) return std::nullopt;
  // One bad byte rejects the whole value: CR, LF and anything from 0x7F up fail, while a space
  // (0x20) passes.
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return *value;
}

tl::unexpected<std::string> fail(std::string_view text) { return tl::unexpected(std::string(text)); }

}  // namespace

bool is_allowed_auth_call(std::string_view method, std::string_view path) {
  for (const auto& [m, p] : kAllowed) {
    if (m == method && p == path) return true;
  }
  return false;
}

boost::asio::awaitable<tl::expected<std::string, std::string>> auth_request(shell::AppHandle& app,
                                                                           DesktopAuthState& auth, std::string path,
                                                                           std::string method,
                                                                           std::optional<Json> body,
                                                                           AuthTunnelOptions options) {
  // This check comes before any side effect, so a refused call neither ends the session nor
  // touches the store.
  if (!is_allowed_auth_call(method, path)) co_return fail(kAuthNotAllowed);
  // A JSON null counts as no body, so such a POST goes out with {} instead of null.
  if (body && body->is_null()) body.reset();
  runtime::Clock& clock = *options.clock;

  if (path == "/sign-in/social") {
    auto start = start_desktop_sign_in(app, auth);
    auto started = co_await std::move(start);
    if (!started) co_return tl::make_unexpected(std::move(started.error()));
    // This answer only says that the browser was opened; the result of the sign-in reaches the
    // page later, as the "vyr:auth-completed" event.
    co_return server_api::write_api_reply(200, *started);
  }
  const bool sign_out = path == "/sign-out";
  const bool get_session = path == "/get-session";
  // A sign-out that does not happen after all (refused, unreachable) leaves the user where the
  // session ended, in a session of its own.
  SignOutOutcome sign_out_outcome{app, clock, sign_out};
  // Both waits finish before the token is read and the request is sent, so the server hears of the
  // sign-out only after the session has been wound down here.
  if (sign_out) {
    auto wind_down = session::end_session(app, session::SessionEnd::signOut, clock);
    co_await std::move(wind_down);
    auto settle = await_listening_stop(app, listening::SettleReason::SignOut, clock);
    co_await std::move(settle);
  }

  const SessionEntry entry{auth.store, auth.identifier, auth.origin};
  // The store blocks, so the read runs off the coroutine's thread. A store error ends the call
  // here, even for paths that work without a token; a missing entry is no error and leaves the
  // request without one.
  auto token = co_await app.runtime().run_blocking(&load_session_token, entry);
  if (!token) co_return tl::make_unexpected(std::move(token.error()));
  if (get_session && !*token) co_return server_api::write_api_reply(200, nullptr);

  const server_stream::ServerAuth credentials{auth.origin, *token, std::nullopt};
  auto request = server_stream::build_server_request(auth.client, credentials, method, "/api/auth" + path);
  // A body passed along with a GET is dropped.
  if (method == "POST") request.set_json_body(body ? *body : Json::object());

  // This value stands when session_attempts is below 1: the loop never runs and the call ends as
  // kAuthUnreachable.
  tl::expected<Answer, Failure> answer = tl::make_unexpected(Failure::unreachable);
  if (get_session) {
    for (int number = 1; number <= options.session_attempts; ++number) {
      // Sending consumes the request, so each attempt works on a copy and the original stays whole
      // for the next. With the default options the limits add up to 34 s: three attempts of 8 s
      // and two waits of 5 s.
      server_stream::ServerRequest copy = request;
      copy.total_limit(options.session_attempt_limit);
      auto tried = attempt(std::move(copy));
      answer = co_await std::move(tried);
      // The last attempt's result stands whatever it is, so no wait follows a final 429.
      if (number == options.session_attempts) break;
      if (!answer) {
        if (answer.error() != Failure::timed_out) break;
        OLVARN_WARN(kTunnelTarget, "auth.session attempt={} status=retry", number);
        continue;
      }
      // A rate limit the server says ends soon is waited out; one further off reaches the page at
      // once, as does one that names no time.
      const auto asked = answer->status == 429 ? http::retry_after_secs(answer->headers) : std::nullopt;
      // With the default cap, a Retry-After of 5 is waited out and one of 6 leaves the loop with
      // the 429 as the answer. Replies other than 429 have no value in asked and leave here too.
      if (!asked || *asked > static_cast<std::uint64_t>(options.session_retry_after_cap.count())) break;
      OLVARN_WARN(kTunnelTarget, "auth.session attempt={} status=retry retry_after={}", number, *asked);
      const auto slept = co_await clock.sleep_for(std::chrono::seconds(*asked));
      if (!slept) runtime::throw_cancelled();
    }
  } else {
    // Everything else is sent once: repeating a sign-up or a code request after a time-out could
    // carry it out twice.
    auto tried = attempt(std::move(request));
    answer = co_await std::move(tried);
  }
  if (!answer) {
    if (answer.error() == Failure::unreadable) co_return fail(kAuthInvalid);
    co_return fail(kAuthUnreachable);
  }

  const std::optional<std::string> issued = header_token(answer->headers);
  // The body is judged before the status, so an empty or unparseable one gives kAuthInvalid for
  // any status.
  if (answer->body.empty()) co_return fail(kAuthInvalid);
  Json reply = platform::parse_json(answer->body);
  if (reply.is_discarded()) co_return fail(kAuthInvalid);
  // This must stay ahead of both returns below, because error replies go to the page as well.
  strip_session_tokens(reply);
  const std::uint16_t status = answer->status;
  // Refusals reach the page with their own status and change nothing in the store. For a sign-out,
  // done is still unset at this point.
  if (status >= 300) co_return server_api::write_api_reply(status, reply);

  // The reply is answered only once the token is saved; if saving fails, the page gets that error
  // in place of the server's success.
  if ((path == "/sign-in/email" || path == "/sign-up/email") && issued) {
    auto save = save_sign_in_token(app.runtime(), entry, *issued, &app, clock);
    auto saved = co_await std::move(save);
    if (!saved) co_return tl::make_unexpected(std::move(saved.error()));
  } else if ((get_session && reply.is_null()) || sign_out) {
    // Set before the local sign-out is awaited, so an error from that step does not turn a
    // sign-out the server has accepted into one that never happened.
    sign_out_outcome.done = true;
    auto signed_out = local_sign_out(app, auth, clock);
    auto done = co_await std::move(signed_out);
    if (!done) co_return tl::make_unexpected(std::move(done.error()));
  }
  co_return server_api::write_api_reply(status, reply);
}

}  // namespace olvarn::desktop_auth
