// The WebSocket client against a hand-written peer on 127.0.0.1.
#include "platform/websocket/websocket.hpp"
#include "runtime/timeout.hpp"
#include "support/net_loop.hpp"
#include "support/ws_standin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace olvarn::asr::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct Client {
  std::optional<websocket::Sender> sender;
  std::optional<websocket::Receiver> receiver;
  std::optional<websocket::OpenFailure> failure;
  bool opened = false;
};

asio::awaitable<void> open_into(std::string url, Client& client) {
  auto opened = co_await websocket::open(std::move(url));
  if (!opened) {
    client.failure = std::move(opened.error());
    co_return;
  }
  auto halves = websocket::split(std::move(*opened));
  client.sender.emplace(std::move(halves.first));
  client.receiver.emplace(std::move(halves.second));
  client.opened = true;
}

asio::awaitable<void> receive_into(websocket::Receiver& receiver,
                                   std::optional<tl::expected<websocket::Message, std::string>>& out) {
  auto got = co_await receiver.receive();
  out = std::move(got);
}

asio::awaitable<void> send_into(websocket::Sender& sender, std::string text, bool binary,
                                std::optional<tl::expected<void, std::string>>& out) {
  if (binary) {
    out = co_await sender.send_binary(std::move(text));
  } else {
    out = co_await sender.send_text(std::move(text));
  }
}

class WebSocketClient : public ::testing::Test {
 protected:
  void open(const std::string& path) {
    loop.spawn(open_into(server.url(path), client));
    ASSERT_TRUE(loop.until([&] { return client.opened || client.failure.has_value(); }));
  }

  NetLoop loop;
  WsStandIn server{loop.executor()};
  Client client;
};

TEST_F(WebSocketClient, UpgradeCarriesOnlyTheStandardHeadersAndTheQuery) {
  open("/v3/ws?token=secret%2Bvalue&sample_rate=16000");
  ASSERT_TRUE(client.opened);
  ASSERT_EQ(server.upgraded(), 1u);
  const auto& request = server.last().request;
  EXPECT_EQ(request.target, "/v3/ws?token=secret%2Bvalue&sample_rate=16000");
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                                     "Sec-WebSocket-Version"));
  EXPECT_EQ(request.header("Sec-WebSocket-Version"), "13");
  EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(WebSocketClient, TextAndBinaryBothWaysThenThePeersCloseCode) {
  open("/");
  ASSERT_TRUE(client.opened);
  std::optional<tl::expected<void, std::string>> sent_text, sent_binary;
  loop.spawn(send_into(*client.sender, R"({"type":"KeepAlive"})", false, sent_text));
  ASSERT_TRUE(loop.until([&] { return sent_text.has_value(); }));
  loop.spawn(send_into(*client.sender, std::string("\x01\x00\xff", 3), true, sent_binary));
  ASSERT_TRUE(loop.until([&] { return server.last().frames.size() == 2; }));
  ASSERT_TRUE(sent_text->has_value());
  EXPECT_EQ(server.last().texts(), std::vector<std::string>{R"({"type":"KeepAlive"})"});
  EXPECT_EQ(server.last().frames[1].payload, std::string("\x01\x00\xff", 3));

  std::optional<tl::expected<websocket::Message, std::string>> got;
  loop.spawn(receive_into(*client.receiver, got));
  server.last().send_text("hello");
  ASSERT_TRUE(loop.until([&] { return got.has_value(); }));
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->kind, websocket::MessageKind::Text);
  EXPECT_EQ((*got)->payload, "hello");

  got.reset();
  loop.spawn(receive_into(*client.receiver, got));
  server.last().send_close(3008);
  ASSERT_TRUE(loop.until([&] { return got.has_value(); }));
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->kind, websocket::MessageKind::Close);
  EXPECT_EQ((*got)->close_code, std::optional<std::uint16_t>(3008));
}

TEST_F(WebSocketClient, ACloseFrameWithoutCodeHasNoCode) {
  open("/");
  ASSERT_TRUE(client.opened);
  std::optional<tl::expected<websocket::Message, std::string>> got;
  loop.spawn(receive_into(*client.receiver, got));
  server.last().send_close(std::nullopt);
  ASSERT_TRUE(loop.until([&] { return got.has_value(); }));
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->kind, websocket::MessageKind::Close);
  EXPECT_FALSE((*got)->close_code.has_value());
}

TEST_F(WebSocketClient, RefusedUpgradesReportTheirStatusWithoutTheUrl) {
  for (const unsigned status : {401u, 403u, 429u, 500u}) {
    SCOPED_TRACE(status);
    server.set_answer([status](const UpgradeRequest&) { return UpgradeAnswer{status, "denied token=secret"}; });
    Client refused;
    loop.spawn(open_into(server.url("/ws?token=secret"), refused));
    ASSERT_TRUE(loop.until([&] { return refused.opened || refused.failure.has_value(); }));
    ASSERT_TRUE(refused.failure.has_value());
    EXPECT_EQ(refused.failure->http_status, std::optional<std::uint16_t>(status));
    EXPECT_THAT(refused.failure->reason, Not(HasSubstr("secret")));
  }
}

