// A TLS WebSocket peer on 127.0.0.1 for the client's TLS path: a throw-away certificate made in
// the test, a server that records the name the client sent (SNI), accepts the upgrade and sends
// one text message.
//
//   auto cert = make_test_certificate(dir, "DNS:localhost,IP:127.0.0.1");
//   TlsStandIn server(loop.executor(), cert);
//   ... websocket::open("wss://localhost:" + port + "/ws", {.extra_ca_file = cert.cert_file}) ...
//
// Thread safety: all on the loop's thread.
#pragma once

#include "runtime/asio.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace olvarn::asr::testing {

namespace asio = boost::asio;

struct TestCertificate {
  std::string cert_file;  // PEM, self-signed, also the trust anchor
  std::string key_file;
};

// A self-signed certificate for CN=localhost with the given subjectAltName list.
[[nodiscard]] TestCertificate make_test_certificate(const std::filesystem::path& dir, const std::string& alt_names);

class TlsStandIn {
 public:
  TlsStandIn(asio::any_io_executor executor, const TestCertificate& certificate);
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
