// A stand-in Olvarn server on 127.0.0.1 for tests: plain HTTP/1.1, one request per connection,
// answers scripted per request (status, body, a delay on the test's clock, or no answer at all),
// and a link that reaches it the way the sign-in client would (`LoopbackServerLink`).
//
//   OlvarnStandIn server(loop.executor(), loop.clock);
//   server.set_handler([](const SeenRequest& r) { return HttpAnswer{200, token_reply("soniox")}; });
//   auto link = std::make_shared<LoopbackServerLink>(server.origin());
//   link->session_token = "tok";
//
// Thread safety: all on the loop's thread.
#pragma once

#include "asr/server_link.hpp"
#include "runtime/asio.hpp"
#include "runtime/clock.hpp"
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace olvarn::asr::testing {

namespace asio = boost::asio;

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // Header names in order, without the transport's own (Host, Content-Length, Connection).
  [[nodiscard]] std::vector<std::string> own_header_names() const;
};

struct HttpAnswer {
  unsigned status = 200;
  std::string body;
  runtime::Clock::duration delay{};  // waited on the test's clock before answering
  bool never = false;                // hold the connection without answering
  std::vector<std::pair<std::string, std::string>> headers{};  // sent after the content type
};

class OlvarnStandIn {
 public:
  OlvarnStandIn(asio::any_io_executor executor, runtime::Clock& clock);
  OlvarnStandIn(const OlvarnStandIn&) = delete;
  OlvarnStandIn& operator=(const OlvarnStandIn&) = delete;
  ~OlvarnStandIn();

  struct Core {
    Core(asio::any_io_executor executor, runtime::Clock& c) : acceptor(std::move(executor)), clock(c) {}
    asio::ip::tcp::acceptor acceptor;
    runtime::Clock& clock;
    std::function<HttpAnswer(const SeenRequest&)> handler;
    std::vector<SeenRequest> requests;
    std::size_t answered = 0;
  };

  void set_handler(std::function<HttpAnswer(const SeenRequest&)> handler) { core_->handler = std::move(handler); }
  [[nodiscard]] std::string origin() const;
  [[nodiscard]] const std::vector<SeenRequest>& requests() const { return core_->requests; }
  [[nodiscard]] std::size_t answered() const { return core_->answered; }
  // Requests whose target is exactly `path`.
  [[nodiscard]] std::size_t count(std::string_view path) const;

 private:
  std::shared_ptr<Core> core_;
  std::uint16_t port_ = 0;
};

// A token reply body: {"token":..., "provider":..., "model":..., "expiresInSeconds":..., "lease":...}.
[[nodiscard]] std::string token_reply(std::string_view provider, std::optional<std::uint64_t> lease_seconds = std::nullopt,
                                      std::uint64_t expires_in = 60, std::string_view token = "prov-token");

// Reaches a stand-in over plain HTTP, as the sign-in client reaches the real server.
class LoopbackServerLink final : public SttServerLink {
 public:
  explicit LoopbackServerLink(std::string origin) : origin_(std::move(origin)) {}

  std::optional<std::string> session_token = std::string("session-token");
  std::optional<std::string> store_failure;  // set: the credential store fails with this sentence
  std::optional<std::string> device;
  std::size_t exchanges_started = 0;

  [[nodiscard]] std::string origin() const override { return origin_; }
  asio::awaitable<tl::expected<std::optional<std::string>, std::string>> load_session_token() override;
  [[nodiscard]] std::optional<std::string> device_id() const override { return device; }
  asio::awaitable<tl::expected<ServerExchangeReply, std::string>> exchange(ServerExchange request) override;

 private:
  std::string origin_;
};

}  // namespace olvarn::asr::testing
