// The WebSocket stream over TLS: the server name is sent (SNI) and the certificate must be valid for
// the host; neither is done by the TLS layer on its own.
#include "platform/websocket/beast_stream.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#pragma GCC diagnostic pop

#include <openssl/ssl.h>

namespace olvarn::websocket::detail {

namespace {

namespace ssl = asio::ssl;
using TlsNext = ssl::stream<asio::ip::tcp::socket>;

// The context must outlive the TLS stream that refers to it, so it is a base constructed first.
struct ContextHolder {
  ssl::context context{ssl::context::tls_client};
};

class TlsStream final : private ContextHolder, public BeastStream<TlsNext> {
 public:
  explicit TlsStream(asio::ip::tcp::socket socket) : BeastStream<TlsNext>(std::move(socket), context) {}
  ssl::context& tls_context() { return context; }
};

}  // namespace

asio::awaitable<OpenResult> upgrade_tls(asio::ip::tcp::socket socket, Target target, OpenOptions options) {
  auto stream = std::make_shared<TlsStream>(std::move(socket));
  boost::system::error_code ec;
  ssl::context& context = stream->tls_context();
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  context.set_default_verify_paths(ec);
  if (ec) co_return tl::unexpected(OpenFailure{describe_error("TLS trust store", ec), std::nullopt});
  if (options.extra_ca_file) {
    context.load_verify_file(*options.extra_ca_file, ec);
    if (ec) co_return tl::unexpected(OpenFailure{describe_error("TLS extra certificates", ec), std::nullopt});
  }

  TlsNext& tls = stream->ws().next_layer();
  tls.set_verify_mode(ssl::verify_peer, ec);
  if (!ec) tls.set_verify_callback(ssl::host_name_verification(target.host), ec);
  if (ec) co_return tl::unexpected(OpenFailure{describe_error("TLS set-up", ec), std::nullopt});
  // The server name is never an IP literal (RFC 6066). SSL_set_tlsext_host_name is a macro with a
  // C cast; its expansion is written out here.
  if (!target.host_is_ip &&
      SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(target.host.c_str())) != 1) {
    co_return tl::unexpected(OpenFailure{"TLS set-up: the server name was refused", std::nullopt});
  }
  auto [shake_ec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (shake_ec) co_return tl::unexpected(OpenFailure{describe_error("TLS handshake", shake_ec), std::nullopt});

  auto shaken = co_await stream->handshake(target, options);
  if (!shaken) co_return tl::unexpected(std::move(shaken.error()));
  co_return std::shared_ptr<Stream>(std::move(stream));
}

}  // namespace olvarn::websocket::detail
