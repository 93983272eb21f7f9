// Billing pages: a plan checkout, a pack checkout or the billing portal, opened in the system
// browser on a one-time address that the Olvarn server hands out.
//
//   auto opened = co_await open_billing(tunnel, app, BillingRequest{PlanCheckout{"pro", BillingInterval::month}});
//   if (!opened) return fail(opened.error());     // one finished sentence
//
// The address must point back to the server's own billing gateway (same origin, no user info, no
// fragment, the path "/api/billing/go/" and one segment); it is opened once and never shown,
// stored or logged. Every call logs one "billing.open" line under "vyr_lib::billing".
//
// Thread safety: any number of calls at once, sharing only the HTTP client.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "server_api/api_tunnel.hpp"

namespace olvarn::shell {
class AppHandle;
}

namespace olvarn::billing {

enum class BillingInterval : std::uint8_t { month, year };

struct PlanCheckout {
  std::string planId;
  BillingInterval interval = BillingInterval::month;
};
struct PackCheckout {
  std::string packId;
};
struct Portal {};

// The page's request, tagged by "kind": "plan", "pack" or "portal".
using BillingRequest = std::variant<PlanCheckout, PackCheckout, Portal>;

// 1 to 40 characters: a lower-case letter, then lower-case letters, digits and "-".
[[nodiscard]] bool is_catalog_id(std::string_view id);
// A server failure reason: 1 to 40 characters, a lower-case letter, then lower-case letters and "-".
[[nodiscard]] bool is_reason_code(std::string_view reason);
// Whether `url` is a one-time billing page of the server at `origin` (no trailing "/").
[[nodiscard]] bool is_billing_page(std::string_view url, std::string_view origin);

// What the server's reply to a billing call means: the page to open, or the sentence to show.
struct BillingReply {
  std::optional<std::string> url;     // a billing page of the server (is_billing_page), to open
  std::optional<std::string> reason;  // the failure reason the reply gave, when it follows the rule
  std::string failure;                // the sentence when there is no page
};
// Reads a reply of `status` (with its JSON body, null when it could not be read) to a call of
// `kind` ("plan", "pack" or "portal") on the server at `origin`.
[[nodiscard]] BillingReply read_billing_reply(std::string_view kind, std::uint16_t status,
                                              const nlohmann::json* body, std::string_view origin);

// Nothing once the page is open in the browser, or the sentence that says why not.
boost::asio::awaitable<tl::expected<void, std::string>> open_billing(server_api::ApiTunnel tunnel,
                                                                    shell::AppHandle& app, BillingRequest request);

}  // namespace olvarn::billing
