// A scripted WebSocket peer on 127.0.0.1 for tests: accepts or refuses the upgrade, records every
// frame the client sends, and sends text frames, close frames or drops the connection on request.
// Written on plain Asio (not the client library under test), framing by hand.
//
//   WsStandIn server(loop.executor());
//   server.answer = [](const UpgradeRequest&) { return UpgradeAnswer{401}; };   // refuse
//   ... client connects to server.url("/v3/ws") ...
//   auto& peer = *server.peers().front();
//   peer.send_text(R"({"type":"Begin"})");
//   peer.send_close(3008);
//
// Thread safety: all on the loop's thread.
#pragma once

#include "runtime/asio.hpp"
#include "runtime/clock.hpp"
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace olvarn::asr::testing {

namespace asio = boost::asio;

// Opens the acceptor on 127.0.0.1 at a port the system picks and listens; returns the port.
std::uint16_t listen_on_loopback(asio::ip::tcp::acceptor& acceptor);
// ASCII letters lowered, every other byte kept (header names compare this way).
[[nodiscard]] std::string ascii_lower(std::string_view text);

// The value of the first header named `name` (compared without regard to ASCII case).
[[nodiscard]] std::optional<std::string> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                                     std::string_view name);

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
[[nodiscard]] std::string websocket_accept_key(const std::string& key);

struct UpgradeRequest {
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

struct UpgradeAnswer {
  unsigned status = 101;  // 101 accepts; 0 never answers; anything else refuses with that status
  std::string body;
};

struct PeerFrame {
  enum class Kind : std::uint8_t { Text, Binary, Close, Ping } kind = Kind::Text;
  std::string payload;
  std::optional<std::uint16_t> close_code;
  runtime::Clock::time_point received_at{};  // on the stand-in's clock, when it has one
};

class WsPeer : public std::enable_shared_from_this<WsPeer> {
 public:
  WsPeer(asio::ip::tcp::socket socket, std::size_t number)
      : socket_(std::move(socket)), resume_(socket_.get_executor()), number_(number) {}

  UpgradeRequest request;
  bool upgraded = false;
  bool client_closed = false;   // a close frame arrived
  bool ended = false;           // the TCP connection is gone
  bool echo_close = true;       // answer the client's close frame and close the connection
  runtime::Clock* clock = nullptr;  // stamps received frames
  std::vector<PeerFrame> frames;  // everything received after the upgrade, pings included
  // Called for each text frame (scripted answers, such as finalize confirmations).
  std::function<void(WsPeer&, const std::string&)> on_text;
  // Called once the upgrade was accepted, before any frame is read.
  std::function<void(WsPeer&)> on_upgraded;

  [[nodiscard]] std::size_t number() const { return number_; }
  [[nodiscard]] std::size_t binary_count() const;
  [[nodiscard]] std::vector<std::string> texts() const;
  [[nodiscard]] std::size_t text_count() const { return texts().size(); }

  void send_text(std::string text);
  // A close frame with the code (none: an empty close frame); the connection closes after the
  // client's answer.
  void send_close(std::optional<std::uint16_t> code);
  // Ends the TCP connection without a close frame.
  void drop();
  // Stops reading from the socket (a stalled peer: the client's writes back up), and resumes.
  void stall();
  void resume();

  asio::awaitable<void> serve(std::function<UpgradeAnswer(const UpgradeRequest&)> answer);

 private:
  void queue_frame(std::uint8_t opcode, const std::string& payload);
  void queue_raw(std::string bytes);
  asio::awaitable<void> write_all();
  asio::awaitable<void> read_frames(std::string leftover);

  asio::ip::tcp::socket socket_;
  asio::steady_timer resume_;
  bool reading_ = true;
  std::size_t number_;
  std::deque<std::string> outgoing_;
  bool writing_ = false;
  bool close_after_write_ = false;
  bool sent_close_ = false;
};

class WsStandIn {
 public:
  explicit WsStandIn(asio::any_io_executor executor);
  WsStandIn(const WsStandIn&) = delete;
  WsStandIn& operator=(const WsStandIn&) = delete;
  // Stops listening and drops every connection.
  ~WsStandIn();

  struct Core {
    explicit Core(asio::any_io_executor executor) : acceptor(std::move(executor)) {}
    asio::ip::tcp::acceptor acceptor;
    // How each upgrade is answered (default: accepted).
    std::function<UpgradeAnswer(const UpgradeRequest&)> answer;
    // Called once per connection, before its request is read.
    std::function<void(WsPeer&)> on_peer;
    std::vector<std::shared_ptr<WsPeer>> peers;
    runtime::Clock* clock = nullptr;
  };

  // How each upgrade is answered (default: accepted).
  void set_answer(std::function<UpgradeAnswer(const UpgradeRequest&)> answer) { core_->answer = std::move(answer); }
  // Stamps every received frame with this clock's time.
  void set_clock(runtime::Clock& clock) { core_->clock = &clock; }
  // Called once per connection, before its request is read (set scripts on the peer here).
  void set_on_peer(std::function<void(WsPeer&)> on_peer) { core_->on_peer = std::move(on_peer); }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view path_and_query) const;
  [[nodiscard]] const std::vector<std::shared_ptr<WsPeer>>& peers() const { return core_->peers; }
  // Connections that completed the upgrade.
  [[nodiscard]] std::size_t upgraded() const;
  // Connections that sent an upgrade request (refused ones included).
  [[nodiscard]] std::size_t requests() const;
  [[nodiscard]] WsPeer& last() const { return *core_->peers.back(); }
  // The n-th connection (0 first).
  [[nodiscard]] WsPeer& peer(std::size_t n) const { return *core_->peers.at(n); }

 private:
  std::shared_ptr<Core> core_;
  std::uint16_t port_ = 0;
};

}  // namespace olvarn::asr::testing
