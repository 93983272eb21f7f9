/*
 * Runs a small HTTP/1.1 server on the loopback address, with or without TLS, whose replies are
 * written by handlers a test registers. start() opens the socket and an accept thread, which gives
 * each connection its own thread in serve(). That thread parses a request, records it, finds its
 * route and passes the handler an Exchange, then uses what the Exchange noted to decide whether
 * the connection can carry another request. Routes, recorded requests, connections and counters
 * share one mutex, and one condition variable announces their changes to waiting tests. stop()
 * wakes the blocked threads through an event descriptor, the condition variable and socket
 * shutdowns, then joins them before it releases what they use.
 */
#include "support/stand_in_server.hpp"

#include "support/test_ca.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace olvarn::test_support {

namespace {

// Folds ASCII letters only, independent of the locale: 'A' (65) plus 32 is 'a' (97). Bytes outside
// A to Z have to match exactly.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view reason_phrase(int status) {
  struct Phrase {
    int status;
    std::string_view text;
  };
  static constexpr Phrase phrases[] = {
      {100, "Continue"},
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {409, "Conflict"},
      {413, "Content Too Large"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
  };
  for (const auto& phrase : phrases) {
    if (phrase.status == status) return phrase.text;
  }
  // A status missing from the table still gets a non-empty phrase, so 418 gives "HTTP/1.1 418
  // Status".
  return "Status";
}

// Leaves out the blank line that ends a head, so callers can add framing headers first and must
// then append the last "\r\n" themselves.
std::string head_text(int status, const StandInHeaders& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
  for (const auto& h : headers) out += h.name + ": " + h.value + "\r\n";
  return out;
}

bool has_header(const StandInHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [name](const StandInHeader& h) { return iequals(h.name, name); });
}

// SSL_write reaches the socket without MSG_NOSIGNAL, so a peer that has gone could raise SIGPIPE
// and end the whole test process. The mask belongs to the calling thread, which is why the accept
// loop and each connection thread call this themselves.
void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

constexpr std::size_t kMaxHeadBytes = 65'536;

}  // namespace

struct StandInServer::Tls {
  SSL_CTX* context = nullptr;
  ~Tls() {
    if (context != nullptr) SSL_CTX_free(context);
  }
};

