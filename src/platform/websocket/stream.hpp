// Internal to the WebSocket client: the connection behind both halves, implemented once for plain
// TCP and once for TLS, each in a translation unit of its own (Beast's templates are costly).
//
// Thread safety: as for the public halves (one strand).
#pragma once

#include "platform/websocket/websocket.hpp"

#include "runtime/asio.hpp"
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

namespace olvarn::websocket::detail {

class Stream {
 public:
  virtual ~Stream() = default;
  virtual asio::awaitable<tl::expected<void, std::string>> write(std::string payload, bool text) = 0;
  virtual asio::awaitable<tl::expected<Message, std::string>> read() = 0;
  virtual asio::awaitable<void> close() = 0;
  // Closes the socket at once; pending operations end with an error.
  virtual void abandon() = 0;
};

// Shared by the two halves; the last one to go closes the socket.
struct Handle {
  explicit Handle(std::shared_ptr<Stream> s) : stream(std::move(s)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { stream->abandon(); }
  std::shared_ptr<Stream> stream;
};

// Where to connect: the resolved target of a "ws" or "wss" URL.
struct Target {
  std::string host;         // for name resolution and the certificate check (no brackets)
  std::string host_header;  // the Host header: host, with the port when it is not the default
  std::string request_target;  // path and query
  bool host_is_ip = false;
};

// "step: error message", for failure texts.
std::string describe_error(std::string_view step, const boost::system::error_code& ec);

using OpenResult = tl::expected<std::shared_ptr<Stream>, OpenFailure>;

// The upgrade handshake on a connected socket (plain_stream.cpp).
asio::awaitable<OpenResult> upgrade_plain(asio::ip::tcp::socket socket, Target target, OpenOptions options);
// TLS with the server name and a host-name check, then the upgrade handshake (tls_stream.cpp).
asio::awaitable<OpenResult> upgrade_tls(asio::ip::tcp::socket socket, Target target, OpenOptions options);

}  // namespace olvarn::websocket::detail
