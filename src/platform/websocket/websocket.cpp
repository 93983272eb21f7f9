/*
 * Opens a connection as one chain: check the URL, find the endpoints, connect over TCP, then run
 * the plain or the TLS upgrade; the first step to fail ends it with an OpenFailure. The finished
 * stream is put into a Handle, which split shares between the sending and the receiving half.
 * Their operations only forward to that stream, holding a reference of their own while they run.
 */
#include "platform/websocket/websocket.hpp"

#include "platform/encoding.hpp"
#include "platform/websocket/stream.hpp"
#include "runtime/oneshot.hpp"

#include "runtime/asio.hpp"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

namespace olvarn::websocket {

namespace detail {
std::string describe_error(std::string_view step, const boost::system::error_code& ec) {
  return fmt::format("{}: {}", step, ec.message());
}
}  // namespace detail

namespace {

using tcp = asio::ip::tcp;
using ResolveResult = tl::expected<tcp::resolver::results_type, std::string>;

bool is_loopback(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

struct ParsedUrl {
  detail::Target target;
  std::string port;
  bool tls = false;
};

tl::expected<ParsedUrl, std::string> parse_url(const std::string& url) {
  // The URL may hold a credential: failures name the problem, never the text.
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return tl::unexpected(std::string("the WebSocket address is not a valid URL"));
  const boost::urls::url_view& u = *parsed;
  ParsedUrl out;
  const std::string scheme = platform::ascii_lower(u.scheme());
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return tl::unexpected(std::string("the WebSocket address does not use ws or wss"));
  }
  if (u.has_userinfo()) return tl::unexpected(std::string("the WebSocket address carries user information"));
  // The host comes without IPv6 brackets, as make_address and the certificate check need it; the
  // Host header below is built from encoded_host, which keeps them.
  out.target.host = platform::ascii_lower(u.host_address());
  if (out.target.host.empty()) return tl::unexpected(std::string("the WebSocket address has no host"));
  out.target.host_is_ip = u.host_type() == boost::urls::host_type::ipv4 || u.host_type() == boost::urls::host_type::ipv6;
  if (!out.tls && !is_loopback(out.target.host)) {
    return tl::unexpected(std::string("plain ws is allowed only for loopback addresses"));
  }
  const std::string default_port = out.tls ? "443" : "80";
  // A colon with nothing after it counts as no port.
  out.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : default_port;
  out.target.host_header = std::string(u.encoded_host());
  if (out.port != default_port) out.target.host_header += ":" + out.port;
  // Path and query stay percent-encoded, so they are sent as the URL spelled them. An empty path
  // becomes "/", since a request line needs one.
  out.target.request_target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) out.target.request_target += "?" + std::string(u.encoded_query());
  return out;
}

// The resolver's operations ignore cancellation, so the lookup runs on its own and hands its
// result over; the waiting side can be cancelled at any time and the lookup finishes unobserved.
asio::awaitable<void> resolve_on_its_own(tcp::resolver resolver, std::string host, std::string port,
                                        runtime::OneShotSender<ResolveResult> reply) {
  auto [ec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    reply.send(tl::unexpected(detail::describe_error("name resolution", ec)));
  } else {
    reply.send(std::move(results));
  }
}

// An address given as such is its own endpoint: no lookup, and no trip through the resolver's
// thread. Anything else (a name, or a port the URL parser let through that is not a number) goes
// to the resolver, which reports what is wrong with it.
ResolveResult literal_endpoint(const detail::Target& target, const std::string& port) {
  // This text never reaches the caller of open, which answers a failure here by asking the
  // resolver.
  const auto not_literal = tl::unexpected(std::string("not an address"));
  if (!target.host_is_ip) return not_literal;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(target.host, ec);
  if (ec) return not_literal;
  std::uint16_t number = 0;
  const char* end = port.data() + port.size();
  const auto [stop, error] = std::from_chars(port.data(), end, number);
  // Port "70000" overflows the 16-bit number and sets the error; trailing characters would leave
  // stop short of the end.
  if (error != std::errc() || stop != end) return not_literal;
  // A result list with one entry lets open connect the same way with or without a lookup.
  return tcp::resolver::results_type::create(tcp::endpoint(address, number), target.host, port);
}

asio::awaitable<ResolveResult> resolve(asio::any_io_executor executor, std::string host, std::string port) {
  auto channel = runtime::make_oneshot<ResolveResult>();
  asio::co_spawn(executor, resolve_on_its_own(tcp::resolver(executor), std::move(host), std::move(port),
                                              std::move(channel.sender)),
                 asio::detached);
  auto resolved = co_await channel.receiver.get();
  // Two layers: the outer one tells whether the channel delivered anything, the inner one holds
  // the lookup's own result or failure.
  if (!resolved) co_return tl::unexpected(std::string("name resolution: no answer"));
  co_return std::move(*resolved);
}

}  // namespace

