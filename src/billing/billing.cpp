/*
 * Turns a billing request into one POST to the server and opens the address from the reply in the
 * system browser. open_billing drives the steps: ask_for checks the request and builds path and
 * body, the session is read, the call is made, and read_billing_reply turns the reply into a page
 * or a sentence. An address reaches the browser only after is_billing_page has accepted it. No
 * state is kept between calls.
 */
#include "billing/billing.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"  // g++ 12 misreads Boost.URL's accessors
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#pragma GCC diagnostic pop

#include <array>
#include <chrono>
#include <utility>

#include "http/origin.hpp"
#include "logging/log.hpp"
#include "runtime/clock.hpp"
#include "shell/ipc.hpp"

namespace olvarn::billing {
namespace {

using Json = nlohmann::json;
constexpr std::string_view kTarget = "vyr_lib::billing";
constexpr std::size_t kReplyLimit = 1'048'576;
constexpr std::string_view kGatewayPath = "/api/billing/go/";

// A code that is missing here still reaches the log through `reason`; the user then gets the
// general sentence for the kind of call.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kReasonTexts{{
    {"already-subscribed", "You already have this plan. Manage it in Plan and usage."},
    {"no-billing-account", "There's no subscription to manage yet."},
    {"billing-unavailable", "Purchases aren't available right now. Try again later."},
    {"not-for-sale", "That isn't for sale right now."},
}};

// Compares ASCII ranges directly, so the locale has no effect and bytes of non-ASCII characters
// are refused.
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

struct Ask {
  std::string_view kind;  // the log word
  std::string path;
  Json body;
};

// None means an id that breaks the catalog rule, found before any session or network work. The
// portal request carries no id, so it passes and posts an empty object.
std::optional<Ask> ask_for(const BillingRequest& request) {
  if (const auto* plan = std::get_if<PlanCheckout>(&request)) {
    if (!is_catalog_id(plan->planId)) return std::nullopt;
    const char* interval = plan->interval == BillingInterval::year ? "year" : "month";
    Json body = {{"interval", interval}, {"kind", "plan"}, {"planId", plan->planId}};
    return Ask{"plan", "/api/billing/checkout", std::move(body)};
  }
  if (const auto* pack = std::get_if<PackCheckout>(&request)) {
    if (!is_catalog_id(pack->packId)) return std::nullopt;
    return Ask{"pack", "/api/billing/checkout", Json{{"kind", "pack"}, {"packId", pack->packId}}};
  }
  return Ask{"portal", "/api/billing/portal", Json::object()};
}

// The reply's reason when it follows the reason rule.
std::optional<std::string> reason_of(const Json& body) {
  // The checks run in this order because [] on a const object needs the key to be there, and
  // get<std::string> throws on another type.
  if (!body.is_object() || !body.contains("reason") || !body["reason"].is_string()) return std::nullopt;
  std::string reason = body["reason"].get<std::string>();
  if (!is_reason_code(reason)) return std::nullopt;
  return reason;
}

}  // namespace

// "pro-2" passes; "2pro" and "Pro" fail on their first character. The empty test must come first,
// as front() needs a character.
bool is_catalog_id(std::string_view id) {
  if (id.empty() || id.size() > 40 || !is_lower(id.front())) return false;
  for (const char c : id) {
    if (!is_lower(c) && !(c >= '0' && c <= '9') && c != '-') return false;
  }
  return true;
}

// Stricter than a catalog id: "not-for-sale" passes, "error-2" fails on its digit. What passes has
// no spaces, quotes or line breaks and can go into a log line as it is.
bool is_reason_code(std::string_view reason) {
  if (reason.empty() || reason.size() > 40 || !is_lower(reason.front())) return false;
  for (const char c : reason) {
    if (!is_lower(c) && c != '-') return false;
  }
  return true;
}

bool is_billing_page(std::string_view url_text, std::string_view origin) {
  auto url = boost::urls::parse_uri(url_text);
  if (!url || !url->has_authority() || url->encoded_host().empty()) return false;
  if (url->has_userinfo() || url->has_fragment()) return false;
  // Compared as plain text, so `origin` must be spelled exactly as url_origin writes it.
  if (http::url_origin(*url) != origin) return false;
  // The path as written and as the browser goes there, with its dot segments ("..", also escaped
  // as "%2e%2e") resolved: both must be one segment below the gateway.
  boost::urls::url resolved(*url);
  resolved.normalize_path();
  // Checking one form is not enough: "/api/billing/go/%2e%2e" has one segment as written, but
  // resolves to "/api/billing/", which no longer starts with the gateway path. A query is left out
  // of both forms and so does not matter here.
  for (const std::string_view path : {std::string_view(url->encoded_path()), std::string_view(resolved.encoded_path())}) {
    if (!path.starts_with(kGatewayPath)) return false;
    const std::string_view segment = path.substr(kGatewayPath.size());
    if (segment.empty() || segment.find('/') != std::string_view::npos) return false;
  }
  return true;
}

