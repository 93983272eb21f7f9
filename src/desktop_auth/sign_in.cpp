/*
 * Runs the browser sign-in with PKCE, from its start to the saved token. start_desktop_sign_in
 * posts a challenge, parks the flow and verifier in auth.pending and opens the browser. The
 * returning link passes through listen_deep_links, handle_deep_links and complete_sign_in to
 * finish_sign_in, which takes the pending attempt, trades code and verifier for a token and saves
 * it. Links that merely open the app branch off in handle_deep_links. An attempt is spent by the
 * first matching link, whatever becomes of it afterwards.
 */
#include "desktop_auth/sign_in.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"  // g++ 12 misreads Boost.URL's accessors
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#pragma GCC diagnostic pop

#include <algorithm>
#include <array>
#include <cctype>

#include "app_config/app_context.hpp"
#include "desktop_auth/saved_session.hpp"
#include "desktop_auth/sign_out.hpp"
#include "http/origin.hpp"
#include "logging/log.hpp"
#include "platform/encoding.hpp"
#include "platform/json_read.hpp"

namespace olvarn::desktop_auth {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

constexpr std::string_view kTarget = "vyr_lib::desktop_auth";


int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form-urlencoded: "+" is a space and percent escapes are decoded; a broken escape stays as written.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, which is "/". The length test above needs both digits inside
      // the text, so a trailing "%2" is copied as written.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The first value of `key` in a form-urlencoded query.
std::optional<std::string> query_member(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    // Pairs are split before decoding, so an escaped "&" (%26) stays inside its value:
    // "flow=a%26b&code=c" gives flow "a&b".
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string name = form_decode(pair.substr(0, eq));
    if (name != key) continue;
    // A name without "=" yields an empty string, not nullopt, so callers can tell a bare "error"
    // from an absent one.
    return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

http::Request json_post(const DesktopAuthState& auth, std::string_view path, const Json& body) {
  http::Request request;
  request.method = "POST";
  // The path must start with "/", because the origin ends without one.
  request.url = auth.origin + std::string(path);
  request.headers.push_back({"Origin", auth.origin});
  request.headers.push_back({"X-Vyr-Client", std::string(app_config::app_version())});
  request.headers.push_back({"Content-Type", "application/json"});
  // Texts from a link may hold any bytes: what is not UTF-8 goes out as U+FFFD.
  const std::string text = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  request.body.assign(text.begin(), text.end());
  return request;
}

Json parse_body(const http::Bytes& body) { return platform::parse_json(body); }

// A reply's status as soon as it arrives, and its body read afterwards: a refusal is judged by its
// status even when its body cannot be read. Nothing when the request could not be sent.
struct Reply {
  std::uint16_t status = 0;
  std::optional<http::Bytes> body;  // none when it could not be read
};

asio::awaitable<std::optional<Reply>> post(DesktopAuthState& auth, http::Request request) {
  auto sent = co_await auth.client.send(std::move(request));
  if (!sent) co_return std::nullopt;
  Reply reply{sent->status(), std::nullopt};
  auto body = co_await sent->read_body(http::kDefaultBodyLimit);
  if (body) reply.body = std::move(*body);
  co_return reply;
}

}  // namespace

std::string s256_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  // The hash covers the verifier's 43 characters, not the 32 random bytes behind them, since the
  // server gets only the text and must reach the same digest.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return platform::base64_encode(digest, platform::Base64::Url);
}

Pkce make_pkce() {
  std::array<unsigned char, 32> bytes{};
  // RAND_bytes reports success only as 1. Going on after a failure could leave the array at its
  // initial zeros and make the verifier predictable.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The system's random source failing is not something to sign in through.
    std::abort();
  }
  Pkce pkce;
  // 32 bytes are 256 bits, and at 6 bits a character that makes 43 characters without padding.
  pkce.verifier = platform::base64_encode(bytes, platform::Base64::Url);
  pkce.challenge = s256_challenge(pkce.verifier);
  return pkce;
}