// One accepted connection: its socket, TLS session and read buffer; used by its own thread only,
// except `shutdown`, which stop() calls from another thread.
class Connection {
 public:
  Connection(StandInServer& server, std::uint64_t id, int fd) : server_(server), id_(id), fd_(fd) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    // The session goes before the descriptor it uses. SSL_set_fd does not hand over ownership of
    // the descriptor, so it is closed here separately.
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }

  [[nodiscard]] std::uint64_t id() const { return id_; }
  [[nodiscard]] StandInServer& server() { return server_; }

  bool handshake(SSL_CTX* context) {
    // A null context means plain HTTP: ssl_ stays null, and reads and writes test that to choose
    // between the socket calls and OpenSSL.
    if (context == nullptr) return true;
    ssl_ = SSL_new(context);
    if (ssl_ == nullptr) return false;
    SSL_set_fd(ssl_, fd_);
    const bool ok = SSL_accept(ssl_) == 1;
    // OpenSSL keeps its error queue per thread, and a stale entry can distort how a later call's
    // result is read, so it is emptied after the handshake and after failed reads and writes.
    ERR_clear_error();
    return ok;
  }

  // Wakes every blocking call of this connection (from stop()).
  void shutdown() {
    std::lock_guard lock(shutdown_mutex_);
    if (!cut_) ::shutdown(fd_, SHUT_RDWR);
  }

  // Closes the socket at once, without a TLS close notice.
  void cut() {
    std::lock_guard lock(shutdown_mutex_);
    if (cut_) return;
    // Only marks and shuts down the socket; the descriptor stays open until the destructor. Its
    // number therefore cannot be reused while another thread may still call shutdown() on this
    // connection.
    cut_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
  [[nodiscard]] bool is_cut() const { return cut_; }

  // Up to `size` bytes; 0 at the end of the stream or on an error.
  std::size_t read_some(char* out, std::size_t size) {
    if (cut_) return 0;
    if (ssl_ != nullptr) {
      // The cap of 1 MiB keeps the size within the int that OpenSSL takes. A short read is fine,
      // as callers loop until they have enough.
      const int got = SSL_read(ssl_, out, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
      if (got <= 0) {
        ERR_clear_error();
        return 0;
      }
      return static_cast<std::size_t>(got);
    }
    for (;;) {
      const ssize_t got = ::recv(fd_, out, size, 0);
      if (got < 0 && errno == EINTR) continue;
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
  }

  bool write_all(std::string_view bytes) {
    if (cut_) return false;
    while (!bytes.empty()) {
      if (ssl_ != nullptr) {
        const int put = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
        if (put <= 0) {
          ERR_clear_error();
          return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
      } else {
        const ssize_t put = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(put));
      }
    }
    return true;
  }

  // Reads until the buffer holds `needle`; its position, or none at the end of the stream or when
  // the buffer would pass `limit`.
  std::optional<std::size_t> read_until(std::string_view needle, std::size_t limit) {
    std::size_t from = 0;
    for (;;) {
      const auto at = buffer_.find(needle, from);
      if (at != std::string::npos) return at;
      // The limit is tested before a read, not after it. With 65,536 as the limit, a buffer of
      // exactly that size is still filled once more, by up to 16,384 bytes, and a needle found in
      // those bytes counts.
      if (buffer_.size() > limit) return std::nullopt;
      // Resumes where a match split across two reads could begin. With 10 bytes buffered and a
      // needle of 4, the search restarts at 7, since the last 3 bytes may be the needle's start.
      from = buffer_.size() >= needle.size() ? buffer_.size() - needle.size() + 1 : 0;
      if (!fill()) return std::nullopt;
    }
  }

  // Reads until the buffer holds at least `count` bytes.
  bool read_at_least(std::size_t count) {
    while (buffer_.size() < count) {
      if (!fill()) return false;
    }
    return true;
  }

  // Bytes past `count` stay buffered, which is how the start of a following request survives when
  // it arrives with the current one. Callers make sure that the buffer holds `count` bytes first.
  std::string take(std::size_t count) {
    std::string out = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return out;
  }

  [[nodiscard]] bool has_buffered() const { return !buffer_.empty() || (ssl_ != nullptr && SSL_pending(ssl_) > 0); }

  // Waits until the socket is readable or `limit` passed or the server stops. 1: readable,
  // 0: time passed, -1: stopping.
  int wait_readable(std::chrono::milliseconds limit, int stop_fd) {
    pollfd fds[2] = {{fd_, POLLIN | POLLRDHUP, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(limit.count()));
    // A failed poll, such as one interrupted by a signal, also counts as time passed, so a caller
    // with a deadline has to check the clock again.
    if (ready <= 0) return 0;
    // The stop signal is looked at first and wins when both descriptors are ready. A hang-up or an
    // error on the socket falls through to 1, and the read that follows reports the end.
    if ((fds[1].revents & POLLIN) != 0) return -1;
    return 1;
  }

 private:
  bool fill() {
    char chunk[16'384];
    const std::size_t got = read_some(chunk, sizeof chunk);
    if (got == 0) return false;
    buffer_.append(chunk, got);
    return true;
  }

  StandInServer& server_;
  const std::uint64_t id_;
  const int fd_;
  SSL* ssl_ = nullptr;
  std::string buffer_;
  std::mutex shutdown_mutex_;
  bool cut_ = false;
};

// ---- RecordedRequest ----

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Gives the first match in the order received; header_count tells whether a name was sent more
  // than once.
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [name](const StandInHeader& h) { return iequals(h.name, name); }));
}

// ---- Exchange ----

bool Exchange::write(std::string_view bytes) {
  if (closed_) return false;
  if (!connection_.write_all(bytes)) {
    closed_ = true;
    return false;
  }
  return true;
}

bool Exchange::respond(int status, const StandInHeaders& headers, std::string_view body) {
  // Only one head can go out per exchange. A second respond() or begin_ call returns false and
  // writes nothing, so it cannot corrupt the reply already sent.
  if (head_written_) return false;
  head_written_ = true;
  std::string out = head_text(status, headers);
  // A handler that passes its own Content-Length keeps it, even when it differs from the body,
  // which lets a test send a reply with a chosen length.
  if (!has_header(headers, "Content-Length")) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close_after_) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return write(out);
}

bool Exchange::begin_chunked(int status, const StandInHeaders& headers) {
  if (head_written_) return false;
  head_written_ = true;
  chunked_open_ = true;
  std::string out = head_text(status, headers);
  out += "Transfer-Encoding: chunked\r\n";
  if (close_after_) out += "Connection: close\r\n";
  out += "\r\n";
  return write(out);
}

