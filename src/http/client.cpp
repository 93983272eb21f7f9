// The HTTP client on libcurl's multi interface: one driver thread per client runs every transfer
// of that client with curl_multi_poll, and hands heads, body pieces and ends to the awaiting
// coroutines through queues that resume them on their own executors.
#include "http/http.hpp"

#include "http/reply_head.hpp"

#include "platform/encoding.hpp"
#include "runtime/queue.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

namespace olvarn::http {

namespace detail {

using SteadyClock = std::chrono::steady_clock;

// The events of one exchange come in a fixed order: one head, any number of body pieces, one end,
// after which the queue is closed. An exchange that fails before its reply has only the end.
struct HeadEvent {
  std::uint16_t status = 0;
  Headers headers;
};
struct ChunkEvent {
  Bytes bytes;
};
struct EndEvent {
  tl::expected<void, Error> outcome;
};
using Event = std::variant<HeadEvent, ChunkEvent, EndEvent>;

// The kind gives the fixed sentence of `error_sentence`; `detail` adds the particular cause.
Error make_error(ErrorKind kind, std::string detail) {
  return Error{kind, std::string(error_sentence(kind)), std::move(detail)};
}

// The certificates a client with an extra CA file trusts: the system's (libcurl's default bundle
// and folder) and the file's, in one store built when the client is made and shared by every TLS
// context of its connections. libcurl would otherwise parse the whole system bundle again for
// every new connection: its own cached store is kept only when no CA folder is set, and it must
// not receive our certificates anyway.
class TrustStore {
 public:
  // Takes over the caller's reference to the store. A null store is allowed, since X509_STORE_free
  // ignores null.
  explicit TrustStore(X509_STORE* store) : store_(store) {}
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;
  ~TrustStore() { X509_STORE_free(store_); }

  static tl::expected<std::shared_ptr<TrustStore>, std::string> load(const std::filesystem::path& path) {
    const std::string failed = "Could not read the trusted certificate file " + path.string() + ".";
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return tl::unexpected(failed);
    // Reading stops at the first certificate that cannot be read, be it the end of the file or a
    // damaged block. Those read before it are kept, and the load fails only when there are none.
    std::vector<X509*> extra;
    while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) extra.push_back(cert);
    std::fclose(file);
    ERR_clear_error();  // the loop ends on "no start line"
    if (extra.empty()) return tl::unexpected(failed);

    auto out = std::make_shared<TrustStore>(X509_STORE_new());
    if (out->store_ == nullptr) {
      for (X509* cert : extra) X509_free(cert);
      return tl::unexpected(std::string("Could not set up the trusted certificates."));
    }
    // libcurl's defaults, so that the system's authorities are trusted as without the file. A
    // missing bundle leaves only the file's certificates, as libcurl's own loading would.
    if (CURL* probe = curl_easy_init()) {
      char* bundle = nullptr;
      char* folder = nullptr;
      // The default paths are asked of a throwaway handle, since they depend on how libcurl was
      // built. A path that is not set is skipped.
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle != nullptr) {
        X509_STORE_load_file(out->store_, bundle);
      }
      if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &folder) == CURLE_OK && folder != nullptr) {
        X509_STORE_load_path(out->store_, folder);  // looked up by hash when needed
      }
      curl_easy_cleanup(probe);
    }
    for (X509* cert : extra) {
      X509_STORE_add_cert(out->store_, cert);  // a duplicate of a system one is refused harmlessly
      // The store holds its own reference to each certificate it accepted, so the one from reading
      // the file is given back in either case.
      X509_free(cert);
    }
    // The flags libcurl sets on the stores it fills.
    X509_STORE_set_flags(out->store_, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    ERR_clear_error();
    return out;
  }

  // Replaces the (empty) store libcurl gave a new TLS context.
  void use_in(SSL_CTX* context) const { SSL_CTX_set1_cert_store(context, store_); }

 private:
  // Each TLS context that `use_in` touches adds its own reference, so the store lives on while a
  // connection still uses it.
  X509_STORE* store_;
};