tl::expected<StartReply, std::string> read_start_reply(std::uint16_t status, const std::optional<http::Bytes>& body,
                                                      std::string_view origin) {
  // Tested ahead of the general range check, which would otherwise swallow 503 and its more
  // helpful sentence.
  if (status == 503) {
    return tl::make_unexpected(
        std::string("Google sign-in is unavailable. Check the server's Google credentials and database."));
  }
  if (status < 200 || status > 299) {
    return tl::make_unexpected(std::string("Could not start sign-in. Please wait and retry."));
  }
  // An unread body is treated like unparseable JSON: a discarded value is no object, so the next
  // check refuses it. The contains calls are needed because operator[] on a const object must not
  // be given a missing key.
  const Json answer = body ? parse_body(*body) : Json(Json::value_t::discarded);
  if (!answer.is_object() || !answer.contains("flow") || !answer["flow"].is_string()) {
    return tl::make_unexpected(std::string("Invalid sign-in response."));
  }
  if (!answer.contains("url") || !answer["url"].is_string()) {
    return tl::make_unexpected(std::string("Invalid browser sign-in URL."));
  }
  std::string url_text = answer["url"].get<std::string>();
  // The parsed URL is a view into url_text, so the string may be moved only after the last check.
  auto url = boost::urls::parse_uri(url_text);
  if (!url || !url->has_authority()) return tl::make_unexpected(std::string("Invalid browser sign-in URL."));
  // This URL is about to be opened in the system browser, so it must lie on the configured origin,
  // have exactly this path and carry no user name. Its query is not checked.
  if (http::url_origin(*url) != origin || url->encoded_path() != "/api/desktop/authorize" || url->has_userinfo()) {
    return tl::make_unexpected(std::string("The server returned an unexpected sign-in URL."));
  }
  return StartReply{answer["flow"].get<std::string>(), std::move(url_text)};
}

tl::expected<std::string, std::string> read_exchange_reply(std::uint16_t status,
                                                           const std::optional<http::Bytes>& body) {
  if (status < 200 || status > 299) {
    return tl::make_unexpected(std::string("Sign-in expired or could not be verified. Please try again."));
  }
  const Json answer = body ? parse_body(*body) : Json(Json::value_t::discarded);
  if (answer.is_discarded()) return tl::make_unexpected(std::string("Invalid sign-in response."));
  if (!answer.is_object() || !answer.contains("token") || !answer["token"].is_string()) {
    return tl::make_unexpected(std::string("No session was returned by the auth server."));
  }
  return answer["token"].get<std::string>();
}

asio::awaitable<tl::expected<Json, std::string>> start_desktop_sign_in(shell::AppHandle& app, DesktopAuthState& auth) {
  Pkce pkce = make_pkce();
  const Json body = {{"challenge", pkce.challenge}, {"scheme", auth.identifier}};
  http::Request request = json_post(auth, "/api/desktop/start", body);
  auto reply = co_await post(auth, std::move(request));
  if (!reply) co_return tl::make_unexpected(std::string("Cannot reach the Olvarn auth server. Start it and try again."));
  auto read = read_start_reply(reply->status, reply->body, auth.origin);
  if (!read) co_return tl::make_unexpected(std::move(read.error()));
  const std::string url_text = std::move(read->url);
  {
    std::lock_guard lock(auth.pending_mutex);
    // Stored before the browser opens, because the link may come back at once and finish_sign_in
    // would find nothing to match. It replaces an earlier attempt, whose link is then refused; a
    // start that failed above leaves the earlier one in place.
    auth.pending = PendingSignIn{std::move(read->flow), pkce.verifier, auth.clock.now()};
  }
  if (!app.open_url(url_text)) {
    std::lock_guard lock(auth.pending_mutex);
    // No browser opened, so no link will come for this attempt.
    auth.pending.reset();
    co_return tl::make_unexpected(std::string("Could not open your system browser. Please try again."));
  }
  co_return Json{{"redirect", false}};
}

