// Signing out and deleting the account: the session's end while the saved token still exists, and
// the local sign-out once the server has confirmed.
//
//   co_await session::end_session(app, session::SessionEnd::signOut, clock);     // listening, the record
//   co_await await_listening_stop(app, listening::SettleReason::signOut, clock);  // usage settled
//   ... the server request ...
//   auto done = co_await local_sign_out(app, auth, clock);                 // after the server's OK
//   auto reply = co_await delete_account(app, auth, "123456", clock);      // {"status":N,"body":V}
//
// The session ends before anything is sent, whether a meeting is open or not, so the end of the
// session is settled with the server while the token that paid for it is still saved. The local
// sign-out leaves no session, queued meeting records or saved token behind; what it had to drop
// unsent is logged and told to the pages ("vyr:meeting-lost"). Every step is safe to run twice.
//
// Thread safety: tasks on the runtime; the states are touched only through their own short locks,
// the credential store only from the blocking pool. The clock must outlive the calls.
#pragma once

#include "listening/session_stop.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "desktop_auth/auth_state.hpp"
#include "desktop_auth/saved_session.hpp"
#include "meetings/meetings_state.hpp"
#include "session_state/overlay_session.hpp"
#include "shell/ipc.hpp"

namespace olvarn::desktop_auth {

// How long the sign-out waits for the settle notices.
inline constexpr std::chrono::seconds kSignOutSettleLimit{2};

inline constexpr std::string_view kDeletionCodeText = "Enter the six-digit deletion code.";
inline constexpr std::string_view kDeleteSignedOut = "Sign in to delete your account.";
inline constexpr std::string_view kAuthUnreachable =
    "Cannot reach the Olvarn auth server. Check your connection and retry.";
inline constexpr std::string_view kAuthInvalid = "The auth server returned an invalid response.";

// Announces the end of the last listening session with `reason` (when a token was issued since
// the last announcement) and waits at most kSignOutSettleLimit for its pending end-of-session work.
boost::asio::awaitable<void> await_listening_stop(shell::AppHandle& app, listening::SettleReason reason,
                                                  runtime::Clock& clock);

// The sign-in is gone (signed out, or reported gone by the server): ends the session with
// `sessionGone`, drops the meeting records of this sign-in (telling the pages "vyr:meeting-lost"
// {"dropped": N} when undelivered changes went with them), then deletes the saved token; the
// failure is the store's sentence.
boost::asio::awaitable<tl::expected<void, std::string>> local_sign_out(shell::AppHandle& app, DesktopAuthState& auth,
                                                                       runtime::Clock& clock);

// The sign-in's session is over (`sessionGone`) and its meeting records are dropped, the pages told
// "vyr:meeting-lost" {"dropped": N} when undelivered changes went with them. Nothing waits.
void end_sign_in_session(shell::AppHandle& app, runtime::Clock& clock);

// Saves the token of a new sign-in. When it replaces the saved token of another sign-in (no
// sign-out in between), the session of that sign-in ends first as a sign-out ends it: its records
// finished within the sign-out's bounds while its own token is still saved, then
// `end_sign_in_session`, so that no word of it is ever sent with the new token or into a record
// of the new sign-in. Without `app` the token is only saved. The failure is the store's sentence.
boost::asio::awaitable<tl::expected<void, std::string>> save_sign_in_token(
    runtime::Runtime& rt, const SessionEntry& entry, std::string token, shell::AppHandle* app,
    runtime::Clock& clock = runtime::system_clock());

// Settles a sign-out that began by ending the session: unless `done` is set by the time it goes
// (the sign-out happened), the end is undone with `signOutRefused`, except when the program's exit
// has signed out in its place meanwhile. While it lives, the sign-in's state counts it as under way.
struct SignOutOutcome {
  SignOutOutcome(shell::AppHandle& app_, runtime::Clock& clock_, bool began_);
  shell::AppHandle& app;
  runtime::Clock& clock;
  bool began = false;
  bool done = false;
  std::shared_ptr<DesktopAuthState> auth;  // counted in while the sign-out is under way
  SignOutOutcome(const SignOutOutcome&) = delete;
  SignOutOutcome& operator=(const SignOutOutcome&) = delete;
  ~SignOutOutcome();
};

// Exactly six ASCII digits.
[[nodiscard]] bool is_deletion_code(std::string_view code);

// Removes the top-level "token" member and the "token" of a "session" object, so that no session
// token reaches the page.
void strip_session_tokens(nlohmann::json& body);

// Deletes the account with the code the server e-mailed: {"status":N,"body":V} of the server's
// reply, or kDeletionCodeText, kDeleteSignedOut, the store's sentence, kAuthUnreachable,
// kAuthInvalid. A status of 300 or above changes nothing locally.
boost::asio::awaitable<tl::expected<std::string, std::string>> delete_account(
    shell::AppHandle& app, DesktopAuthState& auth, std::string code, runtime::Clock& clock = runtime::system_clock());

}  // namespace olvarn::desktop_auth
