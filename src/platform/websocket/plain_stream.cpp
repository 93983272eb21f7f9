// The WebSocket stream over plain TCP (loopback tests only; the caller checks the host).
#include "platform/websocket/beast_stream.hpp"

namespace olvarn::websocket::detail {

asio::awaitable<OpenResult> upgrade_plain(asio::ip::tcp::socket socket, Target target, OpenOptions options) {
  auto stream = std::make_shared<BeastStream<asio::ip::tcp::socket>>(std::move(socket));
  auto shaken = co_await stream->handshake(target, options);
  if (!shaken) co_return tl::unexpected(std::move(shaken.error()));
  co_return std::shared_ptr<Stream>(std::move(stream));
}

}  // namespace olvarn::websocket::detail