asio::awaitable<tl::expected<void, std::string>> finish_sign_in(runtime::Runtime& rt, DesktopAuthState& auth,
                                                                std::string_view url_text, shell::AppHandle* app) {
  const std::string invalid = "Olvarn received an invalid sign-in link. Please start sign-in again.";
  // url and query are views into url_text, so the caller must keep that text alive;
  // complete_sign_in does so by owning the string.
  auto url = boost::urls::parse_uri(url_text);
  // Only the link's scheme is lowered, so the identifier itself has to be lower case to match.
  if (!url || platform::ascii_lower(url->scheme()) != auth.identifier || !url->has_authority() ||
      url->encoded_host() != "auth" ||
      url->encoded_path() != "/callback" || url->has_userinfo() || url->has_port() || url->has_fragment()) {
    co_return tl::make_unexpected(invalid);
  }
  const std::string_view query = url->has_query() ? std::string_view(url->encoded_query()) : std::string_view();
  const auto flow = query_member(query, "flow");
  if (!flow) co_return tl::make_unexpected(std::string("Missing sign-in state."));

  PendingSignIn attempt;
  {
    std::lock_guard lock(auth.pending_mutex);
    const auto now = auth.clock.now();
    // The age is cut to whole seconds and must be strictly below kSignInWindow. A clock that now
    // reads earlier than started, as after being set back, counts as fresh.
    const bool fresh = auth.pending && (now < auth.pending->started ||
                                        std::chrono::duration_cast<std::chrono::seconds>(now - auth.pending->started) <
                                            kSignInWindow);
    // A refused link leaves pending untouched, so a stale link from an older attempt cannot spoil
    // the one in progress.
    if (!auth.pending || auth.pending->flow != *flow || !fresh) {
      co_return tl::make_unexpected(
          std::string("This sign-in link expired or belongs to another attempt. Please retry in Olvarn."));
    }
    // Taken and cleared under the same lock as the check, so of two deliveries of one link only
    // the first goes on. Any failure from here on needs a new start.
    attempt = std::move(*auth.pending);
    auth.pending.reset();
  }
  // Looked at only after the flow has matched, so an error link for another attempt cannot end
  // this one.
  if (query_member(query, "error")) {
    co_return tl::make_unexpected(
        std::string("Google sign-in was cancelled or could not be completed. Please try again."));
  }
  const auto code = query_member(query, "code");
  if (!code) co_return tl::make_unexpected(std::string("The sign-in link is incomplete. Please retry."));

  // The verifier leaves the program only here. It lets the server check that whoever redeems the
  // code also made the challenge sent at the start.
  const Json body = {{"code", *code}, {"flow", *flow}, {"verifier", attempt.verifier}};
  http::Request request = json_post(auth, "/api/desktop/exchange", body);
  auto reply = co_await post(auth, std::move(request));
  if (!reply) co_return tl::make_unexpected(std::string("Could not finish sign-in. Check the auth server and retry."));
  auto token_read = read_exchange_reply(reply->status, reply->body);
  if (!token_read) co_return tl::make_unexpected(std::move(token_read.error()));
  const std::string token = std::move(*token_read);
  const SessionEntry entry{auth.store, auth.identifier, auth.origin};
  auto save = save_sign_in_token(rt, entry, token, app);
  auto saved = co_await std::move(save);
  if (!saved) co_return tl::make_unexpected(saved.error());
  co_return tl::expected<void, std::string>{};
}

