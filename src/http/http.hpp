// HTTP client: requests and replies as plain values, a streamed reply body, per-client time limits.
//
//   ClientOptions options;
//   options.connect_limit = std::chrono::seconds(10);
//   options.total_limit = std::chrono::seconds(20);
//   auto client = Client::create(options);                 // tl::expected<Client, std::string>
//   if (!client) return tl::unexpected("Could not initialize the Olvarn server client.");
//
//   Request request{.method = "POST", .url = origin + "/api/me"};
//   request.headers.push_back({"Accept", "application/json"});
//   auto whole = co_await client->fetch(std::move(request));   // body read up to 1 MiB
//
//   auto reply = co_await client->send(std::move(stream_request));   // once the head has arrived
//   if (!reply) return fail(reply.error().message);
//   for (;;) {
//     auto chunk = co_await reply->next_chunk();           // bytes, std::nullopt at the end, or Error
//     if (!chunk || !*chunk) break;
//     feed(**chunk);
//   }                                                      // dropping `reply` early cancels it
//
// Behaviour every client shares: redirects are never followed (a 3xx reply is returned as it is),
// connections are pooled and reused, and a pooled connection that stayed idle for `idle_close` is
// never reused again: it is closed on time when the whole client is idle, and at the next request
// otherwise (libcurl looks over its pool only then). Only "http" and "https" URLs are accepted.
// Nothing is added to the request but what HTTP itself needs (Host, Content-Length): no Accept,
// User-Agent, Expect or default Content-Type.
//
// Limits: `connect_limit` bounds establishing a connection (TLS included); `read_limit` bounds each
// wait for more of the reply once the connection is ready, and restarts whenever bytes arrive (time
// spent with the transfer paused because the reader has not kept up does not count); `total_limit`
// bounds the whole exchange from the start until the last body byte has arrived.
// `Request::total_limit` replaces the client's total for one request. Every whole-body read has a
// byte limit (1 MiB unless the caller names one); a streamed body is bounded by whatever its reader
// does with the chunks, and the transfer pauses when `stream_buffer_bytes` have arrived that the
// reader has not taken yet.
//
// Each client runs one driver thread for all of its transfers (not one per request); awaiting
// coroutines are resumed on their own executors. Copies of a Client share that driver and its
// connection pool; the driver stops when the last copy and the last ReplyStream are gone.
//
// Thread safety: Client copies may be used from any thread and any number of coroutines at once.
// A ReplyStream belongs to one coroutine at a time; `cancel` may be called from any thread.
#pragma once