// One exchange. The request (and so the body libcurl reads from) lives here until the transfer
// has been taken off the multi handle.
struct Transfer {
  explicit Transfer(Request r) : request(std::move(r)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Request request;
  // The queue itself has no bound; `buffered` and the pause in `on_body` limit how much body waits
  // in it.
  runtime::UnboundedQueue<Event> events;

  // Shared by the driver thread and the reader; guarded by `mutex`.
  std::mutex mutex;
  std::size_t buffered = 0;  // body bytes queued and not yet taken by the reader
  bool paused = false;       // the write callback paused the transfer
  // Set by `Driver::taken` and cleared by `look_at`. While it is set, further reads do not queue
  // the transfer a second time.
  bool resume_wanted = false;
  // Never cleared once set, so repeated cancels cost nothing and a cancel before the start is
  // still seen by `begin`.
  bool cancel_wanted = false;

  // Driver thread only.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  ReplyHeadReader head;
  // Set by `on_header`, or by `finish` for a success without a head, so that the reader gets
  // exactly one head.
  bool head_sent = false;
  // The read limit is measured from here. Header lines, body bytes, upload progress, the
  // connection becoming ready and a resume all move it forward.
  SteadyClock::time_point last_activity;
  curl_off_t last_up = 0;
  curl_off_t last_down = 0;
  std::size_t high_water = 0;
  std::optional<std::chrono::milliseconds> read_limit;
  bool connected = false;  // the read limit applies from here on; connecting has its own limit
};

namespace {

// A header value may hold any byte but the control characters (tab excepted) and DEL.
bool is_valid_value(std::string_view value) {
  // Carriage return and line feed are among the refused bytes: either would break the value into a
  // further header line.
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 32 && c != '\t') || c == 127;
  });
}

// Runs before the transfer reaches the driver, so a malformed request is refused without opening a
// connection.
std::optional<Error> validate(const Request& request) {
  if (!is_http_token(request.method)) return make_error(ErrorKind::InvalidRequest, "invalid method");
  for (const auto& header : request.headers) {
    if (!is_http_token(header.name))
      return make_error(ErrorKind::InvalidRequest, "invalid header name \"" + header.name + "\"");
    if (!is_valid_value(header.value))
      return make_error(ErrorKind::InvalidRequest, "the value of header " + header.name + " holds a control character");
  }
  // `c_str()` would end at the NUL, and libcurl would fetch a shorter URL than the one given.
  if (request.url.find('\0') != std::string::npos)
    return make_error(ErrorKind::InvalidRequest, "the URL holds a NUL byte");
  CURLU* url = curl_url();
  if (url == nullptr) return make_error(ErrorKind::InvalidRequest, "out of memory");
  std::optional<Error> out;
  if (const CURLUcode rc = curl_url_set(url, CURLUPART_URL, request.url.c_str(), 0); rc != CURLUE_OK) {
    out = make_error(ErrorKind::InvalidRequest, std::string("invalid URL: ") + curl_url_strerror(rc));
  } else {
    char* scheme = nullptr;
    if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr ||
        (std::strcmp(scheme, "http") != 0 && std::strcmp(scheme, "https") != 0)) {
      out = make_error(ErrorKind::InvalidRequest, "only http and https URLs are supported");
    }
    curl_free(scheme);
  }
  curl_url_cleanup(url);
  return out;
}

// Sorts libcurl's codes into the kinds callers can act on. Name resolution and refused connections
// count as Connect, certificate and handshake trouble as Tls. A code not listed here means that
// the exchange broke off.
ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::TimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return ErrorKind::Tls;
    case CURLE_URL_MALFORMAT:
      return ErrorKind::InvalidRequest;
    default:
      return ErrorKind::Transfer;
  }
}

// At least 1, because libcurl reads 0 as "no limit" or its own default: a limit of 0 ms becomes 1
// ms. The upper bound matters where `long` has 32 bits.
long as_millis(std::chrono::milliseconds d) {
  return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(d.count(), 1, std::numeric_limits<long>::max()));
}

// ---- libcurl callbacks (driver thread) ----

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  // libcurl calls this once per header line. The lines gather in `head` until the blank line ends
  // the block, and only then is the whole head sent to the reader.
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  t->last_activity = SteadyClock::now();
  if (t->head_sent) return length;  // trailers of a chunked body
  switch (t->head.feed(std::string_view(data, length))) {
    // Returning less than `length` makes libcurl abort the transfer. `collect_finished` then finds
    // `head.too_large` and reports TooLarge in place of a write error.
    case HeadLine::TooLarge: return 0;
    case HeadLine::End: break;
    default: return length;
  }
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  // A 103 reply, for example, ends with a blank line of its own. Its headers are dropped here so
  // that they do not mix with those of the 200 that follows.
  if (code < 200 || code > 999) {  // an interim reply or a proxy's; the real one follows
    t->head.clear_headers();
    return length;
  }
  t->head_sent = true;
  t->events.push(HeadEvent{static_cast<std::uint16_t>(code), std::move(t->head.headers)});
  t->head.clear_headers();
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  t->last_activity = SteadyClock::now();
  {
    std::lock_guard lock(t->mutex);
    // A piece is always taken while nothing is buffered, even one larger than the limit; otherwise
    // it could never be delivered. With a limit of 100, 90 buffered and 20 arriving, the transfer
    // pauses. With 0 buffered, 150 are accepted.
    if (t->buffered > 0 && t->buffered + length > t->high_water) {
      // libcurl keeps these bytes and offers them again once the transfer is resumed.
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->buffered += length;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  // The bytes are copied because libcurl reuses its buffer once the callback returns. They are
  // counted in `buffered` before they are queued, so the reader cannot subtract them first.
  t->events.push(ChunkEvent{Bytes(bytes, bytes + length)});
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t down_now, curl_off_t, curl_off_t up_now) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl also calls this when nothing has moved, so only changed totals count as activity.
  // Upload bytes count too: a long upload that keeps moving does not run into the read limit.
  if (down_now != t->last_down || up_now != t->last_up) {
    t->last_down = down_now;
    t->last_up = up_now;
    t->last_activity = SteadyClock::now();
  }
  return 0;
}