bool Exchange::send_chunk(std::string_view data) {
  if (!chunked_open_) return false;
  // An empty piece would be written as size 0, which ends a chunked body, so nothing is sent and
  // the result only says whether the connection is still usable.
  if (data.empty()) return !closed_;
  char size[32];
  // The size is in hexadecimal, as chunked coding requires: 26 bytes go out as "1a", a line break,
  // the data and another line break.
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out = size;
  out.append(data);
  out += "\r\n";
  return write(out);
}

bool Exchange::end_chunked() {
  if (!chunked_open_) return false;
  // Cleared before the write, so serve(), which ends a body the handler left open, does not send
  // the last chunk twice.
  chunked_open_ = false;
  return write("0\r\n\r\n");
}

bool Exchange::begin_raw(int status, const StandInHeaders& headers, std::optional<std::size_t> content_length) {
  if (head_written_) return false;
  head_written_ = true;
  std::string out = head_text(status, headers);
  if (content_length) {
    out += "Content-Length: " + std::to_string(*content_length) + "\r\n";
    raw_left_ = *content_length;
  } else {
    // Without a length, only the end of the connection marks the end of the body, so serve()
    // closes after this reply.
    raw_until_close_ = true;
    out += "Connection: close\r\n";
  }
  if (close_after_) out += "Connection: close\r\n";
  out += "\r\n";
  return write(out);
}

bool Exchange::write_raw(std::string_view bytes) {
  // Marks the head as written even if begin_raw() was never called, so a handler that writes a
  // whole reply by hand does not get the 500 fallback after it.
  head_written_ = true;
  // The subtraction is clamped because the count is unsigned: 15 bytes written against 10
  // announced leaves 0 instead of wrapping round. A remainder above 0 makes serve() close the
  // connection.
  if (raw_left_) *raw_left_ -= std::min(*raw_left_, bytes.size());
  return write(bytes);
}

void Exchange::close_now() {
  closed_ = true;
  connection_.cut();
}

// True when the whole time passed, false when the server began to stop, in which case the handler
// should return promptly.
bool Exchange::pause(std::chrono::milliseconds duration) { return !connection_.server().wait_for_stop(duration); }

bool Exchange::wait_for_peer_close(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Rounded up, so that the last fraction of a millisecond is still waited for: 0.4 ms left
    // becomes 1 and not 0, which would end the wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int ready = connection_.wait_readable(left, connection_.server().stop_fd_);
    if (ready < 0) return false;
    if (ready == 0) continue;
    char scratch[4096];
    // Readable may mean data or the end of the stream. Data is thrown away and the wait goes on;
    // only a read of 0 counts as the peer's close, so nothing sent during this wait reaches a
    // later request.
    if (connection_.read_some(scratch, sizeof scratch) == 0) {
      closed_ = true;
      return true;
    }
  }
}

// ---- StandInServer ----

StandInServer::~StandInServer() { stop(); }

// Each step can fail and return at once, leaving what was already made in the members. stop(),
// which the destructor calls, releases it: it checks each descriptor, the thread and the folder
// before touching them.
tl::expected<void, std::string> StandInServer::start(const StandInOptions& options) {
  options_ = options;
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) return tl::unexpected(std::string("Could not make the stand-in's stop signal."));

  if (options_.tls) {
    auto certs = make_test_certificates();
    if (!certs) return tl::unexpected(certs.error());
    std::string pattern = (std::filesystem::temp_directory_path() / "olvarn-stand-in-XXXXXX").string();
    // mkdtemp replaces the six X characters inside the string itself, so `pattern` holds the real
    // folder name only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) return tl::unexpected(std::string("Could not make a temporary folder."));
    temp_dir_ = pattern;
    ca_file_ = temp_dir_ / "ca.pem";
    ca_pem_ = certs->ca_pem;
    if (auto written = write_text_file(ca_file_, ca_pem_); !written) return tl::unexpected(written.error());

    tls_ = std::make_shared<Tls>();
    tls_->context = SSL_CTX_new(TLS_server_method());
    if (tls_->context == nullptr) return tl::unexpected(std::string("Could not make the stand-in's TLS context."));
    SSL_CTX_set_min_proto_version(tls_->context, TLS1_2_VERSION);
    BIO* cert_bio = BIO_new_mem_buf(certs->server_cert_pem.data(), static_cast<int>(certs->server_cert_pem.size()));
    BIO* key_bio = BIO_new_mem_buf(certs->server_key_pem.data(), static_cast<int>(certs->server_key_pem.size()));
    X509* cert = cert_bio != nullptr ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = key_bio != nullptr ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
    const bool loaded = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(tls_->context, cert) == 1 &&
                        SSL_CTX_use_PrivateKey(tls_->context, key) == 1;
    // The context took its own references to the certificate and key, so the local ones are
    // released whether or not loading worked; these free functions accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    if (!loaded) return tl::unexpected(std::string("Could not load the stand-in's certificate."));
  }

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return tl::unexpected(std::string("Could not open the stand-in's socket."));
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, so several servers can run at once. getsockname then
  // reads the choice back, and base_url() depends on it.
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 64) != 0) {
    return tl::unexpected(std::string("Could not listen on 127.0.0.1."));
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, once the socket, port and TLS context are set, because the new thread and the
  // connection threads read them without the lock.
  accept_thread_ = std::thread([this] { accept_loop(); });
  return {};
}

