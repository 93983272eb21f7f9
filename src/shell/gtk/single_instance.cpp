#include "shell/gtk/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "platform/json_read.hpp"
#include "platform/paths.hpp"

namespace olvarn::shell::gtk {
namespace {

using Clock = std::chrono::steady_clock;

// How long a later copy gives the instance to take its line and answer it.
constexpr auto kAnswerWait = std::chrono::seconds(4);
constexpr std::size_t kMaxAnswer = 64;
// How long a later copy waits for the copy holding the lock to answer on its socket.
constexpr auto kHandOverWait = std::chrono::seconds(10);
constexpr auto kRetryPause = std::chrono::milliseconds(20);

bool make_address(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Whole milliseconds until `deadline`, rounded up and never negative (a poll timeout).
int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

bool wait_fd(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  int r = 0;
  do {
    r = ::poll(&p, 1, ms_until(deadline));
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!wait_fd(fd, POLLOUT, deadline)) return false;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one line into `line` by `deadline`; false on the deadline, oversize or end of stream.
bool read_line(int fd, HandOverLine& line, Clock::time_point deadline) {
  std::array<char, 4096> buffer{};
  while (line.status() == HandOverLine::Status::Partial) {
    if (!wait_fd(fd, POLLIN, deadline)) return false;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line.add(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return line.status() == HandOverLine::Status::Complete;
}

// -1 when no instance answers at that address.
int connect_to(const sockaddr_un& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SingleInstanceOptions options) : options_(std::move(options)) {}
  ~SingleInstancePlugin() override {
    stop_listening();
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  [[nodiscard]] std::string_view name() const override { return "single-instance"; }

  // A launch handed over now would be taken and never handled: the listener stops, and a later
  // copy waits for the lock, which this process gives up with its end, and starts then.
  void loop_ended() override { stop_listening(); }

  // The instance is whoever holds the lock file beside the socket. The holder removes a socket
  // left by a copy that ended without cleaning up and listens; every other copy waits for the
  // holder's socket to answer and hands over. A copy whose hand-over is not acknowledged (the
  // instance was ending) tries again for the lock, which the ending instance gives up with its
  // process.
  tl::expected<void, std::string> initialize(Shell& shell) override {
    if (options_.socket_path.empty()) {
      options_.socket_path = platform::runtime_dir() / shell.context().identifier / "instance.sock";
    }
    sockaddr_un address{};
    if (!make_address(options_.socket_path, address)) {
      return tl::make_unexpected(std::string("the instance socket path is too long"));
    }
    std::error_code ec;
    std::filesystem::create_directories(options_.socket_path.parent_path(), ec);
    ::chmod(options_.socket_path.parent_path().c_str(), 0700);
    std::filesystem::path lock_path = options_.socket_path;
    lock_path.replace_extension(".lock");
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) return tl::make_unexpected(std::string("cannot open the instance lock: ") + std::strerror(errno));

    const auto deadline = std::chrono::steady_clock::now() + kHandOverWait;
    while (true) {
      if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) break;
      if (errno != EWOULDBLOCK && errno != EINTR) {
        return tl::make_unexpected(std::string("cannot take the instance lock: ") + std::strerror(errno));
      }
      // Another copy holds the lock: it is the instance, or becomes it once its socket listens.
      if (int fd = connect_to(address); fd >= 0) {
        if (hand_over(fd, shell)) std::exit(0);
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return tl::make_unexpected(std::string("the running instance does not answer on its socket"));
      }
      std::this_thread::sleep_for(kRetryPause);
    }

    // This copy is the instance: a socket file still there belongs to a copy that has ended.
    ::unlink(options_.socket_path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return tl::make_unexpected(std::string("cannot create the instance socket: ") + std::strerror(errno));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 8) != 0) {
      const int error = errno;
      ::close(fd);
      return tl::make_unexpected(std::string("cannot listen on the instance socket: ") + std::strerror(error));
    }
    ::chmod(options_.socket_path.c_str(), 0600);
    listen_fd_ = fd;
    if (::pipe2(wake_.data(), O_CLOEXEC) != 0) return tl::make_unexpected(std::string("cannot create a pipe"));
    thread_ = std::thread([this, &shell] { serve(shell); });
    return {};
  }

 private:
  // Sends this copy's arguments and working folder; true once the instance has acknowledged them.
  // Closes `fd`.
  static bool hand_over(int fd, Shell& shell) {
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    const auto deadline = Clock::now() + kAnswerWait;
    HandOverLine answer(kMaxAnswer);
    const bool acknowledged = write_all(fd, write_hand_over(HandOver{shell.args(), cwd}) + "\n", deadline) &&
        read_line(fd, answer, deadline) && answer.line() == "ok";
    ::close(fd);
    return acknowledged;
  }

  // Ends the listener's thread and removes the socket; the lock stays. Idempotent.
  void stop_listening() {
    stop_ = true;
    if (wake_[1] >= 0) {
      const char c = 0;
      [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    // The socket goes before the lock: whoever takes the lock next finds no socket of ours.
    if (listen_fd_ >= 0) ::unlink(options_.socket_path.c_str());
    for (int* fd : {&listen_fd_, &wake_[0], &wake_[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  // One connected client: its line so far and when it must have sent all of it.
  struct Client {
    int fd = -1;
    Clock::time_point deadline;
    HandOverLine line;
  };

  // Runs on the listener's thread until the plugin ends. Every client is read as its bytes come
  // and dropped at its deadline; at kMaxHandOverClients the listener is not polled, so later
  // clients wait in its backlog.
  void serve(Shell& shell) {
    std::vector<Client> clients;
    std::vector<pollfd> fds;
    while (!stop_) {
      fds.clear();
      fds.push_back(pollfd{wake_[0], POLLIN, 0});
      const short accepting = clients.size() < kMaxHandOverClients ? POLLIN : 0;
      fds.push_back(pollfd{listen_fd_, accepting, 0});
      std::optional<Clock::time_point> next;
      for (const auto& client : clients) {
        fds.push_back(pollfd{client.fd, POLLIN, 0});
        if (!next || client.deadline < *next) next = client.deadline;
      }
      const int ready = ::poll(fds.data(), fds.size(), next ? ms_until(*next) : -1);
      if (ready < 0 && errno != EINTR) break;
      if (stop_ || (ready > 0 && (fds[0].revents & POLLIN))) break;
      const auto now = Clock::now();
      std::size_t kept = 0;
      for (std::size_t i = 0; i < clients.size(); ++i) {
        Client& client = clients[i];
        const bool readable = ready > 0 && fds[i + 2].revents != 0;
        if ((readable && !receive(client, shell)) || now >= client.deadline) {
          ::close(client.fd);
          continue;
        }
        if (kept != i) clients[kept] = std::move(client);
        ++kept;
      }
      clients.resize(kept);
      if (ready > 0 && (fds[1].revents & POLLIN)) accept_client(clients);
    }
    for (const auto& client : clients) ::close(client.fd);
  }

  void accept_client(std::vector<Client>& clients) const {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
      ::close(fd);
      return;
    }
    clients.push_back(Client{fd, Clock::now() + options_.client_line_limit, HandOverLine()});
  }

  // Takes what a readable client sent; false once the client is done with (answered, refused or
  // gone), true while its line is still coming.
  bool receive(Client& client, Shell& shell) {
    std::array<char, 4096> buffer{};
    const ssize_t n = ::recv(client.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    switch (client.line.add(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      case HandOverLine::Status::Partial:
        return true;
      case HandOverLine::Status::TooLong:
        return false;
      case HandOverLine::Status::Complete:
        break;
    }
    auto message = read_hand_over(client.line.line());
    if (!message) return false;
    // Acknowledged means handled: a copy that hears nothing tries again. The answer fits in the
    // empty send buffer of a fresh connection, so it is sent whole or not at all.
    constexpr std::string_view kOk = "ok\n";
    if (::send(client.fd, kOk.data(), kOk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(kOk.size())) {
      return false;
    }
    if (options_.on_second_launch) {
      auto handler = options_.on_second_launch;
      shell.post([handler, &shell, message = std::move(*message)] {
        handler(shell, message.args, message.working_folder);
      });
    }
    return false;
  }

  SingleInstanceOptions options_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::array<int, 2> wake_{-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

std::string write_hand_over(const HandOver& hand_over) {
  const nlohmann::json message = {{"args", hand_over.args}, {"cwd", hand_over.working_folder}};
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<HandOver> read_hand_over(std::string_view line) {
  const auto message = platform::parse_json(line);
  if (!message.is_object()) return std::nullopt;
  const auto args = message.find("args");
  if (args == message.end() || !args->is_array()) return std::nullopt;
  HandOver out;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    out.args.push_back(a.get<std::string>());
  }
  const auto cwd = message.find("cwd");
  if (cwd != message.end() && cwd->is_string()) out.working_folder = cwd->get<std::string>();
  return out;
}

HandOverLine::Status HandOverLine::add(std::string_view bytes) {
  if (status_ != Status::Partial) return status_;
  const std::size_t end = bytes.find('\n');
  const std::string_view part = bytes.substr(0, end);
  if (part.size() > max_bytes_ - line_.size()) {
    status_ = Status::TooLong;
    line_ = std::string();
    return status_;
  }
  line_.append(part);
  if (end != std::string_view::npos) status_ = Status::Complete;
  return status_;
}

std::unique_ptr<Plugin> make_single_instance_plugin(SingleInstanceOptions options) {
  return std::make_unique<SingleInstancePlugin>(std::move(options));
}

}  // namespace olvarn::shell::gtk
