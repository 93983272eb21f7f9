// Internal to the WebSocket client: the Beast WebSocket stream over a next layer, shared by the plain
// and the TLS translation units.
//
// Thread safety: one strand, as the public halves.
#pragma once

#include "platform/websocket/stream.hpp"

#include "runtime/asio.hpp"

// Beast's headers trip the same g++ 12 null-dereference false alarm as Asio's (see runtime/asio.hpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>
#pragma GCC diagnostic pop

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

namespace olvarn::websocket::detail {

namespace beast = boost::beast;

// Implements Stream once for both transports, Next being the TCP socket or the TLS stream over it.
// Objects must be owned by a shared_ptr, because write, read and close call shared_from_this;
// handshake takes no such reference, so its caller has to keep the stream alive until it ends.
template <class Next>
class BeastStream : public Stream, public std::enable_shared_from_this<BeastStream<Next>> {
 public:
  template <class... Args>
  explicit BeastStream(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  beast::websocket::stream<Next>& ws() { return ws_; }

  // Runs the upgrade; the status of a refused upgrade travels with the failure.
  asio::awaitable<tl::expected<void, OpenFailure>> handshake(const Target& target, const OpenOptions& options) {
    ws_.read_message_max(options.max_message_bytes);
    // Each message goes out as a single frame, whatever its size.
    ws_.auto_fragment(false);
    beast::websocket::response_type response;
    auto [ec] = co_await ws_.async_handshake(response, target.host_header, target.request_target,
                                             asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return tl::expected<void, OpenFailure>{};
    OpenFailure failure{describe_error("upgrade", ec), std::nullopt};
    const unsigned status = response.result_int();
    // A 401 reply sets http_status to 401 and replaces the error text. A 101 can still fail, for
    // instance on a wrong accept key, and then keeps Beast's error.
    if (status != 0 && status != 101) {
      failure.http_status = static_cast<std::uint16_t>(status);
      failure.reason = fmt::format("upgrade refused with HTTP status {}", status);
    }
    co_return tl::unexpected(std::move(failure));
  }

  asio::awaitable<tl::expected<void, std::string>> write(std::string payload, bool text) override {
    // Keeps the stream alive while the write is suspended, even if both halves are dropped
    // meanwhile. The payload is a by-value parameter because asio::buffer only refers to its
    // bytes.
    const auto self = this->shared_from_this();
    ws_.text(text);
    auto [ec, written] = co_await ws_.async_write(asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (ec) co_return tl::unexpected(describe_error("send", ec));
    co_return tl::expected<void, std::string>{};
  }

  asio::awaitable<tl::expected<Message, std::string>> read() override {
    const auto self = this->shared_from_this();
    beast::flat_buffer buffer;
    auto [ec, got] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)got;
    // The peer's close frame ends async_read with an error, but it is an orderly end and so
    // becomes a message.
    if (ec == beast::websocket::error::closed) {
      Message close{MessageKind::Close, {}, std::nullopt};
      const auto code = static_cast<std::uint16_t>(ws_.reason().code);
      // Zero is Beast's value for a close frame without a code; 1000 is passed on as 1000.
      if (code != 0) close.close_code = code;
      co_return close;
    }
    if (ec) co_return tl::unexpected(describe_error("receive", ec));
    co_return Message{ws_.got_text() ? MessageKind::Text : MessageKind::Binary,
                      beast::buffers_to_string(buffer.data()), std::nullopt};
  }

  asio::awaitable<void> close() override {
    const auto self = this->shared_from_this();
    if (!ws_.is_open()) co_return;
    auto [ec] = co_await ws_.async_close(beast::websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }

  void abandon() override {
    boost::system::error_code ignored;
    // Closing the TCP socket directly skips the close frame and any TLS shutdown. The error is
    // dropped because Handle's destructor calls this and has nobody to report to.
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  beast::websocket::stream<Next> ws_;
};

}  // namespace olvarn::websocket::detail