TEST_F(WebSocketClient, AddressesItRefusesBeforeAnyNetworkActivity) {
  struct Case {
    std::string url;
    std::string reason;
  };
  const Case cases[] = {
      {"ws://example.com/ws?token=secret", "loopback"},
      {"http://127.0.0.1:1/ws?token=secret", "ws or wss"},
      {"not a url token=secret", "not a valid URL"},
      {"wss://user:secret@example.com/", "user information"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Client refused;
    loop.spawn(open_into(c.url, refused));
    ASSERT_TRUE(loop.until([&] { return refused.failure.has_value(); }));
    EXPECT_THAT(refused.failure->reason, HasSubstr(c.reason));
    EXPECT_THAT(refused.failure->reason, Not(HasSubstr("secret")));
    EXPECT_FALSE(refused.failure->http_status.has_value());
  }
  EXPECT_EQ(server.requests(), 0u);
}

TEST_F(WebSocketClient, AClosedPortFailsWithoutStatus) {
  std::uint16_t closed_port = 0;
  {
    WsStandIn gone(loop.executor());
    closed_port = gone.port();
  }
  Client refused;
  loop.spawn(open_into("ws://127.0.0.1:" + std::to_string(closed_port) + "/", refused));
  ASSERT_TRUE(loop.until([&] { return refused.failure.has_value(); }));
  EXPECT_THAT(refused.failure->reason, HasSubstr("connect"));
  EXPECT_FALSE(refused.failure->http_status.has_value());
}

// An address given as such is connected to without a name lookup, so the whole opening (connect,
// upgrade request, answer) happens on the loop: one settle, with no real time let pass, carries it.
// A name still goes through the resolver.
TEST_F(WebSocketClient, AnAddressOpensWithinOneSettleAndANameThroughTheResolver) {
  Client direct;
  loop.spawn(open_into(server.url("/"), direct));
  loop.settle();
  EXPECT_TRUE(direct.opened);
  // The stand-in listens on 127.0.0.1 only: at [::1] the connect fails at once (refused, or no
  // IPv6 loopback at all), and the brackets never reach the address parser.
  Client v6;
  loop.spawn(open_into("ws://[::1]:" + std::to_string(server.port()) + "/", v6));
  loop.settle();
  ASSERT_TRUE(v6.failure.has_value());
  EXPECT_THAT(v6.failure->reason, HasSubstr("connect: "));

  Client named;
  loop.spawn(open_into("ws://localhost:" + std::to_string(server.port()) + "/", named));
  ASSERT_TRUE(loop.until([&] { return named.opened || named.failure.has_value(); }));
  EXPECT_TRUE(named.opened);
}

TEST_F(WebSocketClient, HalvesWorkIndependentlyWhileAReceiveWaits) {
  open("/");
  ASSERT_TRUE(client.opened);
  std::optional<tl::expected<websocket::Message, std::string>> got;
  loop.spawn(receive_into(*client.receiver, got));
  loop.settle();
  std::optional<tl::expected<void, std::string>> sent;
  loop.spawn(send_into(*client.sender, "while reading", false, sent));
  ASSERT_TRUE(loop.until([&] { return server.last().text_count() == 1; }));
  EXPECT_TRUE(sent.has_value() && sent->has_value());
  EXPECT_FALSE(got.has_value());
  server.last().send_text("answer");
  ASSERT_TRUE(loop.until([&] { return got.has_value(); }));
  EXPECT_EQ((*got)->payload, "answer");
}

TEST_F(WebSocketClient, ClosingSendsACloseFrameWithoutCode) {
  open("/");
  ASSERT_TRUE(client.opened);
  bool closed = false;
  auto close = [](websocket::Sender& sender, bool& done) -> asio::awaitable<void> {
    co_await sender.close();
    done = true;
  };
  loop.spawn(close(*client.sender, closed));
  ASSERT_TRUE(loop.until([&] { return closed; }));
  ASSERT_TRUE(server.last().client_closed);
  const auto& frame = server.last().frames.back();
  EXPECT_EQ(frame.kind, PeerFrame::Kind::Close);
  EXPECT_FALSE(frame.close_code.has_value());
}

TEST_F(WebSocketClient, ALostConnectionFailsTheReceiveAndDroppingBothHalvesClosesTheSocket) {
  open("/");
  ASSERT_TRUE(client.opened);
  std::optional<tl::expected<websocket::Message, std::string>> got;
  loop.spawn(receive_into(*client.receiver, got));
  server.last().drop();
  ASSERT_TRUE(loop.until([&] { return got.has_value(); }));
  EXPECT_FALSE(got->has_value());

  Client second;
  loop.spawn(open_into(server.url("/"), second));
  ASSERT_TRUE(loop.until([&] { return second.opened; }));
  second.sender.reset();
  loop.settle();
  EXPECT_FALSE(server.last().ended);  // the receiving half still holds it
  second.receiver.reset();
  ASSERT_TRUE(loop.until([&] { return server.last().ended; }));
}

TEST_F(WebSocketClient, ACancelledReceiveEndsAtOnce) {
  open("/");
  ASSERT_TRUE(client.opened);
  std::optional<bool> timed_out;
  auto wait = [](runtime::Clock& clock, websocket::Receiver& receiver, std::optional<bool>& out) -> asio::awaitable<void> {
    // Either the time-out won outright, or the cancelled receive reported its end as a failure.
    auto got = co_await runtime::with_timeout(clock, 1s, receiver.receive());
    out = !got.has_value() || !got->has_value();
  };
  loop.spawn(wait(loop.clock, *client.receiver, timed_out));
  loop.settle();
  EXPECT_FALSE(timed_out.has_value());
  loop.advance(1s);
  ASSERT_TRUE(loop.until([&] { return timed_out.has_value(); }));
  EXPECT_TRUE(*timed_out);
}

}  // namespace
}  // namespace olvarn::asr::testing

