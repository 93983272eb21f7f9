/*
 * Runs a small TLS WebSocket server as coroutines on the caller's executor. The constructor loads
 * the certificate, listens and spawns the accept loop, which spawns one coroutine for each
 * connection to do the handshake, answer the upgrade and send a message. Coroutines share the
 * acceptor, TLS context and recorded state through a shared_ptr, so those stay valid for work
 * still suspended when the owner is destroyed. The state has no lock and one copy serves all
 * connections, so later ones overwrite it.
 */
#include "support/tls_standin.hpp"

#include "support/ws_standin.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#pragma GCC diagnostic pop

#include <openssl/ssl.h>

#include <sstream>

namespace olvarn::asr::testing {

namespace {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

}  // namespace

struct TlsStandIn::Core {
  Core(asio::any_io_executor executor) : acceptor(executor), context(ssl::context::tls_server) {}
  tcp::acceptor acceptor;
  ssl::context context;
  State state;
};

namespace {

asio::awaitable<void> serve(std::shared_ptr<TlsStandIn::Core> core, tcp::socket socket) {
  ssl::stream<tcp::socket> tls(std::move(socket), core->context);
  auto [shake_ec] = co_await tls.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (shake_ec) {
    core->state.handshake_failed = true;
    co_return;
  }
  core->state.handshake_done = true;
  // Clears the name left by an earlier connection, so a client that sends no SNI is recorded as
  // none.
  core->state.server_name.reset();
  if (const char* sni = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name)) {
    core->state.server_name = sni;
  }
  std::string buffer;
  auto [read_ec, head_len] =
      co_await asio::async_read_until(tls, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  if (read_ec) co_return;
  // The read may take in bytes beyond the blank line; head_len cuts them off.
  std::istringstream head(buffer.substr(0, head_len));
  std::string method;
  head >> method >> core->state.target;
  std::string key;
  std::string line;
  while (std::getline(head, line)) {
    // The prefix is 19 characters long and getline leaves the "\r" in place. With a 24-character
    // key the "\r" is at 43, and 43 - 19 = 24. The header name must have exactly this spelling.
    if (line.rfind("Sec-WebSocket-Key: ", 0) == 0) key = line.substr(19, line.find('\r') - 19);
  }
  const std::string text = "hello-tls";
  std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " + websocket_accept_key(key) + "\r\n\r\n";
  // An unmasked WebSocket frame: 0x81 marks a final text frame, and the next byte is the length,
  // here 9. That one-byte form holds at most 125. The frame shares a write with the response head,
  // so a client may receive both together.
  reply.push_back(static_cast<char>(0x81));
  reply.push_back(static_cast<char>(text.size()));
  reply += text;
  auto [write_ec, written] = co_await asio::async_write(tls, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_ec) co_return;
  // Reads and discards until the client closes or an error occurs, since returning earlier would
  // destroy the stream and drop the connection.
  std::array<char, 512> sink{};
  for (;;) {
    auto [ec, n] = co_await tls.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<TlsStandIn::Core> core) {
  for (;;) {
    auto [ec, socket] = co_await core->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(core->acceptor.get_executor(), serve(core, std::move(socket)), asio::detached);
  }
}

}  // namespace

TlsStandIn::TlsStandIn(asio::any_io_executor executor, const test_support::TestCertificates& certificates)
    : core_(std::make_shared<Core>(executor)) {
  // The certificate goes in before the key, so OpenSSL can check that the two match. These
  // overloads throw on failure.
  core_->context.use_certificate_chain(asio::buffer(certificates.server_cert_pem));
  core_->context.use_private_key(asio::buffer(certificates.server_key_pem), ssl::context::pem);
  port_ = listen_on_loopback(core_->acceptor);
  asio::co_spawn(executor, accept_loop(core_), asio::detached);
}

TlsStandIn::~TlsStandIn() {
  boost::system::error_code ignored;
  // Closing makes the pending accept fail, which ends the accept loop. Connections already being
  // served continue until their client leaves.
  core_->acceptor.close(ignored);
}

const TlsStandIn::State& TlsStandIn::state() const { return core_->state; }

}  // namespace olvarn::asr::testing
