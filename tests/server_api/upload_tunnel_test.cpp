// The upload tunnel against the stand-in Olvarn server over TLS: header checks, size limits and
// what is sent.
#include "server_api/upload_tunnel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server_api/tunnel_host.hpp"

namespace {

using namespace olvarn;
using Json = nlohmann::json;
using test_support::Exchange;
using test_support::RecordedRequest;
using ::testing::HasSubstr;

// Calls api_upload directly with a body and headers, below the command layer, and checks three
// things together: the returned text, the requests the server recorded and the last log line. The
// fixture's handler answers 201 with the byte count and path it saw, until a test registers
// another reply for the same pattern. Local refusals and unusable replies come back as the error
// side, while a JSON reply with a status such as 413 is a success that the page reads itself.
// Without signed_in() first, a valid upload ends at the sign-in check.
constexpr std::string_view kUploadKb = "0b1c2d3e-4f50-4a61-8b72-93a4b5c6d7e8";

// Copies by the view's length, so a zero byte inside a std::string survives.
http::Bytes bytes_of(std::string_view text) { return http::Bytes(text.begin(), text.end()); }

class UploadTunnel : public tunnel_test::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    server.on("POST", "/api/knowledge-bases/*", [](const RecordedRequest& request, Exchange& out) {
      out.respond(201, {{"Content-Type", "application/json"}},
                  Json{{"bytes", request.body.size()}, {"path", request.path}}.dump());
    });
  }

  // An absent body stands for a call that carried JSON arguments, which differs from a present but
  // empty one, the empty file. The tunnel gets a new session() per call, so it sees the sign-in
  // state of that moment.
  tl::expected<std::string, std::string> upload(std::optional<http::Bytes> body, http::Headers headers) {
    return run(server_api::api_upload(server_api::ApiTunnel{*client, session(), &rt}, std::move(body),
                                      std::move(headers)));
  }

  // A valid set without a kind. Tests spoil one part of it or append to it, so a refusal can be
  // put down to that part.
  static http::Headers headers(std::string name = "notes.md") {
    return {{"X-Vyr-Kb", std::string(kUploadKb)}, {"X-Vyr-File-Name", std::move(name)}};
  }
};

TEST_F(UploadTunnel, SendsTheBytesUnchangedWithItsHeaders) {
  signed_in();
  // The length is given because the literal holds a zero byte that would otherwise end it: 9 bytes
  // up to the line feed, the zero, 0xFF and 7 for " binary" make 18.
  const std::string content("line one\n\0\xFF binary", 18);
  for (const bool note : {false, true}) {
    SCOPED_TRACE(note ? "note" : "file");
    server.clear_requests();
    // The names are spelt in odd case on purpose: they must be matched without regard to case, and
    // the file name leaves under its usual spelling, its %20 still encoded.
    http::Headers h = {{"x-vyr-kb", std::string(kUploadKb)}, {"X-VYR-FILE-NAME", "My%20notes.md"}};
    if (note) h.push_back({"X-Vyr-Kind", "note"});
    auto reply = upload(bytes_of(content), h);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, R"({"status":201,"body":{"bytes":18,"path":"/api/knowledge-bases/)" + std::string(kUploadKb) +
                          R"(/documents"}})");
    ASSERT_EQ(server.requests().size(), 1u);
    // Kept in a named variable because r refers into it.
    const auto seen = server.requests();
    const RecordedRequest& r = seen[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/knowledge-bases/" + std::string(kUploadKb) + "/documents");
    EXPECT_EQ(r.body, content);
    // X-Vyr-Kb is missing from this list because the knowledge base travels in the path instead.
    test_support::StandInHeaders expected = {{"Origin", origin},
                                             {"X-Vyr-Client", "1.5.0"},
                                             {"Authorization", "Bearer tok-1"},
                                             {"Accept", "application/json"},
                                             {"Content-Type", "application/octet-stream"},
                                             {"X-Vyr-File-Name", "My%20notes.md"}};
    if (note) expected.push_back({"X-Vyr-Kind", "note"});
    EXPECT_EQ(tunnel_test::own_headers(r), expected);
  }
  EXPECT_EQ(logs.count("api.upload status=201 bytes=18 ms="), 2u);
}

