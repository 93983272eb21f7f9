/*
 * Plays both ends of a plain HTTP/1.1 exchange on loopback, with coroutines that report socket
 * errors as values instead of exceptions. On the server end an accept loop spawns one coroutine
 * per connection, which reads a request, records it, asks the handler for an answer and writes it.
 * On the client end, `exchange` splits the URL, sends one request and turns the reply into the
 * link's result type. Both ends share the head parser, and the server coroutines share one `Core`,
 * which holds the acceptor, handler, request log and counters. Set the handler before the first
 * request arrives, or that request gets a 404.
 */
#include "support/olvarn_standin.hpp"

#include "support/ws_standin.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <sstream>

namespace olvarn::asr::testing {

namespace {

using tcp = asio::ip::tcp;

struct Head {
  std::string first_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t content_length = 0;
};

// Serves requests and replies alike, since the first line is kept whole for the caller to split.
// Splitting at '\n' leaves a '\r' on each line, which is dropped. Header names keep their case for
// tests to check, lines without a colon are skipped, and a missing Content-Length leaves the
// length at 0. A Content-Length that is not a number throws from `std::stoul`.
Head parse_head(const std::string& text) {
  Head head;
  std::istringstream in(text);
  std::getline(in, head.first_line);
  if (!head.first_line.empty() && head.first_line.back() == '\r') head.first_line.pop_back();
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    if (ascii_lower(line.substr(0, colon)) == "content-length") head.content_length = std::stoul(value);
    head.headers.emplace_back(line.substr(0, colon), value);
  }
  return head;
}

asio::awaitable<void> serve(std::shared_ptr<OlvarnStandIn::Core> core, tcp::socket socket) {
  std::string buffer;
  auto [ec, head_len] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  const Head head = parse_head(buffer.substr(0, head_len));
  // The read may run past the blank line, so the buffer can already hold some of the body. With a
  // length of 10 and 4 bytes here, the read below waits for exactly the other 6.
  std::string body = buffer.substr(head_len);
  if (body.size() < head.content_length) {
    const std::size_t missing = head.content_length - body.size();
    std::string rest(missing, '\0');
    auto [read_ec, n] = co_await asio::async_read(socket, asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
    if (read_ec) co_return;
    body += rest.substr(0, n);
  }
  SeenRequest request;
  std::istringstream first(head.first_line);
  first >> request.method >> request.target;
  request.headers = head.headers;
  request.body = body;
  core->requests.push_back(request);
  const HttpAnswer answer = core->handler ? core->handler(request) : HttpAnswer{404, ""};
  if (answer.never) {
    // Reading and discarding keeps the connection open and still notices when the client closes
    // it, which ends the coroutine.
    std::array<char, 64> sink{};
    for (;;) {
      auto [sink_ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (sink_ec) co_return;
    }
  }
  if (answer.delay > runtime::Clock::duration::zero()) {
    const auto slept = co_await core->clock.sleep_for(answer.delay);
    // A sleep that is cut short ends the connection with no reply, and `answered` stays as it was.
    if (!slept) co_return;
  }
  std::ostringstream reply;
  reply << "HTTP/1.1 " << answer.status << " X\r\nContent-Type: application/json\r\n";
  for (const auto& [name, value] : answer.headers) reply << name << ": " << value << "\r\n";
  reply << "Content-Length: " << answer.body.size() << "\r\nConnection: close\r\n\r\n"
        << answer.body;
  const std::string text = reply.str();
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  (void)written;
  // Counts replies written in full, so it can lag behind the number of requests while answers are
  // delayed, withheld or fail to send.
  if (!write_ec) ++core->answered;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

// Ends when the destructor closes the acceptor, because the pending accept then completes with an
// error. Connections already accepted run on by themselves.
asio::awaitable<void> accept_loop(std::shared_ptr<OlvarnStandIn::Core> core) {
  for (;;) {
    auto [ec, socket] = co_await core->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(core->acceptor.get_executor(), serve(core, std::move(socket)), asio::detached);
  }
}

}  // namespace

std::optional<std::string> SeenRequest::header(std::string_view name) const { return find_header(headers, name); }

std::vector<std::string> SeenRequest::own_header_names() const {
  std::vector<std::string> names;
  for (const auto& [key, value] : headers) {
    const std::string l = ascii_lower(key);
    if (l == "host" || l == "content-length" || l == "connection") continue;
    names.push_back(key);
  }
  return names;
}

OlvarnStandIn::OlvarnStandIn(asio::any_io_executor executor, runtime::Clock& clock)
    : core_(std::make_shared<Core>(executor, clock)) {
  port_ = listen_on_loopback(core_->acceptor);
  asio::co_spawn(executor, accept_loop(core_), asio::detached);
}

OlvarnStandIn::~OlvarnStandIn() {
  boost::system::error_code ignored;
  core_->acceptor.close(ignored);
}

std::string OlvarnStandIn::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The target includes any query string, so "/a?x=1" is not counted for "/a".
std::size_t OlvarnStandIn::count(std::string_view path) const {
  return static_cast<std::size_t>(std::count_if(core_->requests.begin(), core_->requests.end(),
                                                [path](const SeenRequest& r) { return r.target == path; }));
}

std::string token_reply(std::string_view provider, std::optional<std::uint64_t> lease_seconds, std::uint64_t expires_in,
                        std::string_view token) {
  nlohmann::json reply{{"token", std::string(token)}, {"expiresInSeconds", expires_in}};
  // An empty provider or an absent lease leaves its key out of the JSON altogether, rather than
  // writing an empty or null value.
  if (!provider.empty()) reply["provider"] = std::string(provider);
  if (lease_seconds) reply["lease"] = nlohmann::json{{"maxSessionSeconds", *lease_seconds}};
  return reply.dump();
}

// ---- LoopbackServerLink ----

asio::awaitable<tl::expected<std::optional<std::string>, std::string>> LoopbackServerLink::load_session_token() {
  // A store failure wins over any token set. An empty `session_token` without a failure is a
  // success that carries no token.
  if (store_failure) co_return tl::unexpected(*store_failure);
  co_return session_token;
}

asio::awaitable<tl::expected<ServerExchangeReply, std::string>> LoopbackServerLink::exchange(ServerExchange request) {
  // Counted before any check, so refused and failed exchanges are included.
  ++exchanges_started;
  // The sign-in client refuses header values with control characters before sending anything.
  for (const auto& [name, value] : request.headers) {
    for (const char c : value) {
      // Without the unsigned cast, bytes from 128 up could compare as negative and be refused. Tab
      // (9) is allowed.
      const auto b = static_cast<unsigned char>(c);
      if ((b < 32 && b != 9) || b == 127) co_return tl::unexpected(std::string("header value refused"));
    }
  }
  const std::string prefix = "http://";
  if (request.url.rfind(prefix, 0) != 0) co_return tl::unexpected(std::string("not an http URL"));
  const std::string rest = request.url.substr(prefix.size());
  const auto slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  const std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  const auto colon = authority.rfind(':');
  const std::string host = authority.substr(0, colon);
  const std::string port = colon == std::string::npos ? "80" : authority.substr(colon + 1);

  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  // The host must be a literal IP address: nothing is resolved, and a name such as "localhost"
  // makes `make_address` throw.
  const tcp::endpoint endpoint(asio::ip::make_address(host), static_cast<std::uint16_t>(std::stoi(port)));
  auto [connect_ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return tl::unexpected("connect: " + connect_ec.message());
  std::ostringstream out;
  out << request.method << ' ' << target << " HTTP/1.1\r\nHost: " << authority << "\r\n";
  for (const auto& [name, value] : request.headers) out << name << ": " << value << "\r\n";
  out << "Content-Length: " << request.body.size() << "\r\nConnection: close\r\n\r\n" << request.body;
  const std::string text = out.str();
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_ec) co_return tl::unexpected("send: " + write_ec.message());

  std::string buffer;
  auto [head_ec, head_len] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  if (head_ec) co_return tl::unexpected("reply head: " + head_ec.message());
  const Head head = parse_head(buffer.substr(0, head_len));
  ServerExchangeReply reply;
  std::istringstream first(head.first_line);
  std::string version;
  unsigned status = 0;
  first >> version >> status;
  reply.status = static_cast<std::uint16_t>(status);
  // The program's client reads every form of the header; the stand-ins send whole seconds only.
  for (const auto& [name, value] : head.headers) {
    // Any 18-digit number fits in 64 bits, so `std::stoull` below cannot overflow.
    if (ascii_lower(name) != "retry-after" || value.empty() || value.size() > 18) continue;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      reply.retry_after_secs = std::stoull(value);
    }
    break;
  }
  // Judged by the declared length before the rest of the body is read. The status and retry delay
  // are already set, the body stays empty, and a length equal to the limit passes.
  if (head.content_length > request.reply_limit) {
    reply.body_state = ReplyBody::OverLimit;
    co_return reply;
  }
  reply.body = buffer.substr(head_len);
  if (reply.body.size() < head.content_length) {
    std::string more(head.content_length - reply.body.size(), '\0');
    auto [body_ec, n] = co_await asio::async_read(socket, asio::buffer(more), asio::as_tuple(asio::use_awaitable));
    // A body cut short is still a reply, not an error: the caller gets the status and the bytes
    // that came with the head.
    if (body_ec) {
      reply.body_state = ReplyBody::ReadFailed;
      co_return reply;
    }
    reply.body += more.substr(0, n);
  }
  co_return reply;
}

}  // namespace olvarn::asr::testing
