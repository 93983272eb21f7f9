/*
 * Runs a WebSocket server on loopback as asio coroutines and records what its clients send. The
 * accept loop makes one WsPeer per connection; its serve() reads the request head, lets the answer
 * function accept, refuse or ignore it, and after an upgrade read_frames() turns bytes into
 * recorded frames and callbacks. Outgoing bytes pass through one queue per peer, drained by a
 * single writer. The code takes no lock, so calls from outside must not overlap with the
 * coroutines on the executor.
 */
#include "support/ws_standin.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <sstream>

namespace olvarn::asr::testing {

namespace {

using tcp = asio::ip::tcp;

}  // namespace

// Port 0 lets the system pick a free port, which can be read only after the bind. The socket
// already listens on return, so clients may connect before the first accept runs.
std::uint16_t listen_on_loopback(tcp::acceptor& acceptor) {
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The digest is encoded as raw bytes, not as hex: 20 bytes of SHA-1 give 28 base64 characters.
// EVP_EncodeBlock also writes a terminator, which its result does not count.
std::string websocket_accept_key(const std::string& key) {
  const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_len = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &digest_len, EVP_sha1(), nullptr);
  std::array<unsigned char, 64> encoded{};
  const int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest_len));
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n));
}

namespace {

const char* reason_phrase(unsigned status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    default:
      return "Refused";
  }
}

}  // namespace

// Names match in any case, and the first of several equal headers wins.
std::optional<std::string> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name) {
  const std::string wanted = ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (ascii_lower(key) == wanted) return value;
  }
  return std::nullopt;
}

std::optional<std::string> UpgradeRequest::header(std::string_view name) const { return find_header(headers, name); }

// Counts whole messages, since read_frames joins fragments before it records them.
std::size_t WsPeer::binary_count() const {
  return static_cast<std::size_t>(
      std::count_if(frames.begin(), frames.end(), [](const PeerFrame& f) { return f.kind == PeerFrame::Kind::Binary; }));
}

std::vector<std::string> WsPeer::texts() const {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    if (f.kind == PeerFrame::Kind::Text) out.push_back(f.payload);
  }
  return out;
}

// Writes one final, unmasked frame, as a server sends it. Lengths up to 125 fit the second byte;
// 300 is written as 126, 1, 44, and 70000 as 127 with eight bytes, highest first.
void WsPeer::queue_frame(std::uint8_t opcode, const std::string& payload) {
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    frame.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>((n >> 8) & 0xFF));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  frame += payload;
  queue_raw(std::move(frame));
}

void WsPeer::queue_raw(std::string bytes) {
  if (ended) return;
  outgoing_.push_back(std::move(bytes));
  // A running writer will pick the new entry up. A second one could mix its bytes into a frame
  // that is only half written.
  if (writing_) return;
  writing_ = true;
  // The lambda holds the peer until write_all starts and takes its own reference.
  asio::co_spawn(socket_.get_executor(), [self = shared_from_this()]() { return self->write_all(); }, asio::detached);
}

asio::awaitable<void> WsPeer::write_all() {
  const auto self = shared_from_this();
  while (!outgoing_.empty()) {
    // The bytes leave the queue before the wait, because drop() may clear the queue while the
    // write still reads from them.
    std::string next = std::move(outgoing_.front());
    outgoing_.pop_front();
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(next), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      outgoing_.clear();
      break;
    }
  }
  writing_ = false;
  // Closing only once the queue is empty lets a refusal or close frame be written first.
  if (close_after_write_) drop();
}

void WsPeer::send_text(std::string text) { queue_frame(0x1, text); }

// The code goes high byte first, so 1000 becomes 0x03 0xE8; without a code the payload is empty.
void WsPeer::send_close(std::optional<std::uint16_t> code) {
  std::string payload;
  if (code) {
    payload.push_back(static_cast<char>(*code >> 8));
    payload.push_back(static_cast<char>(*code & 0xFF));
  }
  // Lets read_frames take the client's close frame as the answer to this one and not send another.
  sent_close_ = true;
  queue_frame(0x8, payload);
}

