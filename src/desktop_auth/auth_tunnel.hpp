// The auth tunnel: the page's sign-in library speaks the server's auth API only through here.
//
//   auto reply = co_await auth_request(app, *auth, "/sign-in/email", "POST", body);
//   if (!reply) return fail(reply.error());     // one finished sentence
//   answer(*reply);                             // {"status":200,"body":{...}} without any token
//
// Ten method and path pairs pass (exactly, case-sensitively); everything else is refused with
// "This authentication operation is not allowed." before anything happens. Forwarded calls go to
// the origin followed by "/api/auth" and the path on the sign-in client, with the saved token as
// bearer credential. Session tokens never reach the page: a token issued in the "set-auth-token"
// reply header is saved in the credential store (e-mail sign-in and sign-up), and every reply
// body loses its top-level "token" and its session's "token" before it is answered. "/sign-in/social"
// starts the browser sign-in instead; "/get-session" is answered locally without a saved token and
// is retried, three attempts of 8 s each at most, after a time-out at once and after a 429 whose
// Retry-After is at most 5 s once that time has passed; a confirmed "/sign-out", or a session the
// server no longer knows, ends in the local sign-out (sign_out.hpp).
//
// Thread safety: calls may overlap; they share the credential store, the pending browser sign-in
// and the sign-out clean-up, which are safe to run twice.
#pragma once

#include "runtime/clock.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_auth/auth_state.hpp"
#include "shell/ipc.hpp"

namespace olvarn::desktop_auth {

inline constexpr std::string_view kAuthNotAllowed = "This authentication operation is not allowed.";

struct AuthTunnelOptions {
  // The time limit of one "/get-session" attempt, and how many attempts are made at most.
  std::chrono::milliseconds session_attempt_limit{8000};
  int session_attempts = 3;
  // The longest Retry-After of a rate-limited "/get-session" that is waited out before the next
  // attempt; a longer one (or none) answers the 429 at once, well before the page's own limit.
  std::chrono::seconds session_retry_after_cap{5};
  // The clock of the sign-out waits and of the waits before a rate-limited session query's retry.
  runtime::Clock* clock = &runtime::system_clock();
};

// Whether the method and path pair is one the tunnel forwards or handles.
[[nodiscard]] bool is_allowed_auth_call(std::string_view method, std::string_view path);

// The call: {"status":N,"body":V} text, or one of the sentences of the tunnel, the credential
// store or the browser sign-in.
boost::asio::awaitable<tl::expected<std::string, std::string>> auth_request(shell::AppHandle& app,
                                                                           DesktopAuthState& auth, std::string path,
                                                                           std::string method,
                                                                           std::optional<nlohmann::json> body,
                                                                           AuthTunnelOptions options = {});

}  // namespace olvarn::desktop_auth
