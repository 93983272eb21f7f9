// The API tunnel against the stand-in Olvarn server over TLS: the allow-list, body rules and
// limits, reply limits and how replies and failures reach the page.
#include "server_api/api_tunnel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json_read.hpp"
#include "server_api/api_reply.hpp"
#include "server_api/tunnel_host.hpp"

namespace {

using namespace olvarn;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_support::Exchange;
using test_support::RecordedRequest;
using ::testing::Contains;
using ::testing::HasSubstr;

// All three identifiers are lower-case and have the version digit 4 at index 14. At index 19 they
// hold 8, 9 and a, so the forwarded routes also cover three of the variant digits a version 4 UUID
// may have.
constexpr std::string_view kKb = "0b1c2d3e-4f50-4a61-8b72-93a4b5c6d7e8";
constexpr std::string_view kDoc = "9f8e7d6c-5b4a-4c3d-9e2f-1a0b9c8d7e6f";
constexpr std::string_view kId = "12345678-9abc-4def-a012-3456789abcde";

// Joins up to five pieces into one path. Unused pieces default to empty and add nothing, so
// p("/meetings/", kId) gives the bare route and a third argument "/notes" extends it.
std::string p(std::string_view a, std::string_view b = {}, std::string_view c = {}, std::string_view d = {},
              std::string_view e = {}) {
  return std::string(a) + std::string(b) + std::string(c) + std::string(d) + std::string(e);
}

// A JSON object whose compact text is exactly `bytes` long: {"t":"xx…"}.
Json object_of_size(std::size_t bytes) { return Json{{"t", std::string(bytes - 8, 'x')}}; }

// Starts from a complete body that the documents.source route accepts and applies the changes on
// top, so that each case differs from a valid body only in the members it names. A new key is
// added, which is how the sixth-member case is made.
Json source(Json changes = Json::object()) {
  Json body = {{"indexRevision", 3}, {"chunkPosition", 0}, {"quote", "A line"}, {"page", 12}, {"heading", "Intro"}};
  for (auto& [key, value] : changes.items()) {
    // The text "<remove>" is a marker and never ends up in the body. Null can't serve as the
    // marker, because a member set to null is a case of its own: source({{"heading", nullptr}})
    // keeps the key, while "<remove>" drops it.
    if (value.is_string() && value.get<std::string>() == "<remove>") {
      body.erase(key);
    } else {
      body[key] = value;
    }
  }
  return body;
}

// Drives the tunnel from the page's side. A test sets the sign-in state, may script a reply with
// server.reply, makes a request through call(), then checks three things: the text given to the
// page, what the server recorded, and the last log line.
class ApiTunnel : public tunnel_test::ServerFixture {
 protected:
  void SetUp() override {
    // The base class has to prepare first, because the catch-all route below is added to the
    // server it provides.
    ServerFixture::SetUp();
    // Every API path answers with what it received.
    server.on("*", "/api/*", [](const RecordedRequest& request, Exchange& out) {
      // Echoing the path proves that the reply belongs to the request just made. A test that needs
      // another status or body scripts a reply for its exact path, which then answers in place of
      // this one.
      out.respond(200, {{"Content-Type", "application/json"}}, Json{{"seen", request.path}}.dump());
    });
  }

  // Built anew for every call, so a test can change the sign-in or the store between two calls
  // without keeping an old tunnel around.
  server_api::ApiTunnel tunnel() { return server_api::ApiTunnel{*client, session(), &rt}; }

