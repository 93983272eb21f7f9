/*
 * Ends the machine's sign-in, alone or after the server has deleted the account. The order is the
 * same on each path: the session ends first, while its token is still saved, then the meeting
 * records go, and the token is removed or replaced last. `delete_account` lets the server's status
 * decide between finishing that work and undoing it through `SignOutOutcome`. The credential store
 * is reached only through `run_blocking`, and the states are looked up in `app.states()`, where a
 * missing one means there is nothing to do.
 */
#include "desktop_auth/sign_out.hpp"

#include "app_config/app_context.hpp"
#include "desktop_auth/saved_session.hpp"
#include "meetings/meeting_queue.hpp"
#include "platform/json_read.hpp"
#include "server_api/api_reply.hpp"
#include "session/session_life.hpp"

namespace olvarn::desktop_auth {
namespace {

using Json = nlohmann::json;

}  // namespace

// With `began_` false, `auth` stays null, so nothing is counted and the destructor undoes nothing.
SignOutOutcome::SignOutOutcome(shell::AppHandle& app_, runtime::Clock& clock_, bool began_)
    : app(app_), clock(clock_), began(began_) {
  if (began) auth = app.states().try_get<DesktopAuthState>();
  if (auth) auth->sign_outs_under_way.fetch_add(1);
}

SignOutOutcome::~SignOutOutcome() {
  if (auth) auth->sign_outs_under_way.fetch_sub(1);
  const bool signed_out_at_exit = auth && auth->signed_out_at_exit.load();
  // A destructor cannot `co_await`, so what `end_session` returns is dropped rather than waited
  // for.
  if (began && !done && !signed_out_at_exit) (void)session::end_session(app, session::SessionEnd::signOutRefused, clock);
}

boost::asio::awaitable<void> await_listening_stop(shell::AppHandle& app, listening::SettleReason reason,
                                                  runtime::Clock& clock) {
  auto state = app.states().try_get<listening::ListeningState>();
  if (!state) co_return;
  auto settled = listening::await_settle_of_newest(std::move(state), app.runtime(), reason, clock, kSignOutSettleLimit);
  co_await std::move(settled);
}

void end_sign_in_session(shell::AppHandle& app, runtime::Clock& clock) {
  // Whatever this sign-in handed over is never sent under the next one; nothing waits.
  (void)session::end_session(app, session::SessionEnd::sessionGone, clock);
  if (auto meetings_state = app.states().try_get<meetings::MeetingsState>()) {
    // The event goes out only for a count above zero: 3 dropped changes give {"dropped":3}, none
    // gives no event.
    if (const std::size_t dropped = meetings::forget_account_meetings(*meetings_state, clock); dropped != 0) {
      app.emit("vyr:meeting-lost", Json{{"dropped", dropped}});
    }
  }
}

boost::asio::awaitable<tl::expected<void, std::string>> local_sign_out(shell::AppHandle& app, DesktopAuthState& auth,
                                                                       runtime::Clock& clock) {
  end_sign_in_session(app, clock);
  const SessionEntry entry{auth.store, auth.identifier, auth.origin};
  // `entry` lives in the coroutine frame across the wait. If the removal fails, the session and
  // the records are already gone and only the saved token remains.
  auto removed = co_await app.runtime().run_blocking(&delete_session_token, entry);
  co_return removed;
}

boost::asio::awaitable<tl::expected<void, std::string>> save_sign_in_token(runtime::Runtime& rt,
                                                                           const SessionEntry& entry,
                                                                           std::string token, shell::AppHandle* app,
                                                                           runtime::Clock& clock) {
  if (app) {
    auto earlier = co_await rt.run_blocking(&load_session_token, entry);
    // A store that cannot be read stops the save before any session has been ended.
    if (!earlier) co_return tl::make_unexpected(std::move(earlier.error()));
    // The same token again is the same sign-in, so its session goes on and the token is simply
    // rewritten. With "a" saved, "a" skips this block and "b" enters it.
    if (*earlier && **earlier != token) {
      // Another account: the session of the first ends as a sign-out ends it, its records
      // finished under its own token, still the saved one, and what could not be sent dropped
      // (and told) before the new token exists. The epoch moves first, so a record of the earlier
      // sign-in that reads the new token finds it moved and sends nothing.
      auto finished = session::end_session(*app, session::SessionEnd::signOut, clock);
      co_await std::move(finished);
      end_sign_in_session(*app, clock);
    }
  }
  // The lambda borrows `entry` and `token` while this coroutine is suspended. `entry` is itself a
  // reference, so the caller must keep it alive until the task is done.
  auto saved = co_await rt.run_blocking([&entry, &token] { return save_session_token(entry, token); });
  co_return saved;
}

bool is_deletion_code(std::string_view code) {
  if (code.size() != 6) return false;
  // Compared by character and not by locale: "012345" passes, "12 456" and "12345" do not.
  for (const char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void strip_session_tokens(Json& body) {
  // An array, a number or null has no members to remove and passes through unchanged.
  if (!body.is_object()) return;
  body.erase("token");
  auto session = body.find("session");
  if (session != body.end() && session->is_object()) session->erase("token");
}

boost::asio::awaitable<tl::expected<std::string, std::string>> delete_account(shell::AppHandle& app,
                                                                             DesktopAuthState& auth, std::string code,
                                                                             runtime::Clock& clock) {
  // The code and the saved token are both checked before anything is ended, so these refusals
  // leave the session as it was.
  if (!is_deletion_code(code)) co_return tl::make_unexpected(std::string(kDeletionCodeText));
  const SessionEntry entry{auth.store, auth.identifier, auth.origin};
  auto token = co_await app.runtime().run_blocking(&load_session_token, entry);
  if (!token) co_return tl::make_unexpected(std::move(token.error()));
  if (!*token) co_return tl::make_unexpected(std::string(kDeleteSignedOut));

  // Made before the session ends, so that each early `co_return` below undoes that end when the
  // frame is destroyed.
  SignOutOutcome outcome{app, clock, true};
  auto wind_down = session::end_session(app, session::SessionEnd::signOut, clock);
  co_await std::move(wind_down);
  auto settle = await_listening_stop(app, listening::SettleReason::SignOut, clock);
  co_await std::move(settle);

  http::Request request;
  request.method = "DELETE";
  request.url = auth.origin + "/api/me";
  request.headers.push_back({"Authorization", "Bearer " + **token});
  request.headers.push_back({"Origin", auth.origin});
  request.headers.push_back({"X-Vyr-Client", std::string(app_config::app_version())});
  request.headers.push_back({"Content-Type", "application/json"});
  const std::string text = Json{{"code", code}}.dump();
  request.body.assign(text.begin(), text.end());
  auto sent = co_await auth.client.send(std::move(request));
  if (!sent) co_return tl::make_unexpected(std::string(kAuthUnreachable));
  const std::uint16_t status = sent->status();
  auto bytes = co_await sent->read_body(http::kDefaultBodyLimit);
  if (!bytes || bytes->empty()) co_return tl::make_unexpected(std::string(kAuthInvalid));
  Json body = platform::parse_json(*bytes);
  if (body.is_discarded()) co_return tl::make_unexpected(std::string(kAuthInvalid));
  // Done before the status is looked at, so the body of a refusal loses its tokens too.
  strip_session_tokens(body);
  if (status < 300) {
    // Set before the local sign-out, because the account is gone from here on: a failure to remove
    // the saved token must not bring the session back. The caller then gets the store's sentence
    // in place of the server's reply.
    outcome.done = true;
    auto signed_out = local_sign_out(app, auth, clock);
    auto done = co_await std::move(signed_out);
    if (!done) co_return tl::make_unexpected(std::move(done.error()));
  }
  co_return server_api::write_api_reply(status, body);
}

}  // namespace olvarn::desktop_auth