void StandInServer::stop() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // The copy keeps these connections alive after their threads end. It is taken together with
    // setting the flag, and accept_loop() tests that flag under the same lock, so a connection is
    // either in this list or closed on arrival.
    open = connections_;
  }
  changed_.notify_all();
  if (stop_fd_ >= 0) {
    const std::uint64_t one = 1;
    // The value is not read back, so the descriptor stays readable and wakes each poll that
    // watches it, including one that begins later.
    [[maybe_unused]] const auto written = ::write(stop_fd_, &one, sizeof one);
  }
  for (const auto& connection : open) connection->shutdown();
  // The accept thread has to end before the list of threads is taken, or it could add one that
  // nobody joins.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  // Joined without the lock, since an ending connection needs it in connection_ended(); holding it
  // here would deadlock. The descriptors are closed only afterwards, as the threads poll them
  // until they end.
  for (auto& thread : threads) thread.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  listen_fd_ = -1;
  stop_fd_ = -1;
  if (!temp_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(temp_dir_, ignored);
  }
}

std::string StandInServer::base_url() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void StandInServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

void StandInServer::reply(std::string method, std::string path, int status, StandInHeaders headers, std::string body) {
  on(std::move(method), std::move(path),
     [status, headers = std::move(headers), body = std::move(body)](const RecordedRequest&, Exchange& out) {
       out.respond(status, headers, body);
     });
}

std::vector<RecordedRequest> StandInServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void StandInServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool StandInServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

std::size_t StandInServer::connections_accepted() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(accepted_);
}

std::size_t StandInServer::connections_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool StandInServer::wait_for_connections_closed(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return closed_ >= count; });
}

bool StandInServer::wait_for_stop(std::chrono::milliseconds duration) const {
  std::unique_lock lock(mutex_);
  // Requests and closed connections signal the same condition variable, so the predicate sends
  // those wake-ups back to waiting until the time is up or the server stops.
  return changed_.wait_for(lock, duration, [&] { return stopping_; });
}

void StandInServer::accept_loop() {
  block_sigpipe();
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Each piece a handler writes leaves at once, as from a server that flushes every event.
    const int no_delay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    // Held to the end of the iteration, so the check of the flag and the entries in both lists are
    // one step as seen from stop().
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    auto connection = std::make_shared<Connection>(*this, ++accepted_, fd);
    connections_.push_back(connection);
    threads_.emplace_back([this, connection] { serve(connection); });
  }
}

void StandInServer::record(const RecordedRequest& request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  changed_.notify_all();
}

void StandInServer::connection_ended(const std::shared_ptr<Connection>& connection) {
  {
    std::lock_guard lock(mutex_);
    std::erase(connections_, connection);
    ++closed_;
  }
  changed_.notify_all();
}

Handler StandInServer::find_handler(const RecordedRequest& request) const {
  std::lock_guard lock(mutex_);
  for (auto route = routes_.rbegin(); route != routes_.rend(); ++route) {
    if (route->method != "*" && route->method != request.method) continue;
    const bool prefix = !route->path.empty() && route->path.back() == '*';
    const bool match = prefix
                           ? request.path.starts_with(std::string_view(route->path).substr(0, route->path.size() - 1))
                           : request.path == route->path;
    if (match) return route->handler;
  }
  return [](const RecordedRequest&, Exchange& out) {
    out.respond(404, {{"Content-Type", "application/json"}}, R"({"message":"No route.","reason":"not-found"})");
  };
}