// Can be called again without effect. Closing the socket fails a pending read or write, and
// cancelling the timer wakes a stalled reader, so the peer's coroutines can finish.
void WsPeer::drop() {
  if (ended) return;
  ended = true;
  outgoing_.clear();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  resume_.cancel();
}

// A read already waiting still completes and its frames are recorded; the stall begins after that.
void WsPeer::stall() { reading_ = false; }

void WsPeer::resume() {
  reading_ = true;
  resume_.cancel();
}

asio::awaitable<void> WsPeer::serve(std::function<UpgradeAnswer(const UpgradeRequest&)> answer) {
  const auto self = shared_from_this();
  std::string buffer;
  auto [ec, head_len] =
      co_await asio::async_read_until(socket_, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  if (ec) {
    ended = true;
    co_return;
  }
  std::istringstream head(buffer.substr(0, head_len));
  std::string line;
  std::getline(head, line);
  {
    std::istringstream first(line);
    std::string method;
    first >> method >> request.target;
  }
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    request.headers.emplace_back(line.substr(0, colon), value);
  }
  const UpgradeAnswer decision = answer ? answer(request) : UpgradeAnswer{};
  // The bytes are read and thrown away because a read error is what shows that the client has
  // gone.
  if (decision.status == 0) {
    // Never answer: hold the connection until the client gives up.
    std::array<char, 256> sink{};
    for (;;) {
      auto [read_ec, n] = co_await socket_.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (read_ec) break;
    }
    ended = true;
    co_return;
  }
  if (decision.status != 101) {
    std::ostringstream reply;
    reply << "HTTP/1.1 " << decision.status << ' ' << reason_phrase(decision.status) << "\r\n"
          << "Content-Length: " << decision.body.size() << "\r\nConnection: close\r\n\r\n"
          << decision.body;
    // Set before queueing, so the writer finds it once the refusal is out.
    close_after_write_ = true;
    queue_raw(reply.str());
    co_return;
  }
  const auto key = request.header("Sec-WebSocket-Key").value_or("");
  queue_raw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
            websocket_accept_key(key) + "\r\n\r\n");
  // The 101 reply is already in the queue, so whatever on_upgraded sends follows it.
  upgraded = true;
  if (on_upgraded) on_upgraded(*this);
  // The head read can take in bytes beyond the blank line; they are the start of the first frames
  // and must not be lost.
  co_await read_frames(buffer.substr(head_len));
}

