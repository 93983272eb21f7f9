// A WebSocket client for the speech-to-text providers: opens a connection from a URL with the
// standard upgrade headers only (Host, Connection, Upgrade, Sec-WebSocket-Version, -Key), over TLS
// for "wss" (server name sent and the certificate checked against the host), and splits it into a
// sending half and a receiving half that are used independently.
//
//   auto opened = co_await websocket::open(url);              // in a task
//   if (!opened) {                                           // opened.error().http_status: 401, 429...
//     OLVARN_WARN(target, "connect failed: {}", opened.error().reason);   // never contains the URL
//     co_return;
//   }
//   auto [sender, receiver] = websocket::split(std::move(*opened));
//   co_await sender.send_text(R"({"type":"KeepAlive"})");
//   auto message = co_await receiver.receive();              // text, binary or the peer's close
//   co_await sender.close();                                  // close frame without a status code
//
// Plain "ws" is accepted only for loopback hosts (127.0.0.1, ::1, localhost), for tests.
// Failure texts never carry the URL, its query or anything the server sent, so they are safe to log
// even when the URL holds a credential.
//
// Every operation honours per-operation cancellation (a cancelled send, receive or close leaves the
// connection unusable). Dropping both halves closes the socket at once, without a closing handshake.
//
// Thread safety: both halves must be used from coroutines on one strand (the opening task's
// executor); at most one send (or close) and one receive may be in flight at a time.
#pragma once

#include "runtime/asio.hpp"
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace olvarn::websocket {

namespace asio = boost::asio;

struct OpenOptions {
  std::size_t max_message_bytes = 4 * 1024 * 1024;
  // A PEM file of extra trusted certificates (test servers); the system store is always trusted.
  std::optional<std::string> extra_ca_file;
};

struct OpenFailure {
  std::string reason;                        // the failed step and its error; safe to log
  std::optional<std::uint16_t> http_status;  // set when the server answered the upgrade with another status
};

enum class MessageKind : std::uint8_t { Text, Binary, Close };

struct Message {
  MessageKind kind = MessageKind::Text;
  std::string payload;                      // text or binary data; empty for a close
  std::optional<std::uint16_t> close_code;  // Close only; absent when the frame carried no code
};

namespace detail {
class Stream;
struct Handle;
}  // namespace detail

class Sender;
class Receiver;

// An open connection, before it is split.
class Connection {
 public:
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection() = default;

 private:
  friend std::pair<Sender, Receiver> split(Connection connection);
  friend asio::awaitable<tl::expected<Connection, OpenFailure>> open(std::string url, OpenOptions options);
  explicit Connection(std::shared_ptr<detail::Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<detail::Handle> handle_;
};

class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) noexcept = default;
  ~Sender() = default;

  // Sends one text message; completes when it has been written out. Fails with a reason.
  asio::awaitable<tl::expected<void, std::string>> send_text(std::string text);
  // Sends one binary message; completes when it has been written out.
  asio::awaitable<tl::expected<void, std::string>> send_binary(std::string bytes);
  // Sends a close frame without a status code and waits for the peer's close (bound it with a
  // time limit). Never fails; the connection is unusable afterwards.
  asio::awaitable<void> close();

 private:
  friend std::pair<Sender, Receiver> split(Connection connection);
  explicit Sender(std::shared_ptr<detail::Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<detail::Handle> handle_;
};

class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() = default;

  // The next text or binary message, or the peer's close frame (pings and pongs are answered and
  // not reported). Fails with a reason when the stream ended without a close frame or broke.
  asio::awaitable<tl::expected<Message, std::string>> receive();

 private:
  friend std::pair<Sender, Receiver> split(Connection connection);
  explicit Receiver(std::shared_ptr<detail::Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<detail::Handle> handle_;
};

// Resolves, connects, runs TLS for "wss" and the upgrade handshake, as one operation on the
// calling coroutine's executor.
asio::awaitable<tl::expected<Connection, OpenFailure>> open(std::string url, OpenOptions options = {});

// The two halves of a connection; the socket closes when both are gone.
std::pair<Sender, Receiver> split(Connection connection);

}  // namespace olvarn::websocket