BillingReply read_billing_reply(std::string_view kind, std::uint16_t status, const Json* body,
                                std::string_view origin) {
  BillingReply out;
  // Set before anything is read, so each return below that finds no page already has a sentence.
  // It is cleared only together with setting `url`.
  out.failure = kind == "portal" ? "Could not open your billing page. Please retry."
                                 : "Could not open the checkout page. Please retry.";
  if (status >= 200 && status <= 299) {
    if (body && body->is_object() && body->contains("url") && (*body)["url"].is_string()) {
      std::string url = (*body)["url"].get<std::string>();
      if (is_billing_page(url, origin)) {
        out.url = std::move(url);
        out.failure.clear();
      }
    }
    // A 2xx reply without an acceptable address ends here with the general sentence; a "reason" in
    // it is not read.
    return out;
  }
  if (body) out.reason = reason_of(*body);
  if (out.reason) {
    for (const auto& [code, text] : kReasonTexts) {
      if (*out.reason == code) {
        out.failure = text;
        return out;
      }
    }
  }
  // A 401 with a reason from the table has already returned with that reason's text, so the
  // sign-in sentence covers the other 401 replies.
  if (status == 401) out.failure = server_api::kSignIn;
  return out;
}

boost::asio::awaitable<tl::expected<void, std::string>> open_billing(server_api::ApiTunnel tunnel,
                                                                    shell::AppHandle& app, BillingRequest request) {
  auto ask = ask_for(request);
  if (!ask) {
    OLVARN_WARN(kTarget, "billing.open kind=- status=invalid");
    co_return tl::make_unexpected(std::string("Invalid billing request."));
  }
  // The view points at a string literal from ask_for, so it stays valid after path and body are
  // moved out of `ask`.
  const std::string_view kind = ask->kind;
  auto session = server_api::read_session(tunnel, false);
  auto auth = co_await std::move(session);
  if (!auth) {
    OLVARN_INFO(kTarget, "billing.open kind={} status=signed-out", kind);
    co_return tl::make_unexpected(std::string(server_api::kSignIn));
  }

  const auto start = std::chrono::steady_clock::now();
  auto call = server_stream::request_server_json(tunnel.client, std::move(*auth), "POST", std::move(ask->path),
                                                 std::move(ask->body), kReplyLimit);
  auto reply = co_await std::move(call);

  // Only a failed read counts as unreachable. Other errors go on with their status and a null
  // body, so the sentence then follows from kind and status.
  if (!reply && reply.error().kind == server_stream::ServerReplyError::Kind::readFailed) {
    OLVARN_WARN(kTarget, "billing.open kind={} status=unreachable ms={}", kind, runtime::ms_since(start));
    co_return tl::make_unexpected(std::string("Cannot reach the Olvarn server. Check your connection and retry."));
  }
  const std::uint16_t status = reply ? reply->status : reply.error().status;
  BillingReply read = read_billing_reply(kind, status, reply ? &reply->body : nullptr, tunnel.session.origin);
  if (read.url) {
    if (!app.open_url(*read.url)) {
      OLVARN_WARN(kTarget, "billing.open kind={} status=no-browser ms={}", kind, runtime::ms_since(start));
      co_return tl::make_unexpected(std::string("Could not open your system browser. Please try again."));
    }
    OLVARN_INFO(kTarget, "billing.open kind={} status=ok ms={}", kind, runtime::ms_since(start));
    co_return tl::expected<void, std::string>{};
  }
  // A success status without a page means the body had the wrong shape or its address was refused.
  // It is logged as unexpected, since the status alone would look like success.
  if (status >= 200 && status <= 299) {
    OLVARN_WARN(kTarget, "billing.open kind={} status={} body=unexpected ms={}", kind, status,
                runtime::ms_since(start));
  } else if (read.reason) {
    OLVARN_WARN(kTarget, "billing.open kind={} status={} reason={} ms={}", kind, status, *read.reason,
                runtime::ms_since(start));
  } else {
    OLVARN_WARN(kTarget, "billing.open kind={} status={} ms={}", kind, status, runtime::ms_since(start));
  }
  co_return tl::make_unexpected(std::move(read.failure));
}

}  // namespace olvarn::billing