// The task runs detached from handle_deep_links, so it takes its own copy of the link; app is a
// reference and must outlive it.
asio::awaitable<void> complete_sign_in(shell::AppHandle& app, std::string url) {
  auto auth = app.states().try_get<DesktopAuthState>();
  // This outcome is reported as it stands when no sign-in state is registered.
  tl::expected<void, std::string> outcome =
      tl::make_unexpected(std::string("Olvarn received an invalid sign-in link. Please start sign-in again."));
  if (auth) {
    // The attempt may already be taken when something unforeseen fails: the page hears of it all
    // the same, or it would wait for this event for ever.
    try {
      outcome = co_await finish_sign_in(app.runtime(), *auth, url, &app);
    } catch (const boost::system::system_error& error) {
      // Cancellation is passed on, so in that case the window is not raised and no event is sent.
      // This handler must come before the one for std::exception, which is a base of system_error.
      if (error.code() == asio::error::operation_aborted) throw;
      OLVARN_ERROR(kTarget, "sign-in failed unexpectedly: {}", error.what());
      outcome = tl::make_unexpected(std::string("Could not finish sign-in. Check the auth server and retry."));
    } catch (const std::exception& error) {
      OLVARN_ERROR(kTarget, "sign-in failed unexpectedly: {}", error.what());
      outcome = tl::make_unexpected(std::string("Could not finish sign-in. Check the auth server and retry."));
    }
  }
  focus_main_window(app);
  Json payload = {{"success", outcome.has_value()}};
  // The message is present only when success is false.
  if (!outcome) payload["message"] = outcome.error();
  app.emit("vyr:auth-completed", payload);
}

void cancel_desktop_sign_in(DesktopAuthState& auth) {
  std::lock_guard lock(auth.pending_mutex);
  // A link arriving later is refused as expired or foreign. A finish_sign_in that has already
  // taken the attempt is not stopped.
  auth.pending.reset();
}

void focus_main_window(shell::AppHandle& app) { app.present_window("main"); }

// The result has three meanings: "plan" names a target, an empty string is a valid open link
// without one, and nullopt means it is no open link, so handle_deep_links treats it as a sign-in
// link.
std::optional<std::string> open_link_target(std::string_view url_text, std::string_view scheme) {
  auto url = boost::urls::parse_uri(url_text);
  if (!url || platform::ascii_lower(url->scheme()) != scheme || !url->has_authority() || url->encoded_host() != "open" ||
      url->has_userinfo() || url->has_port() || url->has_query() || url->has_fragment()) {
    return std::nullopt;
  }
  const std::string_view path = url->encoded_path();
  if (path.empty() || path == "/") return std::string();
  if (path == "/plan" || path == "/plan/") return std::string("plan");
  return std::nullopt;
}

void handle_deep_links(shell::AppHandle& app, const std::vector<std::string>& urls) {
  auto auth = app.states().try_get<DesktopAuthState>();
  const std::string scheme = auth ? auth->identifier : std::string("com.vyr.app");
  for (const auto& url : urls) {
    if (auto target = open_link_target(url, scheme)) {
      focus_main_window(app);
      OLVARN_INFO(kTarget, "deeplink.open target={}", target->empty() ? "none" : target->c_str());
      if (*target == "plan") app.emit("vyr:open", Json{{"target", "plan"}});
      continue;
    }
    // Each link gets a task of its own and the loop does not wait, so several may overlap;
    // pending_mutex decides which of them takes the attempt.
    auto task = complete_sign_in(app, url);
    app.runtime().spawn_detached(std::move(task), "sign-in");
  }
}

void listen_deep_links(shell::AppHandle& app, const Json& payload) {
  if (!payload.is_array()) return;
  std::vector<std::string> urls;
  for (const auto& item : payload) {
    // The batch is all or nothing: a single item that is no string or no valid URI drops every
    // link, as none is handled before the loop has ended.
    if (!item.is_string()) return;
    const std::string text = item.get<std::string>();
    if (!boost::urls::parse_uri(text)) return;
    urls.push_back(text);
  }
  handle_deep_links(app, urls);
}

}  // namespace olvarn::desktop_auth