  // Runs one request to its end and returns either the reply text for the page or the error text.
  // Leaving out the body means std::nullopt, which the routes treat differently from an empty
  // object: the deletion code needs {} and is refused without it.
  tl::expected<std::string, std::string> call(std::string method, std::string path,
                                              std::optional<Json> body = std::nullopt) {
    return run(server_api::api_request(tunnel(), std::move(method), std::move(path), std::move(body)));
  }
};

struct Forwarded {
  // Also the route word that the log uses; the test singles out billing.me by it.
  const char* name;
  std::string method;
  std::string path;
  // std::nullopt means that nothing is sent, and then no Content-Type header is expected either.
  std::optional<Json> body;
};

// Holds one valid call for each route and compares the whole request the server saw: method,
// target, headers and body.
TEST_F(ApiTunnel, EveryRouteIsForwardedWithTheCommonHeaders) {
  signed_in();
  const std::vector<Forwarded> cases = {
      {"feedback.create", "POST", "/feedback", Json{{"message", "Nice"}}},
      {"me.update", "PATCH", "/me", Json{{"firstName", "Ada"}}},
      {"me.deletion_code", "POST", "/me/deletion-code", Json::object()},
      {"knowledge_bases.list", "GET", "/knowledge-bases", std::nullopt},
      {"knowledge_bases.create", "POST", "/knowledge-bases", Json{{"name", "Docs"}}},
      {"knowledge_bases.get", "GET", p("/knowledge-bases/", kKb), std::nullopt},
      {"knowledge_bases.update", "PATCH", p("/knowledge-bases/", kKb), Json{{"name", "New"}}},
      {"knowledge_bases.delete", "DELETE", p("/knowledge-bases/", kKb), std::nullopt},
      {"documents.get", "GET", p("/knowledge-bases/", kKb, "/documents/", kDoc), std::nullopt},
      {"documents.delete", "DELETE", p("/knowledge-bases/", kKb, "/documents/", kDoc), std::nullopt},
      {"documents.source", "POST", p("/knowledge-bases/", kKb, "/documents/", kDoc, "/source"), source()},
      {"documents.retry", "POST", p("/knowledge-bases/", kKb, "/documents/", kDoc, "/retry"), Json::object()},
      {"meetings.list", "GET", "/meetings", std::nullopt},
      {"meetings.get", "GET", p("/meetings/", kId), std::nullopt},
      {"meetings.update", "PATCH", p("/meetings/", kId), Json{{"title", "Standup"}}},
      {"meetings.delete", "DELETE", p("/meetings/", kId), std::nullopt},
      {"meetings.notes", "POST", p("/meetings/", kId, "/notes"), Json{{"instructions", "Short"}}},
      {"billing.me", "GET", "/billing/me", std::nullopt},
      {"billing.catalog", "GET", "/billing/catalog", std::nullopt},
      {"billing.extra_usage", "PATCH", "/billing/extra-usage", Json{{"capCents", 500}}},
      {"custom_agents.list", "GET", "/custom-agents", std::nullopt},
      {"custom_agents.templates", "GET", "/custom-agents/templates", std::nullopt},
      {"custom_agents.create", "POST", "/custom-agents", Json{{"name", "Coach"}}},
      {"custom_agents.get", "GET", p("/custom-agents/", kId), std::nullopt},
      {"custom_agents.update", "PATCH", p("/custom-agents/", kId), Json{{"name", "Coach 2"}}},
      {"custom_agents.delete", "DELETE", p("/custom-agents/", kId), std::nullopt},
  };
  // Ties the table to the allow-list: a route added there without a row here stops the test before
  // any call is made.
  ASSERT_EQ(cases.size(), server_api::api_routes().size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the record to the call of this row, so that the size check below also catches a
    // request sent twice.
    server.clear_requests();
    auto reply = call(c.method, c.path, c.body);
    ASSERT_TRUE(reply) << reply.error();
    // The page names paths without the prefix, and the tunnel puts "/api" in front: "/meetings" is
    // seen as "/api/meetings".
    EXPECT_EQ(*reply, server_api::write_api_reply(200, Json{{"seen", "/api" + c.path}}));
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    const RecordedRequest& r = seen[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, "/api" + c.path);
    // The headers are compared as a list, so the additions below have to stay in the order in
    // which the tunnel sends them.
    test_support::StandInHeaders expected = {{"Origin", origin}, {"X-Vyr-Client", "1.5.0"},
                                             {"Authorization", "Bearer tok-1"}};
    // The device header goes out with this one route only; on any other row it would make the
    // comparison fail. The name is wrapped in a string_view because comparing two plain char
    // pointers would compare addresses, not text.
    if (std::string_view(c.name) == "billing.me") expected.push_back({"X-Vyr-Device", "v1.device"});
    expected.push_back({"Accept", "application/json"});
    if (c.body) expected.push_back({"Content-Type", "application/json"});
    EXPECT_EQ(tunnel_test::own_headers(r), expected);
    if (c.body) {
      // The body travels as compact JSON, byte for byte what dump() gives.
      EXPECT_EQ(r.body, c.body->dump());
    } else {
      EXPECT_TRUE(r.body.empty());
    }
  }
  // The search text stops at "ms=" because the duration differs from run to run. The count of one
  // shows that a call leaves a single such line.
  EXPECT_EQ(logs.count("api.request route=billing.me status=200 ms="), 1u);
}

struct Refused {
  const char* why;
  std::string method;
  std::string path;
  std::optional<Json> body;
  // A dash stands for calls that match no route at all; a route name means that the path was
  // allowed but the body broke that route's rules.
  std::string_view log;  // the route word of the log line
};

// Covers both stages of refusal: first method and path against the allow-list, then the body
// against the rules of the matched route. The page gets the same text for both, so only the log
// tells them apart.
TEST_F(ApiTunnel, RefusedCallsSendNothing) {
  signed_in();
  std::string upper(kId);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. Digits and hyphens stay as they are, so only the letters make this identifier differ
  // from kId.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string not_four(kId);
  // Index 14 is the version digit: 12345678-9abc-4def becomes 12345678-9abc-5def, with the rest
  // still well formed.
  not_four[14] = '5';
  std::string nineteen_c(kId);
  // Index 19 is the variant digit, which a version 4 UUID limits to 8, 9, a or b; here a becomes
  // c.
  nineteen_c[19] = 'c';
  // One unit over the limit for notes; the test of passing bodies below holds the other side with
  // exactly 1000.
  const std::string over_1000(1001, 'a');
  // Rows with a dash fail on method or path, the others on the body. The identifier in braces is
  // cut to 34 characters so that it is 36 long with them, the length of a real one, and a check of
  // length alone would let it through. The notes of only spaces include a no-break space, so
  // trimming ASCII blanks is not enough to catch them.
  const std::vector<Refused> cases = {
      {"method in lower case", "patch", "/me", Json::object(), "-"},
      {"unknown path", "GET", "/admin", std::nullopt, "-"},
      {"unknown method", "PUT", "/me", Json::object(), "-"},
      {"upper-case identifier", "GET", p("/meetings/", upper), std::nullopt, "-"},
      {"identifier without the version 4", "GET", p("/meetings/", not_four), std::nullopt, "-"},
      {"identifier with variant c", "GET", p("/meetings/", nineteen_c), std::nullopt, "-"},
      {"identifier in braces", "GET", p("/meetings/{", std::string(kId).substr(0, 34), "}"), std::nullopt, "-"},
      {"query string", "GET", "/meetings?limit=5", std::nullopt, "-"},
      {"trailing slash", "GET", "/meetings/", std::nullopt, "-"},
      {"documents without a document", "GET", p("/knowledge-bases/", kKb, "/documents"), std::nullopt, "-"},
      {"documents with a slash", "GET", p("/knowledge-bases/", kKb, "/documents/"), std::nullopt, "-"},
      {"post on a knowledge base", "POST", p("/knowledge-bases/", kKb), Json::object(), "-"},
      {"more after a route", "GET", p("/meetings/", kId, "/x"), std::nullopt, "-"},
      {"double slash", "GET", "//meetings", std::nullopt, "-"},
      {"deletion code without a body", "POST", "/me/deletion-code", std::nullopt, "me.deletion_code"},
      {"deletion code with a member", "POST", "/me/deletion-code", Json{{"a", 1}}, "me.deletion_code"},
      {"retry with an array", "POST", p("/knowledge-bases/", kKb, "/documents/", kDoc, "/retry"), Json::array(),
       "documents.retry"},
      {"delete with a body", "DELETE", p("/meetings/", kId), Json::object(), "meetings.delete"},
      {"get with a body", "GET", "/meetings", Json{{"a", 1}}, "meetings.list"},
      {"patch without a body", "PATCH", "/me", std::nullopt, "me.update"},
      {"patch with an array", "PATCH", "/me", Json::array({1}), "me.update"},
      {"patch with text", "PATCH", "/me", Json("text"), "me.update"},
      {"notes only spaces", "POST", p("/meetings/", kId, "/notes"), Json{{"instructions", " \t\n\u00a0"}},
       "meetings.notes"},
      {"notes of 1001 units", "POST", p("/meetings/", kId, "/notes"), Json{{"instructions", over_1000}},
       "meetings.notes"},
      {"notes with a second member", "POST", p("/meetings/", kId, "/notes"),
       Json{{"instructions", "x"}, {"other", 1}}, "meetings.notes"},
      {"notes not text", "POST", p("/meetings/", kId, "/notes"), Json{{"instructions", 5}}, "meetings.notes"},
      {"notes with another member only", "POST", p("/meetings/", kId, "/notes"), Json{{"other", "x"}},
       "meetings.notes"},
      {"source page 0", "POST", p("/knowledge-bases/", kKb, "/documents/", kDoc, "/source"), source({{"page", 0}}),
       "documents.source"},
      {"source page 100001", "POST", p("/knowledge-bases/", kKb, "/documents/", kDoc, "/source"),
       source({{"page", 100001}}), "documents.source"},
      {"source revision 0", "POST", p("/knowledge-bases/", kKb, "/documents/", kDoc, "/source"),
       source({{"indexRevision", 0}}), "documents.source"},
      {"source revision with a fraction", "POST", p("/knowledge-bases/", kKb, "/documents/", kDoc, "/source"),
       source({{"indexRevision", 1.5}}), "documents.source"},
      {"source negative chunk", "POST", p("/knowledge-bases/", kKb, "/documents/", kDoc, "/source"),
       source({{"chunkPosition", -1}}), "documents.source"},
      {"source blank quote", "POST", p("/knowledge-bases/", kKb, "/documents/", kDoc, "/source"),
       source({{"quote", "   "}}), "documents.source"},
      {"source heading of 301", "POST", p("/knowledge-bases/", kKb, "/documents/", kDoc, "/source"),
       source({{"heading", std::string(301, 'h')}}), "documents.source"},
      {"source sixth member", "POST", p("/knowledge-bases/", kKb, "/documents/", kDoc, "/source"),
       source({{"extra", 1}}), "documents.source"},
      {"source missing member", "POST", p("/knowledge-bases/", kKb, "/documents/", kDoc, "/source"),
       source({{"heading", "<remove>"}}), "documents.source"},
      {"source heading null", "POST", p("/knowledge-bases/", kKb, "/documents/", kDoc, "/source"),
       source({{"heading", nullptr}}), "documents.source"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto reply = call(c.method, c.path, c.body);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "This request is not allowed.");
    // The status word differs as well: not-allowed when no route matched, bad-body when a route
    // was found and its body refused.
    const std::string line = c.log == "-" ? std::string("api.request route=- status=not-allowed")
                                          : "api.request route=" + std::string(c.log) + " status=bad-body";
    EXPECT_THAT(logs.lines().back(), HasSubstr(line));
  }
  // The record is not cleared between the rows, so this one check covers all of them.
  EXPECT_TRUE(server.requests().empty());
}

// The counterpart to the refused bodies: values right at a limit, and the optional ones. Page and
// chunk position may be null though heading may not, and heading may be empty though a blank quote
// is refused.
TEST_F(ApiTunnel, BodiesAtTheEdgeOfTheirRulesPass) {
  signed_in();
  // 998 letters and one character outside the basic plane: 1000 UTF-16 code units.
  const std::string thousand_units = std::string(998, 'a') + "\xF0\x9F\x98\x80";
  std::string heading;
  // A limit counted in bytes would refuse this heading at its 151st character. The refused case
  // with 301 plain letters shows where the limit really ends.
  for (int i = 0; i < 300; ++i) heading += "\xC3\xA9";  // 300 characters, 600 bytes
  const std::string notes = p("/meetings/", kId, "/notes");
  const std::string src = p("/knowledge-bases/", kKb, "/documents/", kDoc, "/source");
  const std::vector<std::pair<std::string, std::pair<std::string, Json>>> cases = {
      {"empty notes", {notes, Json::object()}},
      {"notes of 1000 units", {notes, Json{{"instructions", thousand_units}}}},
      {"source with nulls", {src, source({{"page", nullptr}, {"chunkPosition", nullptr}})}},
      {"source page 100000", {src, source({{"page", 100000}})}},
      {"source heading of 300 characters", {src, source({{"heading", heading}})}},
      {"source empty heading", {src, source({{"heading", ""}})}},
  };
  for (const auto& [why, call_args] : cases) {
    SCOPED_TRACE(why);
    auto reply = call("POST", call_args.first, call_args.second);
    EXPECT_TRUE(reply) << reply.error();
  }
  EXPECT_EQ(server.requests().size(), cases.size());
}

// A JSON null is a filled optional, yet the tunnel treats it like a missing body: GET, which takes
// no body, accepts it, and PATCH, which needs one, refuses it.
TEST_F(ApiTunnel, NullBodyCountsAsNone) {
  signed_in();
  EXPECT_TRUE(call("GET", "/meetings", Json(nullptr)));
  auto refused = call("PATCH", "/me", Json(nullptr));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This request is not allowed.");
}

TEST_F(ApiTunnel, BodyLimitsAtTheirBoundaries) {
  signed_in();
  struct Case {
    std::string path;
    // Counted in bytes of the compact JSON text, not in characters of the value inside.
    std::size_t limit;
    const char* route;
  };
  // Feedback may be 5 MiB, while creating a knowledge base stops at 64 KiB, so the limit belongs
  // to the route.
  for (const Case& c : {Case{"/feedback", 5'242'880, "feedback.create"},
                        Case{"/knowledge-bases", 65'536, "knowledge_bases.create"}}) {
    SCOPED_TRACE(c.path);
    server.clear_requests();
    // The frame {"t":""} takes 8 bytes, so a limit of 65,536 is reached with 65,528 letters. The
    // assertion below guards that sum, since a helper off by one would move both sides of the
    // boundary.
    const Json at_limit = object_of_size(c.limit);
    ASSERT_EQ(at_limit.dump().size(), c.limit);
    auto passed = call("POST", c.path, at_limit);
    ASSERT_TRUE(passed) << passed.error();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body.size(), c.limit);

    // One byte more is refused with a text of its own, unlike other body faults, though the log
    // still says bad-body.
    auto refused = call("POST", c.path, object_of_size(c.limit + 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "This request is too large.");
    // The count still stands at the one request that passed, so the larger body never left.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_THAT(logs.lines().back(), HasSubstr(std::string("api.request route=") + c.route + " status=bad-body"));
  }
}

// The limit on replies also depends on the route: 16 MiB for a single meeting and 1 MiB for the
// list.
TEST_F(ApiTunnel, ReplyLimitsAtTheirBoundaries) {
  signed_in();
  // A JSON string body of exactly n bytes.
  auto body_of = [](std::size_t n) { return "\"" + std::string(n - 2, 'r') + "\""; };
  struct Case {
    std::string path;
    std::size_t limit;
  };
  for (const Case& c : {Case{p("/meetings/", kId), 16'777'216}, Case{"/meetings", 1'048'576}}) {
    SCOPED_TRACE(c.path);
    for (const std::size_t size : {c.limit, c.limit + 1}) {
      // Scripting the same path again replaces the earlier reply, so the second round gets the
      // body that is one byte longer.
      server.reply("GET", "/api" + c.path, 200, {{"Content-Type", "application/json"}}, body_of(size));
      auto reply = call("GET", c.path);
      if (size == c.limit) {
        ASSERT_TRUE(reply) << reply.error();
        // The reply is wrapped, not changed: the 22 characters of the empty frame plus the body.
        // For the list at its limit that is 1,048,576 + 22 = 1,048,598.
        EXPECT_EQ(reply->size(), std::string(R"({"status":200,"body":})").size() + size);
      } else {
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), "Olvarn's server sent an unexpected response. Please retry.");
        // The log keeps the server's status 200 and marks the body, while the page only learns
        // that the response was unexpected.
        EXPECT_THAT(logs.lines().back(), HasSubstr("status=200 body=unexpected ms="));
      }
    }
  }
}

// Limits how deeply a reply may be nested, apart from its size. The deepest body here has 150,000
// bytes, far below both size limits tested above, and must end as an ordinary error rather than
// exhaust the stack.
TEST_F(ApiTunnel, RepliesNestedTooDeepAreUnexpected) {
  signed_in();
  struct Case {
    const char* what;
    std::size_t depth;
    bool readable;
  };
  const Case cases[] = {{"at the limit", platform::kJsonDepthLimit, true},
                        {"about 75,000 deep, some 150 KB", 75'000, false},
                        {"one over", platform::kJsonDepthLimit + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Arrays inside one another with nothing in them: a depth of 3 gives [[[]]].
    const std::string body = std::string(c.depth, '[') + std::string(c.depth, ']');
    server.reply("GET", "/api/billing/me", 200, {{"Content-Type", "application/json"}}, body);
    auto reply = call("GET", "/billing/me");
    if (c.readable) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(*reply, R"({"status":200,"body":)" + body + "}");
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), "Olvarn's server sent an unexpected response. Please retry.");
      EXPECT_THAT(logs.lines().back(), HasSubstr("api.request route=billing.me status=200 body=unexpected ms="));
    }
  }
}