#include "runtime/asio.hpp"

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace olvarn::http {

namespace asio = boost::asio;

using Bytes = std::vector<std::uint8_t>;

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
// Headers in the order they are sent or were received; names keep their spelling.
using Headers = std::vector<Header>;

// The first header of that name (ASCII case-insensitive), or nullptr.
[[nodiscard]] const std::string* find_header(const Headers& headers, std::string_view name);

// The default byte limit of a whole-body read.
inline constexpr std::size_t kDefaultBodyLimit = 1'048'576;

struct Request {
  std::string method = "GET";  // sent as written ("GET", "POST", "DELETE", ...)
  std::string url;             // absolute http or https URL
  Headers headers;             // sent in this order after Host
  Bytes body;                  // sent with Content-Length; empty: no body (POST/PUT/PATCH send 0)
  // Replaces the client's total limit for this request only.
  std::optional<std::chrono::milliseconds> total_limit;
};

// A reply read to its end.
struct Response {
  std::uint16_t status = 0;
  Headers headers;
  Bytes body;
};

enum class ErrorKind : std::uint8_t {
  InvalidRequest,  // the request could not be built (URL, method, header name or value)
  Connect,         // no connection: name not resolved, refused, unreachable
  Tls,             // the TLS handshake or the certificate check failed
  TimedOut,        // a time limit of the client or of the request passed
  Transfer,        // the connection broke off or the reply was not valid HTTP
  TooLarge,        // the reply exceeded a byte limit (body read, or a header block over 256 KiB)
  Cancelled,       // the caller cancelled the exchange
};

struct Error {
  ErrorKind kind = ErrorKind::Transfer;
  std::string message;  // one sentence, for people
  std::string detail;   // the underlying cause, for logs
};

// The sentence that goes with each kind.
[[nodiscard]] std::string_view error_sentence(ErrorKind kind);

struct ClientOptions {
  std::optional<std::chrono::milliseconds> connect_limit;  // none: the library's 300 s
  std::optional<std::chrono::milliseconds> read_limit;     // none: no limit between reads
  std::optional<std::chrono::milliseconds> total_limit;    // none: no overall limit
  std::chrono::milliseconds idle_close{90'000};            // idle pooled connections are closed after this
  // A PEM file of certificates trusted in addition to the system's (test servers, private CAs).
  std::optional<std::filesystem::path> extra_ca_file;
  // Body bytes that may wait for a streaming reader before the transfer pauses.
  std::size_t stream_buffer_bytes = 1'048'576;
};

namespace detail {
class Driver;
struct Transfer;
}  // namespace detail

// A reply whose status and headers have arrived; its body follows through next_chunk/read_body.
// Destroying it (or calling cancel) before the body's end abandons the exchange and closes its
// connection.
class ReplyStream {
 public:
  ReplyStream(ReplyStream&& other) noexcept;
  ReplyStream& operator=(ReplyStream&& other) noexcept;
  ReplyStream(const ReplyStream&) = delete;
  ReplyStream& operator=(const ReplyStream&) = delete;
  ~ReplyStream();

  [[nodiscard]] std::uint16_t status() const { return status_; }
  [[nodiscard]] const Headers& headers() const { return headers_; }

  // The next piece of the body as it arrived, std::nullopt once the body has ended, or the error
  // that ended it. Suspends until one of these. After the end every call returns the same outcome.
  // Throws operation_aborted when the awaiting coroutine is cancelled; no bytes are lost then.
  asio::awaitable<tl::expected<std::optional<Bytes>, Error>> next_chunk();

  // The rest of the body, or an error. A body of exactly `limit` bytes is accepted; the first piece
  // that would go beyond it ends the read with TooLarge and cancels the exchange.
  asio::awaitable<tl::expected<Bytes, Error>> read_body(std::size_t limit = kDefaultBodyLimit);

  // Abandons the exchange: a pending or later next_chunk returns Cancelled (pieces that had
  // arrived before are still handed out first). Never blocks; any thread; idempotent.
  void cancel();

 private:
  friend class Client;
  ReplyStream(std::shared_ptr<detail::Driver> driver, std::shared_ptr<detail::Transfer> transfer, std::uint16_t status,
              Headers headers);
  void release();

  std::shared_ptr<detail::Driver> driver_;
  std::shared_ptr<detail::Transfer> transfer_;
  std::uint16_t status_ = 0;
  Headers headers_;
  std::optional<tl::expected<void, Error>> end_;  // set once the body has ended
};

class Client {
 public:
  // Starts a client with its driver thread. Fails with a sentence when the HTTP library cannot be
  // set up or the extra CA file cannot be read or holds no certificate. Never blocks for long.
  [[nodiscard]] static tl::expected<Client, std::string> create(const ClientOptions& options = {});

  // Sends the request; completes when the reply's status and headers have arrived (any status),
  // or with the error that prevented it. Cancelling the awaiting coroutine abandons the exchange.
  asio::awaitable<tl::expected<ReplyStream, Error>> send(Request request);

  // send, then read_body(limit).
  asio::awaitable<tl::expected<Response, Error>> fetch(Request request, std::size_t limit = kDefaultBodyLimit);

  [[nodiscard]] const ClientOptions& options() const;

 private:
  explicit Client(std::shared_ptr<detail::Driver> driver) : driver_(std::move(driver)) {}
  // The coroutines hold the driver themselves, so a Client may go away while they run.
  static asio::awaitable<tl::expected<ReplyStream, Error>> send_with(std::shared_ptr<detail::Driver> driver,
                                                                     Request request);
  static asio::awaitable<tl::expected<Response, Error>> fetch_with(std::shared_ptr<detail::Driver> driver,
                                                                   Request request, std::size_t limit);
  std::shared_ptr<detail::Driver> driver_;
};

}  // namespace olvarn::http