#include "support/tls_standin.hpp"

namespace olvarn::asr::testing {
namespace {

class WebSocketTls : public ::testing::Test {
 protected:
  static std::filesystem::path scratch(const char* name) {
    return std::filesystem::temp_directory_path() / ("olvarn-ws-tls-" + std::to_string(::getpid()) + "-" + name);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Fresh certificates for `names`, with the CA written where the client can be told to trust it.
  test_support::TestCertificates certificates(const char* name,
                                              std::string_view names = test_support::kLoopbackNames) {
    auto made = test_support::make_test_certificates(names);
    EXPECT_TRUE(made) << made.error();
    std::filesystem::create_directories(dir_);
    ca_files_[name] = (dir_ / (std::string(name) + "-ca.pem")).string();
    auto written = test_support::write_text_file(ca_files_[name], made ? made->ca_pem : std::string());
    EXPECT_TRUE(written) << written.error();
    return made.value_or(test_support::TestCertificates{});
  }

  Client open_tls(const std::string& host, const char* authority, bool trust, TlsStandIn& server) {
    Client client;
    websocket::OpenOptions options;
    if (trust) options.extra_ca_file = ca_files_.at(authority);
    auto job = [](std::string url, websocket::OpenOptions o, Client& c) -> asio::awaitable<void> {
      auto opened = co_await websocket::open(std::move(url), std::move(o));
      if (!opened) {
        c.failure = std::move(opened.error());
        co_return;
      }
      auto halves = websocket::split(std::move(*opened));
      c.sender.emplace(std::move(halves.first));
      c.receiver.emplace(std::move(halves.second));
      c.opened = true;
    };
    loop.spawn(job("wss://" + host + ":" + std::to_string(server.port()) + "/v3/ws?token=secret", options, client));
    EXPECT_TRUE(loop.until([&] { return client.opened || client.failure.has_value(); }));
    return client;
  }

  std::filesystem::path dir_ = scratch("certs");
  std::map<std::string, std::string> ca_files_;
  NetLoop loop;
};

TEST_F(WebSocketTls, SendsTheServerNameAndTrustsAnExtraAuthority) {
  TlsStandIn server(loop.executor(), certificates("good"));
  Client client = open_tls("localhost", "good", true, server);
  ASSERT_TRUE(client.opened) << (client.failure ? client.failure->reason : "");
  EXPECT_EQ(server.state().server_name, "localhost");
  EXPECT_EQ(server.state().target, "/v3/ws?token=secret");
  std::optional<tl::expected<websocket::Message, std::string>> got;
  loop.spawn(receive_into(*client.receiver, got));
  ASSERT_TRUE(loop.until([&] { return got.has_value(); }));
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->payload, "hello-tls");

  // An IP literal is checked against the certificate's IP names and sent without a server name.
  Client by_ip = open_tls("127.0.0.1", "good", true, server);
  EXPECT_TRUE(by_ip.opened) << (by_ip.failure ? by_ip.failure->reason : "");
  EXPECT_FALSE(server.state().server_name.has_value());
}

TEST_F(WebSocketTls, RefusesUntrustedCertificatesAndOnesForAnotherHost) {
  TlsStandIn server(loop.executor(), certificates("good"));
  Client untrusted = open_tls("localhost", "good", false, server);
  ASSERT_TRUE(untrusted.failure.has_value());
  EXPECT_THAT(untrusted.failure->reason, HasSubstr("TLS handshake"));
  EXPECT_THAT(untrusted.failure->reason, Not(HasSubstr("secret")));

  TlsStandIn wrong_host(loop.executor(), certificates("other", "DNS:other.example"));
  Client mismatch = open_tls("localhost", "other", true, wrong_host);
  ASSERT_TRUE(mismatch.failure.has_value());
  EXPECT_THAT(mismatch.failure->reason, HasSubstr("TLS handshake"));
  EXPECT_FALSE(mismatch.opened);
}

}  // namespace
}  // namespace olvarn::asr::testing