// An HTTP error is still a reply: the tunnel passes status and body on as a success and leaves the
// judgement to the page. Only a body it can't read as JSON becomes an error.
TEST_F(ApiTunnel, RepliesOfEveryStatusReachThePage) {
  signed_in();
  server.reply("DELETE", p("/api/meetings/", kId), 204);
  auto empty = call("DELETE", p("/meetings/", kId));
  ASSERT_TRUE(empty) << empty.error();
  // A reply without content is written as null, so the page finds a body member in each reply.
  EXPECT_EQ(*empty, R"({"status":204,"body":null})");

  server.reply("GET", "/api/custom-agents", 403, {{"Content-Type", "application/json"}},
               R"({"reason":"forbidden","message":"No."})");
  auto forbidden = call("GET", "/custom-agents");
  ASSERT_TRUE(forbidden) << forbidden.error();
  // The members come back in alphabetical order, message before reason, because the body is parsed
  // and written again. The order the server used is lost.
  EXPECT_EQ(*forbidden, R"({"status":403,"body":{"message":"No.","reason":"forbidden"}})");

  server.reply("GET", "/api/meetings", 500, {{"Content-Type", "text/html"}}, "<html>oops</html>");
  auto html = call("GET", "/meetings");
  // The 500 itself is not the cause here; the HTML is. The page doesn't get the status, so the log
  // line is the place to find it.
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error(), "Olvarn's server sent an unexpected response. Please retry.");
  EXPECT_THAT(logs.lines().back(), HasSubstr("api.request route=meetings.list status=500 body=unexpected ms="));
}