asio::awaitable<tl::expected<Connection, OpenFailure>> open(std::string url, OpenOptions options) {
  auto parsed = parse_url(url);
  if (!parsed) co_return tl::unexpected(OpenFailure{std::move(parsed.error()), std::nullopt});
  const auto executor = co_await asio::this_coro::executor;

  ResolveResult resolved = literal_endpoint(parsed->target, parsed->port);
  if (!resolved) resolved = co_await resolve(executor, parsed->target.host, parsed->port);
  if (!resolved) co_return tl::unexpected(OpenFailure{std::move(resolved.error()), std::nullopt});

  tcp::socket socket(executor);
  // Tries the endpoints in turn until one accepts; the error is that of the last attempt.
  auto [connect_ec, endpoint] =
      co_await asio::async_connect(socket, *resolved, asio::as_tuple(asio::use_awaitable));
  (void)endpoint;
  if (connect_ec) co_return tl::unexpected(OpenFailure{detail::describe_error("connect", connect_ec), std::nullopt});
  boost::system::error_code ignored;
  // Turns off Nagle's delay so that small messages leave at once. The connection works without it,
  // so a failure is ignored.
  socket.set_option(tcp::no_delay(true), ignored);

  // Only the chosen branch is evaluated, so the socket is moved once. The coroutine does not start
  // until it is awaited below, and it owns its copy of the target.
  auto upgrade = parsed->tls ? detail::upgrade_tls(std::move(socket), parsed->target, std::move(options))
                             : detail::upgrade_plain(std::move(socket), parsed->target, std::move(options));
  detail::OpenResult stream = co_await std::move(upgrade);
  if (!stream) co_return tl::unexpected(std::move(stream.error()));
  co_return Connection(std::make_shared<detail::Handle>(std::move(*stream)));
}

// Both halves share one Handle, so dropping one leaves the socket open for the other.
std::pair<Sender, Receiver> split(Connection connection) {
  auto handle = std::move(connection.handle_);
  return {Sender(handle), Receiver(handle)};
}

asio::awaitable<tl::expected<void, std::string>> Sender::send_text(std::string text) {
  // Copies the stream, not the Handle: if both halves are dropped during a send, the Handle still
  // closes the socket and the send ends with an error, while the stream object lives until the
  // coroutine returns. The Sender itself must exist until the coroutine has started, and a
  // moved-from one has no handle to read.
  const auto stream = handle_->stream;
  co_return co_await stream->write(std::move(text), true);
}

asio::awaitable<tl::expected<void, std::string>> Sender::send_binary(std::string bytes) {
  const auto stream = handle_->stream;
  co_return co_await stream->write(std::move(bytes), false);
}

asio::awaitable<void> Sender::close() {
  const auto stream = handle_->stream;
  co_await stream->close();
}

asio::awaitable<tl::expected<Message, std::string>> Receiver::receive() {
  // As in send_text, holding only the stream lets a pending receive end when the last half is
  // dropped.
  const auto stream = handle_->stream;
  co_return co_await stream->read();
}

}  // namespace olvarn::websocket
