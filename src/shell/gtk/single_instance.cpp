#include "shell/gtk/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/paths.hpp"

namespace olvarn::shell::gtk {
namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kIoTimeoutMs = 2000;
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

bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int r = 0;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_fd(fd, POLLOUT, kIoTimeoutMs)) return false;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the first line feed; false on timeout, oversize or end of stream without one.
bool read_line(int fd, std::string& line) {
  std::array<char, 4096> buffer{};
  while (line.size() < kMaxMessage) {
    if (!wait_fd(fd, POLLIN, kIoTimeoutMs)) return false;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line.append(buffer.data(), static_cast<std::size_t>(n));
    if (auto end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      return true;
    }
  }
  return false;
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
    stop_ = true;
    if (wake_[1] >= 0) {
      const char c = 0;
      [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    // The socket goes before the lock: whoever takes the lock next finds no socket of ours.
    if (listen_fd_ >= 0) ::unlink(options_.socket_path.c_str());
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  [[nodiscard]] std::string_view name() const override { return "single-instance"; }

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
    std::string line;
    const bool acknowledged = write_all(fd, write_hand_over(HandOver{shell.args(), cwd}) + "\n") &&
        read_line(fd, line) && line == "ok";
    ::close(fd);
    return acknowledged;
  }

  void serve(Shell& shell) {
    while (!stop_) {
      std::array<pollfd, 2> fds{pollfd{listen_fd_, POLLIN, 0}, pollfd{wake_[0], POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (stop_ || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      handle_client(client, shell);
      ::close(client);
    }
  }

  void handle_client(int client, Shell& shell) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) return;
    std::string line;
    if (!read_line(client, line)) return;
    auto message = read_hand_over(line);
    if (!message) return;
    // Acknowledged means handled: a copy that hears nothing tries again.
    if (!write_all(client, "ok\n")) return;
    if (options_.on_second_launch) {
      auto handler = options_.on_second_launch;
      shell.post([handler, &shell, message = std::move(*message)] {
        handler(shell, message.args, message.working_folder);
      });
    }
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
  const auto message = nlohmann::json::parse(line, nullptr, false);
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

std::unique_ptr<Plugin> make_single_instance_plugin(SingleInstanceOptions options) {
  return std::make_unique<SingleInstancePlugin>(std::move(options));
}

}  // namespace olvarn::shell::gtk