TEST_F(ApiTunnel, SignedOutOrUnreadableStoreSendsNothing) {
  auto signed_out = call("GET", "/meetings");
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "Sign in to continue.");
  EXPECT_THAT(logs.lines().back(), HasSubstr("api.request route=meetings.list status=signed-out"));

  // The sign-in has to come before the store starts to fail, so that the second call meets a
  // session that exists but can't be read. The page gets the same text as when signed out.
  signed_in();
  store->fail(credentials::CredentialOperation::Read,
              credentials::CredentialError{credentials::CredentialErrorKind::Failed, "locked"});
  auto locked = call("GET", "/meetings");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "Sign in to continue.");
  // Checked once at the end for both calls, as nothing clears the record in between.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ApiTunnel, UnreachableServer) {
  // Without a sign-in the call would end as signed-out before any connection is tried.
  signed_in();
  server.stop();
  auto reply = call("GET", "/meetings");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Could not reach Olvarn's server. Check your connection and retry.");
  EXPECT_THAT(logs.lines().back(), HasSubstr("api.request route=meetings.list status=unreachable ms="));
}

// Pins the text the page parses: status before body, no spaces, members in alphabetical order.
// Spaces inside a value stay. The status is written as given, even 65535, which no HTTP reply has.
TEST(ApiReply, ExactForm) {
  EXPECT_EQ(server_api::write_api_reply(204, nullptr), R"({"status":204,"body":null})");
  EXPECT_EQ(server_api::write_api_reply(200, Json{{"b", 1}, {"a", "x y"}}),
            R"({"status":200,"body":{"a":"x y","b":1}})");
  EXPECT_EQ(server_api::write_api_reply(65535, Json::array()), R"({"status":65535,"body":[]})");
}

}  // namespace
