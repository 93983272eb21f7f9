// Billing pages against the stand-in Olvarn server over TLS: identifiers, the page address check,
// server reasons and the texts the page is given.
#include "billing/billing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server_api/tunnel_host.hpp"

namespace {

using namespace olvarn;
using billing::BillingInterval;
using billing::PackCheckout;
using billing::PlanCheckout;
using billing::Portal;
using Json = nlohmann::json;
using ::testing::HasSubstr;

// The fallback for plan and pack checkouts when neither a known reason nor a 401 gives a better
// text. The portal has its own, below.
constexpr std::string_view kCheckoutText = "Could not open the checkout page. Please retry.";
constexpr std::string_view kPortalText = "Could not open your billing page. Please retry.";

// Runs a whole billing request: the identifier check, the POST through the tunnel, the check of
// the returned address, and the hand-over to app, which records the addresses it is asked to open.
// Tests script the server with answer() or answer_url() before they call open().
class Billing : public tunnel_test::ServerFixture {
 protected:
  // Returns nothing on success, since the result is the opened page; on failure it holds the text
  // for the user.
  tl::expected<void, std::string> open(billing::BillingRequest request) {
    return run(billing::open_billing(server_api::ApiTunnel{*client, session(), &rt}, app, std::move(request)));
  }
  // Scripts POST only, the method both billing paths use. A later call for the same path takes the
  // place of the earlier one, which the loops below rely on.
  void answer(const std::string& path, int status, std::string body, std::string type = "application/json") {
    server.reply("POST", path, status, {{"Content-Type", std::move(type)}}, std::move(body));
  }
  // The successful form of a reply: status 200 and an object whose url member is the page to open.
  void answer_url(const std::string& path, const std::string& url) {
    answer(path, 200, Json{{"url", url}}.dump());
  }
};

// An identifier starts with a lower-case letter, goes on with lower-case letters, digits or
// hyphens, and is 1 to 40 characters long.
TEST(BillingRules, CatalogIdentifiers) {
  // The last one has exactly 40 characters; its twin among the refused ones adds a k and has 41.
  for (const char* id : {"pro", "pro-2", "a", "x0-y1", "abcdefghijabcdefghijabcdefghijabcdefghij"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(billing::is_catalog_id(id));
  }
  for (const char* id : {"", "Pro", "2pro", "-pro", "pro_2", "pro 2", "abcdefghijabcdefghijabcdefghijabcdefghijk",
                         "pr\xC3\xB6"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(billing::is_catalog_id(id));
  }
}

// An address passes when scheme, host and port match the server's origin and the path is
// /api/billing/go/ plus a single segment. A query may follow; user information and a fragment may
// not.
TEST(BillingRules, PageAddresses) {
  const std::string origin = "https://api.example.com";
  // The origin is compared by meaning, not as text: host names ignore case, and 443 is the default
  // port of https, so naming it changes nothing.
  for (const char* url : {"https://api.example.com/api/billing/go/abc", "https://API.example.com/api/billing/go/abc",
                          "https://api.example.com:443/api/billing/go/abc",
                          "https://api.example.com/api/billing/go/abc?session=1&x=2"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(billing::is_billing_page(url, origin));
  }
  // A plain prefix test would accept several of these, such as go/a/b or go/.., because they start
  // with the right text. A browser turns go/.. into /api/billing/, which lies outside the gateway.
  for (const char* url : {"https://other.example.com/api/billing/go/abc", "http://api.example.com/api/billing/go/abc",
                          "https://api.example.com:8443/api/billing/go/abc",
                          "https://user:pw@api.example.com/api/billing/go/abc",
                          "https://user@api.example.com/api/billing/go/abc",
                          "https://api.example.com/api/billing/go/abc#top", "https://api.example.com/api/billing/go/",
                          "https://api.example.com/api/billing/go/a/b", "https://api.example.com/api/billing/go",
                          "https://api.example.com/api/billing/other/abc", "/api/billing/go/abc", "not a url",
                          "https:///api/billing/go/abc",
                          // Dot segments, also escaped, that the browser resolves out of the gateway.
                          "https://api.example.com/api/billing/go/..", "https://api.example.com/api/billing/go/%2e%2e",
                          "https://api.example.com/api/billing/go/%2E%2e?x=1", "https://api.example.com/api/billing/go/.",
                          "https://api.example.com/api/billing/go/%2e"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(billing::is_billing_page(url, origin));
  }
}

TEST_F(Billing, OpensTheCheckedPageAndSendsTheRequestOfEachKind) {
  signed_in();
  // The words one-time-7 make the address easy to find again: the last check of the loop searches
  // the log for them.
  const std::string page = origin + "/api/billing/go/one-time-7?s=1";
  answer_url("/api/billing/checkout", page);
  answer_url("/api/billing/portal", page);
  struct Case {
    const char* kind;
    billing::BillingRequest request;
    std::string path;
    // The exact text sent, with members in alphabetical order. The portal has nothing to say and
    // still sends an empty object.
    std::string body;
  };
  const std::vector<Case> cases = {
      {"plan", PlanCheckout{"pro-2", BillingInterval::year}, "/api/billing/checkout",
       R"({"interval":"year","kind":"plan","planId":"pro-2"})"},
      {"pack", PackCheckout{"hours-10"}, "/api/billing/checkout", R"({"kind":"pack","packId":"hours-10"})"},
      {"portal", Portal{}, "/api/billing/portal", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    server.clear_requests();
    auto opened = open(c.request);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_EQ(server.requests().size(), 1u);
    const auto seen = server.requests();
    const auto& r = seen[0];
    EXPECT_EQ(r.target, c.path);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
    // The device header belongs to the billing.me route of the API tunnel and must not go along
    // with checkout or portal requests.
    EXPECT_EQ(r.header_count("X-Vyr-Device"), 0u);
    EXPECT_EQ(app.opened_urls().back(), page);
    EXPECT_THAT(logs.lines().back(), HasSubstr(std::string("billing.open kind=") + c.kind + " status=ok ms="));
    EXPECT_EQ(logs.lines().back().find("one-time"), std::string::npos);  // the address is never logged
  }
}

// The identifier is checked before anything is sent, and the log shows a dash instead of the kind.
// The last request proves that packs follow the same rule as plans.
TEST_F(Billing, InvalidIdentifiersSendNothing) {
  signed_in();
  const std::vector<billing::BillingRequest> requests = {
      PlanCheckout{"Pro", BillingInterval::month}, PlanCheckout{"1pro", BillingInterval::month},
      PlanCheckout{"", BillingInterval::month}, PlanCheckout{std::string(41, 'p'), BillingInterval::month},
      PackCheckout{"hours_10"}};
  for (const auto& request : requests) {
    auto opened = open(request);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Invalid billing request.");
    EXPECT_THAT(logs.lines().back(), HasSubstr("billing.open kind=- status=invalid"));
  }
  EXPECT_TRUE(server.requests().empty());
}

// The same address rules as above, now through the whole flow: the server answers 200, yet the
// browser must stay closed.
TEST_F(Billing, PagesOutsideTheGatewayAreNotOpened) {
  signed_in();
  const std::string host_port = origin.substr(std::string("https://").size());
  const std::string port = host_port.substr(host_port.find(':') + 1);
  // Each address departs from the accepted form in one respect, so a failing row points to the
  // rule that was lost.
  const std::vector<std::string> urls = {
      "https://localhost:" + port + "/api/billing/go/x",  // another host name for the same machine
      "http://" + host_port + "/api/billing/go/x",
      "https://127.0.0.1:1/api/billing/go/x",
      "https://me@" + host_port + "/api/billing/go/x",
      origin + "/api/billing/go/x#frag",
      origin + "/api/billing/go/",
      origin + "/api/billing/go/x/y",
      origin + "/api/billing/go/%2e%2e",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    answer_url("/api/billing/checkout", url);
    answer_url("/api/billing/portal", url);
    auto plan = open(PlanCheckout{"pro", BillingInterval::month});
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), kCheckoutText);
    // Logged like an unreadable body: the status is the server's 200, and the refusal shows only
    // as body=unexpected.
    EXPECT_THAT(logs.lines().back(), HasSubstr("billing.open kind=plan status=200 body=unexpected ms="));
    auto portal = open(Portal{});
    ASSERT_FALSE(portal);
    EXPECT_EQ(portal.error(), kPortalText);
  }
  EXPECT_TRUE(app.opened_urls().empty());
}

// Shows which text wins. A known reason comes first, even with a 401 or 429; next, a 401 asks for
// a sign-in; everything else gets the fallback of the request's kind.
TEST_F(Billing, ServerOutcomesBecomeTheirTexts) {
  signed_in();
  struct Case {
    const char* why;
    int status;
    std::string body;
    std::string type;
    std::string text;
    // What follows the kind in the log line. Where it reads "status=409 ms=", the duration comes
    // right after the status, which proves that no reason was logged.
    std::string log;
  };
  // A reason in capitals or one that isn't text is ignored altogether. An unknown but well-formed
  // one, such as expired or slow-down, is logged but doesn't change the text.
  const std::vector<Case> cases = {
      {"already subscribed", 409, R"({"reason":"already-subscribed"})", "application/json",
       "You already have this plan. Manage it in Plan and usage.", "status=409 reason=already-subscribed"},
      {"no billing account", 404, R"({"reason":"no-billing-account"})", "application/json",
       "There's no subscription to manage yet.", "status=404 reason=no-billing-account"},
      {"billing unavailable", 503, R"({"reason":"billing-unavailable"})", "application/json",
       "Purchases aren't available right now. Try again later.", "status=503 reason=billing-unavailable"},
      {"reason in capitals", 409, R"({"reason":"Already-Subscribed"})", "application/json", std::string(kCheckoutText),
       "status=409 ms="},
      {"reason not text", 409, R"({"reason":7})", "application/json", std::string(kCheckoutText), "status=409 ms="},
      {"reason before 401", 401, R"({"reason":"not-for-sale"})", "application/json", "That isn't for sale right now.",
       "status=401 reason=not-for-sale"},
      {"401 unknown reason", 401, R"({"reason":"expired"})", "application/json", "Sign in to continue.",
       "status=401 reason=expired"},
      {"401 without a body", 401, "", "application/json", "Sign in to continue.", "status=401 ms="},
      {"500 html", 500, "<html>down</html>", "text/html", std::string(kCheckoutText), "status=500 ms="},
      {"200 without url", 200, R"({"link":"x"})", "application/json", std::string(kCheckoutText),
       "status=200 body=unexpected"},
      {"200 url not text", 200, R"({"url":5})", "application/json", std::string(kCheckoutText),
       "status=200 body=unexpected"},
      {"200 html", 200, "<html/>", "text/html", std::string(kCheckoutText), "status=200 body=unexpected"},
      {"rate limited", 429, R"({"message":"Too many requests"})", "application/json", std::string(kCheckoutText),
       "status=429 ms="},
      {"rate limited with a reason", 429, R"({"reason":"slow-down"})", "application/json",
       std::string(kCheckoutText), "status=429 reason=slow-down"},
      {"rate limited with a known reason", 429, R"({"reason":"billing-unavailable"})", "application/json",
       "Purchases aren't available right now. Try again later.", "status=429 reason=billing-unavailable"},
      // A rate limit's body may hold a page address: it is never opened.
      {"rate limited with a page", 429, Json{{"url", origin + "/api/billing/go/p1"}}.dump(), "application/json",
       std::string(kCheckoutText), "status=429 ms="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    answer("/api/billing/checkout", c.status, c.body, c.type);
    auto opened = open(PackCheckout{"hours-10"});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.text);
    EXPECT_THAT(logs.lines().back(), HasSubstr("billing.open kind=pack " + c.log));
  }
  // Repeats the rate limit for the portal, as the loop only used a pack and so only saw the
  // checkout text.
  answer("/api/billing/portal", 429, R"({"message":"Too many requests"})");
  auto portal = open(Portal{});
  ASSERT_FALSE(portal);
  EXPECT_EQ(portal.error(), kPortalText);
  EXPECT_THAT(logs.lines().back(), HasSubstr("billing.open kind=portal status=429 ms="));
  // Covers all the replies above, including the 429 that carried a valid page address.
  EXPECT_TRUE(app.opened_urls().empty());
}

TEST_F(Billing, SignedOutUnreachableAndNoBrowser) {
  // Has to run before signed_in(), and ends without a request to the server.
  auto signed_out = open(Portal{});
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "Sign in to continue.");
  EXPECT_THAT(logs.lines().back(), HasSubstr("billing.open kind=portal status=signed-out"));
  EXPECT_TRUE(server.requests().empty());

  signed_in();
  // The address is a valid one, so the failure that follows can only come from the browser.
  answer_url("/api/billing/portal", origin + "/api/billing/go/p1");
  app.browser_works = false;
  auto no_browser = open(Portal{});
  ASSERT_FALSE(no_browser);
  EXPECT_EQ(no_browser.error(), "Could not open your system browser. Please try again.");
  EXPECT_THAT(logs.lines().back(), HasSubstr("billing.open kind=portal status=no-browser ms="));

  // Stopped last, since the browser case needs an answer. The connection fails before any page is
  // known, so the browser setting no longer matters.
  server.stop();
  auto unreachable = open(Portal{});
  ASSERT_FALSE(unreachable);
  // Worded differently from the API tunnel's text for the same failure, so the two can't share one
  // constant.
  EXPECT_EQ(unreachable.error(), "Cannot reach the Olvarn server. Check your connection and retry.");
  EXPECT_THAT(logs.lines().back(), HasSubstr("billing.open kind=portal status=unreachable ms="));
}

}  // namespace