// The connection is ready (new or reused): the wait for the reply starts now.
int on_connected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->last_activity = SteadyClock::now();
  return CURL_PREREQFUNC_OK;
}

// libcurl calls this while it sets up a TLS connection, before the handshake. `user` is the
// driver's store, which the driver holds for its whole life.
CURLcode on_tls_context(CURL*, void* context, void* user) {
  static_cast<const TrustStore*>(user)->use_in(static_cast<SSL_CTX*>(context));
  return CURLE_OK;
}

// Guards libcurl's process-wide set-up. The result is kept beside it, so after a failure each
// later `Client::create` fails the same way.
std::once_flag global_init_once;
CURLcode global_init_result = CURLE_OK;

}  // namespace

// ---- the driver ----

class Driver {
 public:
  Driver(ClientOptions options, std::shared_ptr<TrustStore> certs)
      : options_(std::move(options)), certs_(std::move(certs)) {}
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  ~Driver() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        // `run` ends every transfer before it returns, so after the join no easy handle is left on
        // the multi handle and nobody polls the eventfd. Both can then be released.
        thread_.join();
      }
    }
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  tl::expected<void, std::string> start() {
    // A failure at any step leaves what was already made to the destructor, which checks each part
    // before releasing it.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return tl::unexpected(std::string("Could not start the HTTP client."));
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return tl::unexpected(std::string("Could not start the HTTP client."));
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return tl::unexpected(std::string("Could not start the HTTP client."));
    }
    return {};
  }

  [[nodiscard]] const ClientOptions& options() const { return options_; }

  // Hands a new transfer to the driver thread. Never blocks.
  void submit(std::shared_ptr<Transfer> transfer) {
    {
      // The transfer is queued before the wake. If the thread is about to poll, the eventfd is
      // already readable and the poll returns at once, so no submission is missed.
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(transfer));
    }
    wake();
  }

  // Asks the driver thread to look at a transfer's cancel and resume wishes. Never blocks.
  void attention(std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      attention_.push_back(std::move(transfer));
    }
    wake();
  }

  // The reader took `bytes` body bytes; resumes a paused transfer once half its buffer is free.
  void taken(const std::shared_ptr<Transfer>& transfer, std::size_t bytes) {
    // The other half of the pause in `on_body`. Waiting for half the buffer to empty keeps the
    // transfer from stopping and starting with every piece. With a buffer of 100 and 90 queued, a
    // read of 30 leaves 60 and does nothing; 20 more leaves 40, which is at most 50, and asks for
    // a resume.
    bool resume = false;
    {
      std::lock_guard lock(transfer->mutex);
      transfer->buffered -= std::min(bytes, transfer->buffered);
      if (transfer->paused && !transfer->resume_wanted && transfer->buffered <= options_.stream_buffer_bytes / 2) {
        transfer->resume_wanted = true;
        resume = true;
      }
    }
    // Called after the transfer's lock is released, so the driver's lock is not taken inside it.
    // The resume itself must happen on the driver thread, as libcurl handles may not be used from
    // two threads at once.
    if (resume) attention(transfer);
  }

  void cancel(const std::shared_ptr<Transfer>& transfer) {
    {
      std::lock_guard lock(transfer->mutex);
      if (transfer->cancel_wanted) return;
      transfer->cancel_wanted = true;
    }
    attention(transfer);
  }

 private:
  void wake() const {
    const std::uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can go wrong with an eventfd.
    [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
  }

  void run() {
    // Writing to a connection the peer has closed must fail with EPIPE, not end the process.
    sigset_t pipe_signal;
    // A SIGPIPE from a write goes to the thread that wrote, so blocking it on this thread is
    // enough and the rest of the program keeps its own handling.
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    pthread_setname_np(pthread_self(), "vyr-http");

    for (;;) {
      // Both lists are swapped out under the lock and worked through without it, so `submit` and
      // `attention` wait only for the swap.
      std::vector<std::shared_ptr<Transfer>> incoming;
      std::vector<std::shared_ptr<Transfer>> attention;
      {
        std::lock_guard lock(mutex_);
        // Whatever is still in `incoming_` at this point is answered after the loop.
        if (stopping_) break;
        incoming.swap(incoming_);
        attention.swap(attention_);
      }
      // New transfers go first: a cancel queued right after its submission then finds the transfer
      // begun or already refused.
      for (auto& transfer : incoming) begin(std::move(transfer));
      for (auto& transfer : attention) look_at(transfer);

      int running = 0;
      // The callbacks above run inside this call. Transfers that it completes are reported by
      // `collect_finished`, which therefore comes next.
      curl_multi_perform(multi_, &running);
      collect_finished();
      const auto now = SteadyClock::now();
      enforce_read_limits(now);
      close_idle_pool(now);

      // The poll watches libcurl's sockets and the eventfd together, so a submission, cancel,
      // resume or shutdown ends the wait early.
      curl_waitfd wake_wait{wake_fd_, CURL_WAIT_POLLIN, 0};
      curl_multi_poll(multi_, &wake_wait, 1, next_wait_ms(SteadyClock::now()), nullptr);
      if ((wake_wait.revents & CURL_WAIT_POLLIN) != 0) {
        std::uint64_t count = 0;
        // One read sets the counter back to zero, however many wakes it holds; left unread, it
        // would make every later poll return at once.
        [[maybe_unused]] const auto got = ::read(wake_fd_, &count, sizeof count);
      }
    }

    const auto shut = make_error(ErrorKind::Cancelled, "the HTTP client was shut down");
    while (!active_.empty()) finish(active_.begin()->second, tl::unexpected(shut));
    std::vector<std::shared_ptr<Transfer>> incoming;
    {
      std::lock_guard lock(mutex_);
      incoming.swap(incoming_);
    }
    // These were never begun and have no easy handle, so they get their end directly and not
    // through `finish`. Without it their readers would wait for ever.
    for (auto& transfer : incoming) {
      transfer->events.push(EndEvent{tl::unexpected(shut)});
      transfer->events.close();
    }
  }

  // Sets up the easy handle and adds it to the multi handle; reports failures as the transfer's end.
  void begin(std::shared_ptr<Transfer> transfer) {
    auto& t = *transfer;
    {
      std::lock_guard lock(t.mutex);
      // Refused before any handle exists, so nothing goes out to the server.
      if (t.cancel_wanted) {
        t.events.push(EndEvent{tl::unexpected(make_error(ErrorKind::Cancelled, "cancelled before it started"))});
        t.events.close();
        return;
      }
    }
    t.easy = curl_easy_init();
    if (t.easy == nullptr) {
      t.events.push(EndEvent{tl::unexpected(make_error(ErrorKind::InvalidRequest, "could not create a transfer"))});
      t.events.close();
      return;
    }
    // At least 1, so a buffer of 0 bytes still works: one piece at a time is accepted, and the
    // next one waits until the reader has taken it.
    t.high_water = std::max<std::size_t>(options_.stream_buffer_bytes, 1);
    t.read_limit = options_.read_limit;
    t.last_activity = SteadyClock::now();

    CURLcode rc = configure(t);
    if (rc == CURLE_OK) {
      // Entered before the handle joins the multi handle. libcurl holds only raw pointers to the
      // transfer, and this entry keeps it alive until `finish`.
      active_.emplace(t.easy, transfer);
      if (curl_multi_add_handle(multi_, t.easy) != CURLM_OK) {
        finish(transfer, tl::unexpected(make_error(ErrorKind::InvalidRequest, "could not start the transfer")));
      }
      return;
    }
    active_.emplace(t.easy, transfer);
    // Nothing has been sent yet, so a code that would read as a broken connection, such as out of
    // memory, becomes InvalidRequest. The handle never joined the multi handle, hence `added` is
    // false.
    finish(transfer,
           tl::unexpected(make_error(kind_of(rc) == ErrorKind::Transfer ? ErrorKind::InvalidRequest : kind_of(rc),
                                     std::string("setup failed: ") + curl_easy_strerror(rc))),
           /*added=*/false);
  }

  // Fills the easy handle from the request and the client's options. libcurl keeps pointers to the
  // body, the header list and the error buffer without copying them, so these must stay in the
  // transfer until the handle is cleaned up.
  CURLcode configure(Transfer& t) {
    CURL* e = t.easy;
    const Request& r = t.request;
    CURLcode rc = CURLE_OK;
    // Keeps the first failure; later options are still set but cannot hide it.
    auto set = [&rc](CURLcode result) {
      if (rc == CURLE_OK) rc = result;
    };
    set(curl_easy_setopt(e, CURLOPT_URL, r.url.c_str()));
    set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer.data()));
    set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header));
    set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t));
    set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body));
    set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
    set(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
    set(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress));
    set(curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t));
    set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_connected));
    set(curl_easy_setopt(e, CURLOPT_PREREQDATA, &t));
    // Rounded up to whole seconds, and at least 1: a count of 1500 gives 2499 / 1000 = 2, and 0
    // gives 1.
    const auto idle_seconds = std::max<long>(1, static_cast<long>((options_.idle_close.count() + 999) / 1000));
    set(curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, idle_seconds));
    if (options_.connect_limit) set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, as_millis(*options_.connect_limit)));
    // The request's own limit replaces the client's, even when it is longer. With neither, 0 tells
    // libcurl to set no limit.
    const auto total = r.total_limit ? r.total_limit : options_.total_limit;
    set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, total ? as_millis(*total) : 0L));
    if (certs_) {
      // The client's own store takes the place of libcurl's, which is left empty and uncached.
      set(curl_easy_setopt(e, CURLOPT_CAINFO, nullptr));
      set(curl_easy_setopt(e, CURLOPT_CAPATH, nullptr));
      set(curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L));
      set(curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &on_tls_context));
      set(curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, certs_.get()));
    }

    // POST, PUT and PATCH count as sending a body even when it is empty, so that they go out with
    // a length of 0.
    const bool sends_body = !r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
    if (r.method == "GET" && !sends_body) {
      set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
    } else if (r.method == "HEAD" && !sends_body) {
      set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
    } else {
      if (sends_body) {
        // A null POSTFIELDS would make libcurl ask its read callback for the body, so an empty
        // body needs a real pointer.
        static const char empty[] = "";
        const char* data = r.body.empty() ? empty : reinterpret_cast<const char*>(r.body.data());
        set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size())));
        set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, data));
      }
      // POSTFIELDS turns the request into a POST and the custom name replaces the method word: a
      // DELETE with a body is sent as DELETE. Without a body, the name stands over libcurl's
      // default GET.
      if (r.method != "POST" || !sends_body) set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str()));
    }

    // The caller's headers in order, then the removal of libcurl's own defaults it did not set.
    auto append = [&t](const std::string& line) {
      // On failure curl_slist_append returns null and leaves the list as it was. The old head is
      // kept so that `finish` can free it.
      curl_slist* next = curl_slist_append(t.header_list, line.c_str());
      if (next == nullptr) return false;
      t.header_list = next;
      return true;
    };
    bool ok = true;
    // libcurl reads "Name:" as "remove this header" and "Name;" as "send it empty", so an empty
    // value needs the semicolon.
    for (const auto& h : r.headers) ok = ok && append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    if (find_header(r.headers, "Accept") == nullptr) ok = ok && append("Accept:");
    // With libcurl's own Expect header, a large upload would first wait for the server's 100
    // reply.
    if (find_header(r.headers, "Expect") == nullptr) ok = ok && append("Expect:");
    // libcurl would otherwise label the body as a submitted form.
    if (sends_body && find_header(r.headers, "Content-Type") == nullptr) ok = ok && append("Content-Type:");
    if (!ok) set(CURLE_OUT_OF_MEMORY);
    set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list));
    return rc;
  }

  // Acts on the wishes left by `taken` and `cancel`. A cancel wins over a resume.
  void look_at(const std::shared_ptr<Transfer>& transfer) {
    const auto found = active_.find(transfer->easy);
    // The wish may arrive after the end: `finish` has then set `easy` to null, and there is
    // nothing left to act on.
    if (transfer->easy == nullptr || found == active_.end() || found->second != transfer) return;
    bool cancel = false;
    bool resume = false;
    {
      std::lock_guard lock(transfer->mutex);
      cancel = transfer->cancel_wanted;
      resume = transfer->resume_wanted;
      transfer->resume_wanted = false;
      // Cleared before the transfer is resumed, because `on_body` may run inside curl_easy_pause
      // and set it again. For the same reason the lock is released by then.
      if (resume) transfer->paused = false;
    }
    if (cancel) {
      finish(transfer, tl::unexpected(make_error(ErrorKind::Cancelled, "cancelled by the caller")));
      return;
    }
    if (resume) {
      // The time spent paused was the reader's, so the server gets a full read limit from here.
      transfer->last_activity = SteadyClock::now();
      curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
    }
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      const auto found = active_.find(message->easy_handle);
      if (found == active_.end()) continue;
      // A share of its own, since `finish` erases the map's entry while it still uses the
      // transfer.
      const auto transfer = found->second;
      // Read before `finish`: removing the handle from the multi handle makes `message` invalid.
      const CURLcode code = message->data.result;
      if (code == CURLE_OK) {
        finish(transfer, {});
      } else if (transfer->head.too_large) {
        finish(transfer, tl::unexpected(make_error(ErrorKind::TooLarge, "the reply's header block is over 256 KiB")));
      } else {
        // The error buffer names the particular cause when libcurl has filled it; the general text
        // for the code is the fallback.
        std::string detail = transfer->error_buffer[0] != '\0' ? std::string(transfer->error_buffer.data())
                                                               : std::string(curl_easy_strerror(code));
        finish(transfer, tl::unexpected(make_error(kind_of(code), std::move(detail))));
      }
    }
  }

  void enforce_read_limits(SteadyClock::time_point now) {
    // Gathered first and ended afterwards, because `finish` erases from the map that the loop
    // walks.
    std::vector<std::shared_ptr<Transfer>> late;
    for (const auto& [easy, transfer] : active_) {
      // A paused transfer is silent because the reader is slow, not the server. One that is not
      // yet connected is covered by the connect limit.
      if (!transfer->read_limit || !transfer->connected || is_paused(*transfer)) continue;
      if (now - transfer->last_activity >= *transfer->read_limit) late.push_back(transfer);
    }
    for (const auto& transfer : late) {
      finish(transfer, tl::unexpected(make_error(ErrorKind::TimedOut, "no data arrived within the read limit")));
    }
  }

  static bool is_paused(Transfer& t) {
    std::lock_guard lock(t.mutex);
    return t.paused;
  }

  // libcurl closes an over-age connection only when a later transfer looks for one to reuse. When
  // the whole client has been idle that long, every pooled connection is over age: closing the
  // multi handle closes them all.
  void close_idle_pool(SteadyClock::time_point now) {
    // Swapping the multi handle is possible only with no transfer on it. If a new one cannot be
    // made, the old one stays in use and the next pass tries again.
    if (!pool_in_use_ || !active_.empty() || now - last_end_ < options_.idle_close) return;
    CURLM* fresh = curl_multi_init();
    if (fresh == nullptr) return;
    curl_multi_cleanup(multi_);
    multi_ = fresh;
    // Until another transfer ends there is no pool to close, so an idle client neither repeats
    // this nor wakes up for it.
    pool_in_use_ = false;
  }

  int next_wait_ms(SteadyClock::time_point now) {
    using std::chrono::milliseconds;
    // The wait is the shortest of libcurl's own timer, the nearest read limit and the closing of
    // the idle pool. If libcurl has no timer (-1) and a transfer with a 30 s limit was last active
    // 10 s ago, the result is 20,000 ms.
    long curl_wait = -1;
    curl_multi_timeout(multi_, &curl_wait);
    milliseconds wait = curl_wait >= 0 ? milliseconds(curl_wait) : milliseconds(60'000);
    auto until = [now](SteadyClock::time_point at) {
      // Rounded up, since waking a fraction of a millisecond early would find the limit not yet
      // reached and poll again with a wait of 0. A moment already past gives 0.
      return std::chrono::ceil<milliseconds>(std::max(at - now, SteadyClock::duration::zero()));
    };
    for (const auto& [easy, transfer] : active_) {
      if (transfer->read_limit && transfer->connected && !is_paused(*transfer)) {
        wait = std::min(wait, until(transfer->last_activity + *transfer->read_limit));
      }
    }
    if (pool_in_use_ && active_.empty()) wait = std::min(wait, until(last_end_ + options_.idle_close));
    return static_cast<int>(std::clamp<milliseconds::rep>(wait.count(), 0, 60'000));
  }

  // Takes the transfer off the multi handle and tells the reader how it ended.
  void finish(const std::shared_ptr<Transfer>& transfer, tl::expected<void, Error> outcome, bool added = true) {
    // The single way out for a transfer that has an easy handle, and the order matters. The handle
    // leaves the multi handle first, its status is read before it is cleaned up, and the header
    // list and body are freed only once libcurl no longer points to them.
    auto& t = *transfer;
    if (added) curl_multi_remove_handle(multi_, t.easy);
    // A success for which `on_header` sent no head still owes the reader one, because `send_with`
    // expects a head before a successful end.
    if (outcome && !t.head_sent) {
      long code = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      t.head_sent = true;
      t.events.push(HeadEvent{static_cast<std::uint16_t>(std::clamp<long>(code, 0, 999)), std::move(t.head.headers)});
    }
    active_.erase(t.easy);
    curl_easy_cleanup(t.easy);
    t.easy = nullptr;
    curl_slist_free_all(t.header_list);
    t.header_list = nullptr;
    Bytes().swap(t.request.body);  // freed when the exchange ends, not when the reader drops the reply
    // The end goes in before the queue closes, so a reader meets the outcome first and not just a
    // closed queue.
    t.events.push(EndEvent{std::move(outcome)});
    t.events.close();
    pool_in_use_ = true;
    // The idle time that `close_idle_pool` measures starts here, at the most recent end.
    last_end_ = SteadyClock::now();
  }

  const ClientOptions options_;
  const std::shared_ptr<TrustStore> certs_;
  int wake_fd_ = -1;
  std::thread thread_;

  std::mutex mutex_;  // guards the three members below
  std::vector<std::shared_ptr<Transfer>> incoming_;
  std::vector<std::shared_ptr<Transfer>> attention_;
  bool stopping_ = false;

  // Driver thread only (and the destructor, after the thread has ended).
  CURLM* multi_ = nullptr;
  // Owns each begun transfer until `finish`, so one that its reader has abandoned stays valid
  // while libcurl still points to it.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  bool pool_in_use_ = false;  // a finished transfer may have left a pooled connection
  SteadyClock::time_point last_end_;
};

namespace {

// Abandons the exchange when the sending coroutine goes away before it has handed the reply on.
class CancelUnlessReleased {
 public:
  CancelUnlessReleased(Driver& driver, std::shared_ptr<Transfer> transfer)
      : driver_(driver), transfer_(std::move(transfer)) {}
  CancelUnlessReleased(const CancelUnlessReleased&) = delete;
  CancelUnlessReleased& operator=(const CancelUnlessReleased&) = delete;
  // Also runs when the coroutine is destroyed while it waits for the head; the driver then stops
  // an exchange nobody will read.
  ~CancelUnlessReleased() {
    if (transfer_) driver_.cancel(transfer_);
  }
  void release() { transfer_.reset(); }

 private:
  Driver& driver_;
  std::shared_ptr<Transfer> transfer_;
};

}  // namespace

}  // namespace detail

// ---- public surface ----

const std::string* find_header(const Headers& headers, std::string_view name) {
  // Names are compared without regard to case and the first match wins. The pointer is into
  // `headers` and ends with it.
  for (const auto& header : headers) {
    if (platform::ascii_iequals(header.name, name)) return &header.value;
  }
  return nullptr;
}

std::string_view error_sentence(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidRequest:
      return "The request could not be built.";
    case ErrorKind::Connect:
      return "Could not connect to the server.";
    case ErrorKind::Tls:
      return "Could not establish a secure connection to the server.";
    case ErrorKind::TimedOut:
      return "The server did not answer in time.";
    case ErrorKind::Transfer:
      return "The connection to the server broke off.";
    case ErrorKind::TooLarge:
      return "The server's reply was larger than allowed.";
    case ErrorKind::Cancelled:
      return "The request was cancelled.";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so compilers can
  // warn about a kind added without a sentence.
  return "The request failed.";
}

tl::expected<Client, std::string> Client::create(const ClientOptions& options) {
  std::call_once(detail::global_init_once, [] { detail::global_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (detail::global_init_result != CURLE_OK) return tl::unexpected(std::string("Could not set up the HTTP library."));
  // Stays null without an extra CA file; `configure` then leaves libcurl's own trust settings
  // alone.
  std::shared_ptr<detail::TrustStore> certs;
  if (options.extra_ca_file) {
    auto loaded = detail::TrustStore::load(*options.extra_ca_file);
    if (!loaded) return tl::unexpected(loaded.error());
    certs = std::move(*loaded);
  }
  auto driver = std::make_shared<detail::Driver>(options, std::move(certs));
  if (auto started = driver->start(); !started) return tl::unexpected(started.error());
  return Client(std::move(driver));
}

const ClientOptions& Client::options() const { return driver_->options(); }

// Passes a share of the driver by value, so the exchange can go on even if this Client is
// destroyed while the coroutine waits.
asio::awaitable<tl::expected<ReplyStream, Error>> Client::send(Request request) {
  return send_with(driver_, std::move(request));
}

asio::awaitable<tl::expected<Response, Error>> Client::fetch(Request request, std::size_t limit) {
  return fetch_with(driver_, std::move(request), limit);
}

asio::awaitable<tl::expected<ReplyStream, Error>> Client::send_with(std::shared_ptr<detail::Driver> driver,
                                                                    Request request) {
  if (auto invalid = detail::validate(request)) co_return tl::unexpected(std::move(*invalid));
  auto transfer = std::make_shared<detail::Transfer>(std::move(request));
  driver->submit(transfer);
  // From here to the release, leaving this coroutine in any way cancels the exchange.
  detail::CancelUnlessReleased guard(*driver, transfer);
  auto event = co_await transfer->events.pop();
  if (!event) co_return tl::unexpected(detail::make_error(ErrorKind::Transfer, "the transfer ended without a reply"));
  // An end in place of a head means failure before any reply. The exchange is already over, so the
  // guard has nothing to cancel.
  if (auto* end = std::get_if<detail::EndEvent>(&*event)) {
    guard.release();
    if (end->outcome)
      co_return tl::unexpected(detail::make_error(ErrorKind::Transfer, "the transfer ended without a reply"));
    co_return tl::unexpected(std::move(end->outcome.error()));
  }
  auto* head = std::get_if<detail::HeadEvent>(&*event);
  assert(head != nullptr && "a body piece never comes before the head");
  // From here the ReplyStream is responsible for cancelling, through its own `release`.
  guard.release();
  co_return ReplyStream(std::move(driver), std::move(transfer), head->status, std::move(head->headers));
}

asio::awaitable<tl::expected<Response, Error>> Client::fetch_with(std::shared_ptr<detail::Driver> driver,
                                                                  Request request, std::size_t limit) {
  auto reply = co_await send_with(std::move(driver), std::move(request));
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  // If the body fails, `reply` is dropped on return along with its status and headers: the caller
  // gets a whole response or an error.
  auto body = co_await reply->read_body(limit);
  if (!body) co_return tl::unexpected(std::move(body.error()));
  co_return Response{reply->status(), reply->headers(), std::move(*body)};
}

ReplyStream::ReplyStream(std::shared_ptr<detail::Driver> driver, std::shared_ptr<detail::Transfer> transfer,
                         std::uint16_t status, Headers headers)
    : driver_(std::move(driver)), transfer_(std::move(transfer)), status_(status), headers_(std::move(headers)) {}

// The moved-from reply is left with a null `transfer_`, so its destructor cancels nothing.
ReplyStream::ReplyStream(ReplyStream&& other) noexcept
    : driver_(std::move(other.driver_)),
      transfer_(std::move(other.transfer_)),
      status_(other.status_),
      headers_(std::move(other.headers_)),
      end_(std::move(other.end_)) {}

ReplyStream& ReplyStream::operator=(ReplyStream&& other) noexcept {
  if (this != &other) {
    // The exchange held so far is abandoned first; overwriting `transfer_` alone would let it run
    // on with no reader.
    release();
    driver_ = std::move(other.driver_);
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    end_ = std::move(other.end_);
  }
  return *this;
}

ReplyStream::~ReplyStream() { release(); }

void ReplyStream::release() {
  // Once an end has been recorded the exchange needs no cancel. Dropping a reply that was not read
  // to its end stops the transfer.
  if (transfer_ && !end_) driver_->cancel(transfer_);
  transfer_.reset();
  driver_.reset();
}

void ReplyStream::cancel() {
  // Does not set `end_`: pieces already queued are still delivered, and `next_chunk` then meets
  // the end that the driver sends.
  if (transfer_) driver_->cancel(transfer_);
}

asio::awaitable<tl::expected<std::optional<Bytes>, Error>> ReplyStream::next_chunk() {
  // Once an end is recorded, each further call returns the same outcome without touching the
  // queue.
  if (!end_) {
    assert(transfer_ && "next_chunk on a moved-from reply");
    // This share keeps the queue alive while the coroutine waits on it.
    const auto transfer = transfer_;
    auto event = co_await transfer->events.pop();
    if (!event) {
      end_ = tl::unexpected(detail::make_error(ErrorKind::Transfer, "the transfer ended without an end"));
    } else if (auto* chunk = std::get_if<detail::ChunkEvent>(&*event)) {
      // Gives the bytes back to the buffer count. Without this call a paused transfer would never
      // resume.
      driver_->taken(transfer, chunk->bytes.size());
      co_return std::optional<Bytes>(std::move(chunk->bytes));
    } else if (auto* end = std::get_if<detail::EndEvent>(&*event)) {
      end_ = std::move(end->outcome);
    } else {
      end_ = tl::unexpected(detail::make_error(ErrorKind::Transfer, "a second reply head arrived"));
    }
  }
  // An empty optional stands for the successful end of the body, which keeps it apart from an
  // error.
  if (*end_) co_return std::optional<Bytes>();
  co_return tl::unexpected(end_->error());
}

asio::awaitable<tl::expected<Bytes, Error>> ReplyStream::read_body(std::size_t limit) {
  Bytes body;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return tl::unexpected(std::move(chunk.error()));
    if (!*chunk) co_return body;
    // `body` never grows past `limit`, so the subtraction cannot wrap. With a limit of 10 and 6
    // bytes held, a piece of 4 fits and one of 5 is refused.
    if ((*chunk)->size() > limit - body.size()) {
      cancel();
      // Recorded here so that later reads report TooLarge and not the Cancelled end that the
      // driver will queue.
      end_ = tl::unexpected(
          detail::make_error(ErrorKind::TooLarge, "the body is longer than " + std::to_string(limit) + " bytes"));
      co_return tl::unexpected(end_->error());
    }
    body.insert(body.end(), (*chunk)->begin(), (*chunk)->end());
  }
}

}  // namespace olvarn::http
