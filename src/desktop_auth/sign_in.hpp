// Desktop sign-in through the system browser, and the deep links that bring the program forward.
//
// Sign-in: the program keeps a one-time PKCE verifier in memory, asks the server to start an
// attempt with its S256 challenge, opens the server's authorisation page in the browser, and later
// receives the code through a deep link ("com.vyr.app://auth/callback?flow=…&code=…"). It exchanges
// the code and the verifier for a session token, saves the token in the credential store, brings its
// window forward and tells the page with "vyr:auth-completed".
//
//   auto reply = co_await start_desktop_sign_in(app, *auth);        // inside the auth tunnel
//   handle_deep_links(app, {"com.vyr.app://auth/callback?flow=f&code=c"});
//
// Threads: the start and each completion run as tasks on the runtime; `handle_deep_links` runs on
// the caller's thread (the main thread) and never waits. They meet only at the pending lock.
#pragma once

#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "desktop_auth/auth_state.hpp"
#include "meetings/meetings_state.hpp"
#include "http/http.hpp"
#include "runtime/asio.hpp"
#include "shell/ipc.hpp"

namespace olvarn::desktop_auth {

// A PKCE pair: the verifier (32 random bytes, unpadded base64url) and its S256 challenge.
struct Pkce {
  std::string verifier;
  std::string challenge;
};
[[nodiscard]] Pkce make_pkce();
// Unpadded base64url of SHA-256 over the text.
[[nodiscard]] std::string s256_challenge(std::string_view verifier);

// How long a started attempt accepts its link.
inline constexpr std::chrono::seconds kSignInWindow{600};

// The start reply read: the attempt's flow and the authorisation page to open in the browser.
struct StartReply {
  std::string flow;
  std::string url;  // on `origin`, the path "/api/desktop/authorize", no user info
};
// Reads the start's reply (status, and the body when it could be read); otherwise one of the
// start's sentences.
[[nodiscard]] tl::expected<StartReply, std::string> read_start_reply(std::uint16_t status,
                                                                    const std::optional<http::Bytes>& body,
                                                                    std::string_view origin);
// Reads the exchange's reply: the session token, or one of the completion's sentences.
[[nodiscard]] tl::expected<std::string, std::string> read_exchange_reply(std::uint16_t status,
                                                                        const std::optional<http::Bytes>& body);

// Starts a browser sign-in: on success the browser shows the server's authorisation page and the
// answer is {"redirect": false}; otherwise one of the start's sentences.
boost::asio::awaitable<tl::expected<nlohmann::json, std::string>> start_desktop_sign_in(shell::AppHandle& app,
                                                                                       DesktopAuthState& auth);

// Finishes a sign-in from its callback link, then focuses the main window and emits
// "vyr:auth-completed". Never fails: the outcome is the event.
boost::asio::awaitable<void> complete_sign_in(shell::AppHandle& app, std::string url);

// The completion's outcome without the focus and the event (tests and `complete_sign_in`). The
// token is saved with `save_sign_in_token` and `app` (may be null).
boost::asio::awaitable<tl::expected<void, std::string>> finish_sign_in(runtime::Runtime& rt, DesktopAuthState& auth,
                                                                       std::string_view url,
                                                                       shell::AppHandle* app = nullptr);

// Clears the pending attempt. Never fails here (the lock cannot be left unusable).
void cancel_desktop_sign_in(DesktopAuthState& auth);

// Shows, restores and focuses the window "main".
void focus_main_window(shell::AppHandle& app);

// The target of an "open" link: "plan", "" for none, or nothing when the link is not an open link.
[[nodiscard]] std::optional<std::string> open_link_target(std::string_view url, std::string_view scheme);

// Sorts links in order: "open" links focus the window (and "/plan" emits "vyr:open"); every other
// link starts `complete_sign_in` as its own task.
void handle_deep_links(shell::AppHandle& app, const std::vector<std::string>& urls);

// The deep-link plugin's event payload: a JSON array of URL texts. A payload that is not an array
// of parsable URLs is dropped whole.
void listen_deep_links(shell::AppHandle& app, const nlohmann::json& payload);

}  // namespace olvarn::desktop_auth