TEST_F(UploadTunnel, RefusedRequestsSendNothing) {
  signed_in();
  std::string upper(kUploadKb);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The log member is text that the newest log line must contain, and an empty optional body means
  // a JSON call.
  struct Case {
    const char* why;
    std::optional<http::Bytes> body;
    http::Headers headers;
    std::string log;
  };
  const http::Bytes file = bytes_of("hello");
  const std::vector<Case> cases = {
      {"a JSON call", std::nullopt, headers(), "api.upload status=not-allowed bytes=0"},
      {"no knowledge base", file, {{"X-Vyr-File-Name", "a.md"}}, "api.upload status=not-allowed bytes=5"},
      {"knowledge base in upper case", file, {{"X-Vyr-Kb", upper}, {"X-Vyr-File-Name", "a.md"}}, "not-allowed"},
      {"knowledge base twice", file,
       {{"X-Vyr-Kb", std::string(kUploadKb)}, {"x-vyr-kb", std::string(kUploadKb)}, {"X-Vyr-File-Name", "a.md"}}, "not-allowed"},
      {"no file name", file, {{"X-Vyr-Kb", std::string(kUploadKb)}}, "not-allowed"},
      {"empty file name", file, headers(""), "not-allowed"},
      {"file name of 1025 bytes", file, headers(std::string(1025, 'n')), "not-allowed"},
      {"file name with an accent", file, headers("caf\xC3\xA9.md"), "not-allowed"},
      {"file name with a line break", file, headers("a\nb.md"), "not-allowed"},
      {"file name twice", file,
       {{"X-Vyr-Kb", std::string(kUploadKb)}, {"X-Vyr-File-Name", "a.md"}, {"X-VYR-FILE-NAME", "b.md"}}, "not-allowed"},
      {"kind Note", file, [] { auto h = headers(); h.push_back({"X-Vyr-Kind", "Note"}); return h; }(), "not-allowed"},
      {"kind file", file, [] { auto h = headers(); h.push_back({"X-Vyr-Kind", "file"}); return h; }(), "not-allowed"},
      {"kind empty", file, [] { auto h = headers(); h.push_back({"X-Vyr-Kind", ""}); return h; }(), "not-allowed"},
      {"kind twice", file,
       [] {
         auto h = headers();
         // Both entries have the same value and differ just in the case of the name, so a repeat
         // is refused even when it agrees.
         h.push_back({"X-Vyr-Kind", "note"});
         h.push_back({"x-vyr-kind", "note"});
         return h;
       }(),
       "not-allowed"},
      {"bad header before an empty file", http::Bytes{}, headers(""), "api.upload status=not-allowed bytes=0"},
  };
  // The last case has both an empty file and an empty name and expects the header refusal, which
  // fixes the order: headers are checked before size.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto reply = upload(c.body, c.headers);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "This request is not allowed.");
    EXPECT_THAT(logs.lines().back(), HasSubstr(c.log));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UploadTunnel, FileNameAndSizeLimitsAtTheirBoundaries) {
  signed_in();
  // 1024 bytes is the longest accepted name; the table of refusals above has 1025.
  const std::string longest(1024, 'n');
  auto named = upload(bytes_of("x"), headers(longest));
  ASSERT_TRUE(named) << named.error();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("X-Vyr-File-Name"), longest);

  // An empty file with good headers gets a text of its own, unlike the general refusal.
  auto empty = upload(http::Bytes{}, headers());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "This file is empty.");
  EXPECT_THAT(logs.lines().back(), HasSubstr("api.upload status=empty bytes=0"));

  // The limit is 25 MB counted as 25 × 1024 × 1024 = 26,214,400 bytes, so one more gives the
  // 26214401 in the log line.
  auto too_large = upload(http::Bytes(server_api::kUploadLimitBytes + 1, 7), headers());
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "This file is too large. Files can be up to 25 MB.");
  EXPECT_THAT(logs.lines().back(), HasSubstr("api.upload status=too-large bytes=26214401"));
  // Just the upload with the longest name was sent; neither the empty nor the oversized file added
  // a request.
  EXPECT_EQ(server.requests().size(), 1u);

  auto largest = upload(http::Bytes(server_api::kUploadLimitBytes, 7), headers());
  ASSERT_TRUE(largest) << largest.error();
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].body.size(), server_api::kUploadLimitBytes);
}

TEST_F(UploadTunnel, SignedOutSendsNothing) {
  // Headers and size are valid here, so the missing session alone stops the upload.
  auto reply = upload(bytes_of("hello"), headers());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Sign in to continue.");
  EXPECT_THAT(logs.lines().back(), HasSubstr("api.upload status=signed-out bytes=5"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UploadTunnel, ServerRepliesReachThePage) {
  signed_in();
  server.reply("POST", "/api/knowledge-bases/*", 413, {{"Content-Type", "application/json"}},
               R"({"reason":"too-large"})");
  auto refused = upload(bytes_of("hello"), headers());
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(*refused, R"({"status":413,"body":{"reason":"too-large"}})");

  // HTML cannot be handed on as a JSON body, so the page gets a fixed text, while the log keeps
  // the status 502.
  server.reply("POST", "/api/knowledge-bases/*", 502, {{"Content-Type", "text/html"}}, "<h1>Bad gateway</h1>");
  auto html = upload(bytes_of("hello"), headers());
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error(), "Olvarn's server sent an unexpected response. Please retry.");
  EXPECT_THAT(logs.lines().back(), HasSubstr("api.upload status=502 body=unexpected bytes=5 ms="));

  // The session is still saved, so the upload passes the sign-in check and fails at the
  // connection.
  server.stop();
  auto gone = upload(bytes_of("hello"), headers());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Could not reach Olvarn's server. Check your connection and retry.");
  EXPECT_THAT(logs.lines().back(), HasSubstr("api.upload status=unreachable bytes=5 ms="));
}

}  // namespace
