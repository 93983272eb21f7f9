// A stand-in for the Olvarn server in tests: a real HTTP/1.1 server on 127.0.0.1, over TLS with a
// certificate from a CA made when it starts, with scripted routes and a record of every request.
//
//   class ServerTest : public ::testing::Test {
//    protected:
//     void SetUp() override { ASSERT_TRUE(server.start()) << "stand-in did not start"; }
//     StandInServer server;                               // stopped by its destructor
//   };
//
//   TEST_F(ServerTest, Example) {
//     server.reply("GET", "/api/me", 200, {{"Content-Type", "application/json"}}, R"({"id":1})");
//     server.on("POST", "/api/agents/*", [](const RecordedRequest& request, Exchange& out) {
//       out.begin_chunked(200, {{"Content-Type", "text/event-stream"}});
//       out.send_chunk("data: a\n");
//       out.pause(std::chrono::milliseconds(20));          // the client reads the halves apart
//       out.send_chunk("\n");
//       out.end_chunked();
//     });
//     // client: base URL server.base_url(), trusting server.ca_file()
//     auto seen = server.requests();                       // method, target, headers in order, body
//   }
//
// Routes: `on(method, path, handler)`; a path ending in "*" matches every path with that prefix and
// method "*" matches every method. The route added last wins, so a test can replace a fixture's
// route. Paths are matched without the query. Unmatched requests get 404 with the JSON body
// {"message":"No route.","reason":"not-found"}.
//
// Handlers run on the connection's own thread and may block: they write the reply through their
// Exchange piece by piece (fixed length, chunked, or raw bytes), pause between pieces, wait until
// the client hangs up, or cut the connection in the middle of a body. A handler that writes nothing
// gets a 500 reply; a chunked body it leaves open is ended for it; a raw body it leaves short closes
// the connection. Connections are kept alive between requests unless a side asks to close.
//
// Every request is recorded before its handler runs: the connection number (1 for the first
// connection accepted, and so on), method, target, path, query, the headers in the order and
// spelling they arrived, and the body (chunked request bodies are decoded).
//
// Thread safety: every member may be called from any thread while the server runs (tests call the
// waits from the test thread while the client runs elsewhere). Handlers must not call stop().
#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace olvarn::test_support {

struct StandInHeader {
  std::string name;
  std::string value;
  friend bool operator==(const StandInHeader&, const StandInHeader&) = default;
};
using StandInHeaders = std::vector<StandInHeader>;

struct RecordedRequest {
  std::uint64_t connection = 0;  // 1 for the first connection accepted, 2 for the next, ...
  std::string method;
  std::string target;   // as sent: path and query
  std::string path;     // the target up to "?"
  std::string query;    // after "?", without it; empty when there is none
  std::string version;  // "HTTP/1.1"
  StandInHeaders headers;
  std::string body;

  // The first value of that header (ASCII case-insensitive), or none.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // How many headers of that name arrived.
  [[nodiscard]] std::size_t header_count(std::string_view name) const;
};

class Connection;

// The reply side of one request, handed to its handler. Writes return false once the client has
// gone away (the handler may simply return then).
class Exchange {
 public:
  // A whole reply with Content-Length (added unless the headers carry one).
  bool respond(int status, const StandInHeaders& headers = {}, std::string_view body = {});
  // The head of a chunked reply (Transfer-Encoding: chunked is added).
  bool begin_chunked(int status, const StandInHeaders& headers = {});
  // One chunk, sent at once; empty data sends nothing.
  bool send_chunk(std::string_view data);
  // The last chunk.
  bool end_chunked();
  // The head only, with Content-Length when given (else the body ends when the connection closes).
  bool begin_raw(int status, const StandInHeaders& headers = {}, std::optional<std::size_t> content_length = {});
  // Bytes exactly as given (body bytes after begin_raw, or anything at all instead of a reply).
  bool write_raw(std::string_view bytes);
  // Cuts the connection at once (no TLS close notice), e.g. in the middle of a body.
  void close_now();
  // Waits `duration` or until the server stops; false when it stopped.
  bool pause(std::chrono::milliseconds duration);
  // Waits until the client closes the connection; false when `limit` passed or the server stopped.
  bool wait_for_peer_close(std::chrono::milliseconds limit);
  // Close the connection after this reply instead of keeping it alive.
  void close_after() { close_after_ = true; }

 private:
  friend class Connection;
  friend class StandInServer;
  explicit Exchange(Connection& connection) : connection_(connection) {}
  bool write(std::string_view bytes);

  Connection& connection_;
  bool head_written_ = false;
  bool chunked_open_ = false;
  std::optional<std::size_t> raw_left_;  // body bytes a raw reply still owes
  bool raw_until_close_ = false;
  bool closed_ = false;
  bool close_after_ = false;
};

using Handler = std::function<void(const RecordedRequest&, Exchange&)>;

struct StandInOptions {
  bool tls = true;                          // false: plain HTTP
  std::size_t max_body_bytes = 67'108'864;  // larger request bodies get 413
};

class StandInServer {
 public:
  StandInServer() = default;
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;
  // Stops.
  ~StandInServer();

  // Makes the CA, writes its certificate to a fresh temporary folder, listens on a free port of
  // 127.0.0.1 and starts accepting. A sentence when any step fails. Call once.
  [[nodiscard]] tl::expected<void, std::string> start(const StandInOptions& options = {});
  // Ends every connection (handlers waiting in pause or wait_for_peer_close return at once), joins
  // the threads and removes the temporary folder. Blocks until done; idempotent.
  void stop();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" ("http://..." without TLS), no trailing "/".
  [[nodiscard]] std::string base_url() const;
  // The CA certificate's PEM file (empty path without TLS).
  [[nodiscard]] const std::filesystem::path& ca_file() const { return ca_file_; }
  [[nodiscard]] const std::string& ca_pem() const { return ca_pem_; }

  // Adds a route (see the header comment for matching).
  void on(std::string method, std::string path, Handler handler);
  // A route that answers every match with this fixed reply.
  void reply(std::string method, std::string path, int status, StandInHeaders headers = {}, std::string body = {});

  // Every request recorded so far, in arrival order.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  void clear_requests();
  // Waits until at least `count` requests have been recorded; false after `limit`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

  [[nodiscard]] std::size_t connections_accepted() const;
  // Connections that have ended (closed by the client, by a handler or because of an error).
  [[nodiscard]] std::size_t connections_closed() const;
  // Waits until at least `count` connections have ended; false after `limit`.
  bool wait_for_connections_closed(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  friend class Connection;
  friend class Exchange;
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  struct Tls;

  void accept_loop();
  void serve(const std::shared_ptr<Connection>& connection);
  [[nodiscard]] Handler find_handler(const RecordedRequest& request) const;
  void record(const RecordedRequest& request);
  void connection_ended(const std::shared_ptr<Connection>& connection);
  // Waits on the stop signal for up to `duration`; true when the server is stopping.
  bool wait_for_stop(std::chrono::milliseconds duration) const;

  StandInOptions options_;
  std::shared_ptr<Tls> tls_;
  std::filesystem::path temp_dir_;
  std::filesystem::path ca_file_;
  std::string ca_pem_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd that becomes readable when stopping
  std::uint16_t port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<Route> routes_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::shared_ptr<Connection>> connections_;  // open ones
  std::vector<std::thread> threads_;
  std::uint64_t accepted_ = 0;
  std::size_t closed_ = 0;
};

}  // namespace olvarn::test_support