asio::awaitable<void> WsPeer::read_frames(std::string data) {
  std::string message;
  std::uint8_t message_opcode = 0;
  std::array<char, 16384> chunk{};
  for (;;) {
    // Parse every complete frame already buffered.
    for (;;) {
      // Each break in this loop leaves an incomplete frame in `data`, and parsing starts over from
      // its first byte after the next read.
      if (data.size() < 2) break;
      const auto b0 = static_cast<std::uint8_t>(data[0]);
      const auto b1 = static_cast<std::uint8_t>(data[1]);
      std::size_t at = 2;
      std::uint64_t len = b1 & 0x7Fu;
      if (len == 126) {
        if (data.size() < 4) break;
        len = (static_cast<std::uint64_t>(static_cast<std::uint8_t>(data[2])) << 8) | static_cast<std::uint8_t>(data[3]);
        at = 4;
      } else if (len == 127) {
        if (data.size() < 10) break;
        len = 0;
        for (std::size_t i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(data[2 + i]);
        at = 10;
      }
      const bool masked = (b1 & 0x80u) != 0;
      const std::size_t mask_at = at;
      if (masked) at += 4;
      if (data.size() < at + len) break;
      std::string payload = data.substr(at, static_cast<std::size_t>(len));
      if (masked) {
        // The four mask bytes repeat over the payload: byte 5 is XORed with mask byte 1.
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ data[mask_at + i % 4]);
      }
      data.erase(0, at + static_cast<std::size_t>(len));
      const std::uint8_t opcode = b0 & 0x0Fu;
      const bool fin = (b0 & 0x80u) != 0;
      // Control frames may arrive between the fragments of a message, so they are handled without
      // touching `message` or its opcode.
      if (opcode == 0x9) {
        frames.push_back(PeerFrame{PeerFrame::Kind::Ping, payload, std::nullopt, {}});
        queue_frame(0xA, payload);
        continue;
      }
      if (opcode == 0xA) continue;
      if (opcode == 0x8) {
        PeerFrame close{PeerFrame::Kind::Close, {}, std::nullopt, {}};
        if (payload.size() >= 2) {
          close.close_code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                        static_cast<std::uint8_t>(payload[1]));
        }
        frames.push_back(close);
        client_closed = true;
        // With echo_close off and no close sent, the connection stays open after the client's
        // close.
        if (echo_close || sent_close_) {
          if (!sent_close_) queue_frame(0x8, {});
          close_after_write_ = true;
          // A close frame just queued has set writing_, and the writer drops the peer after
          // sending it. With nothing being written, no one else would.
          if (!writing_) drop();
        }
        continue;
      }
      // A continuation has opcode 0 and keeps the first frame's type: text "he" without the final
      // bit, then "llo" with it, is recorded as one text "hello".
      if (opcode != 0) {
        message_opcode = opcode;
        message.clear();
      }
      message += payload;
      if (!fin) continue;
      const auto stamp = clock != nullptr ? clock->now() : runtime::Clock::time_point{};
      if (message_opcode == 0x1) {
        // Recorded before the callback, so on_text already finds the message in `frames`.
        frames.push_back(PeerFrame{PeerFrame::Kind::Text, message, std::nullopt, stamp});
        if (on_text) on_text(*this, message);
      } else {
        frames.push_back(PeerFrame{PeerFrame::Kind::Binary, message, std::nullopt, stamp});
      }
      message.clear();
    }
    // A callback or a finished close may have dropped the peer while frames were parsed, so this
    // comes before the socket is used again.
    if (ended) co_return;
    if (!reading_) {
      // A stalled peer reads nothing more until resumed (the timer is cancelled then).
      resume_.expires_at(asio::steady_timer::time_point::max());
      auto [wait_ec] = co_await resume_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)wait_ec;
      continue;
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      ended = true;
      co_return;
    }
    data.append(chunk.data(), n);
  }
}

// The accept loop holds its own reference to the core, which therefore stays valid until the loop
// ends, even after this object is gone.
WsStandIn::WsStandIn(asio::any_io_executor executor) : core_(std::make_shared<Core>(executor)) {
  port_ = listen_on_loopback(core_->acceptor);
  asio::co_spawn(
      executor,
      [core = core_]() -> asio::awaitable<void> {
        for (std::size_t number = 0;; ++number) {
          auto [ec, socket] = co_await core->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          auto peer = std::make_shared<WsPeer>(std::move(socket), number);
          // The clock and the answer function are read at each accept, so a later change applies
          // to later connections only.
          peer->clock = core->clock;
          core->peers.push_back(peer);
          // Runs before serve() is started, so hooks set here are in place before the first byte
          // is read.
          if (core->on_peer) core->on_peer(*peer);
          asio::co_spawn(core->acceptor.get_executor(), peer->serve(core->answer), asio::detached);
        }
      },
      asio::detached);
}

// Closing the acceptor fails the pending accept and ends the loop; dropping the peers then ends
// their reads and writes.
WsStandIn::~WsStandIn() {
  boost::system::error_code ignored;
  core_->acceptor.close(ignored);
  for (auto& peer : core_->peers) peer->drop();
}

std::string WsStandIn::url(std::string_view path_and_query) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
}

// The flag is not cleared when a connection ends, so this counts upgrades since the start, not
// open connections.
std::size_t WsStandIn::upgraded() const {
  return static_cast<std::size_t>(std::count_if(core_->peers.begin(), core_->peers.end(),
                                                [](const auto& p) { return p->upgraded; }));
}

// Refused and unanswered requests count as well; a connection that never sent a full head does
// not.
std::size_t WsStandIn::requests() const {
  return static_cast<std::size_t>(std::count_if(core_->peers.begin(), core_->peers.end(),
                                                [](const auto& p) { return !p->request.target.empty(); }));
}

}  // namespace olvarn::asr::testing
