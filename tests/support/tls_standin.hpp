// A TLS WebSocket peer on 127.0.0.1 for the client's TLS path: certificates made in the test
// (support/test_ca.hpp), a server that records the name the client sent (SNI), accepts the upgrade
// and sends one text message.
//
//   auto certs = test_support::make_test_certificates();
//   TlsStandIn server(loop.executor(), *certs);
//   ... websocket::open("wss://localhost:" + port + "/ws", {.extra_ca_file = <certs->ca_pem written out>}) ...
//
// Thread safety: all on the loop's thread.
#pragma once

#include "runtime/asio.hpp"
#include "support/test_ca.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace olvarn::asr::testing {

namespace asio = boost::asio;

class TlsStandIn {
 public:
  TlsStandIn(asio::any_io_executor executor, const test_support::TestCertificates& certificates);
  ~TlsStandIn();
  TlsStandIn(const TlsStandIn&) = delete;
  TlsStandIn& operator=(const TlsStandIn&) = delete;

  struct State {
    bool handshake_done = false;
    bool handshake_failed = false;
    std::optional<std::string> server_name;  // the SNI the client sent
    std::string target;
  };

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const State& state() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  std::uint16_t port_ = 0;
};

}  // namespace olvarn::asr::testing