void StandInServer::serve(const std::shared_ptr<Connection>& connection) {
  block_sigpipe();
  Connection& c = *connection;
  bool keep_open = c.handshake(tls_ ? tls_->context : nullptr);
  while (keep_open) {
    const auto head_end = c.read_until("\r\n\r\n", kMaxHeadBytes);
    if (!head_end) break;
    const std::string head = c.take(*head_end + 4);

    RecordedRequest request;
    request.connection = c.id();
    std::string_view rest(head);
    const auto line_end = rest.find("\r\n");
    const std::string_view request_line = rest.substr(0, line_end);
    rest.remove_prefix(line_end + 2);
    const auto first_space = request_line.find(' ');
    // Taken from the right, so a target that contains spaces stays whole. With a single space both
    // searches find the same place, and the connection ends without a reply.
    const auto second_space = request_line.rfind(' ');
    if (first_space == std::string_view::npos || second_space == first_space) break;
    request.method = std::string(request_line.substr(0, first_space));
    request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
    request.version = std::string(request_line.substr(second_space + 1));
    const auto question = request.target.find('?');
    // "/a?x=1" splits into the path "/a" and the query "x=1", and routes are matched on the path
    // alone. Without a question mark, substr takes the whole target.
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    while (!rest.empty()) {
      const auto end = rest.find("\r\n");
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
      if (line.empty()) break;
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      request.headers.push_back(
          StandInHeader{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
    }

    Exchange exchange(c);
    if (auto expect = request.header("Expect"); expect && iequals(*expect, "100-continue")) {
      // A client that sent this header may hold its body back until it sees this line, so it has
      // to go out before the body is read.
      if (!c.write_all("HTTP/1.1 100 Continue\r\n\r\n")) break;
    }
    bool body_ok = true;
    if (auto encoding = request.header("Transfer-Encoding"); encoding && iequals(*encoding, "chunked")) {
      for (;;) {
        const auto size_end = c.read_until("\r\n", kMaxHeadBytes);
        if (!size_end) {
          body_ok = false;
          break;
        }
        const std::string size_line = c.take(*size_end + 2);
        // Parsing stops at the first character that is not a hexadecimal digit, so the line break
        // and any chunk extension after the size are ignored.
        const std::size_t size = std::strtoull(size_line.c_str(), nullptr, 16);
        // The 2 extra bytes are the line break after the data. For "5", "hello", "0" this takes 5
        // + 2 bytes and then 0 + 2, which leaves the buffer at the start of the next request.
        if (request.body.size() + size > options_.max_body_bytes || !c.read_at_least(size + 2)) {
          body_ok = false;
          break;
        }
        request.body += c.take(size);
        c.take(2);
        if (size == 0) break;  // trailers are not expected from our clients
      }
    } else if (auto length = request.header("Content-Length")) {
      const std::size_t size = std::strtoull(length->c_str(), nullptr, 10);
      if (size > options_.max_body_bytes) {
        // The body is left unread, so its bytes would be taken for the next request if the
        // connection stayed open. A request refused here is not recorded either.
        exchange.close_after();
        exchange.respond(413, {}, "");
        break;
      }
      if (!c.read_at_least(size)) body_ok = false;
      if (body_ok) request.body = c.take(size);
    }
    if (!body_ok) break;

    // Recorded before the handler runs, so wait_for_requests() can return while the reply is still
    // being written, or while a slow handler is pausing.
    record(request);
    const Handler handler = find_handler(request);
    if (auto wants_close = request.header("Connection"); wants_close && iequals(*wants_close, "close")) {
      exchange.close_after();
    }
    handler(request, exchange);

    if (exchange.closed_ || c.is_cut()) break;
    if (!exchange.head_written_) {
      exchange.respond(500, {{"Content-Type", "text/plain"}}, "The stand-in's handler wrote no reply.");
    }
    if (exchange.chunked_open_) exchange.end_chunked();
    // A client still waiting for announced bytes would take the next reply for the rest of this
    // body, so the connection cannot be used again.
    if (exchange.raw_until_close_ || (exchange.raw_left_ && *exchange.raw_left_ > 0)) break;
    if (exchange.close_after_ || request.version == "HTTP/1.0") break;
  }
  // The socket is shut down before the closed count goes up, so a test woken by
  // wait_for_connections_closed() knows that the server's side has already ended.
  c.cut();
  connection_ended(connection);
}

}  // namespace olvarn::test_support
