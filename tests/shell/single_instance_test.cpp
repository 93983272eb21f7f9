// Copies of a program started at the same moment: exactly one becomes the instance and every
// other one hands over to it and exits 0, whether or not a socket file of a crashed copy is left.
// Local clients that are slow, or never finish their line, hold no later copy and are dropped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk/single_instance.hpp"
#include "support/pipe_read.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Copy {
  std::string name;
  pid_t pid = -1;
  int out = -1;  // read end of its standard output
  std::string output;
  int status = -1;
};

// A socket bound at `path` and not listening, as a copy has it for a moment while it starts, and
// a crashed copy leaves it once the descriptor is closed.
int bind_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return fd;
  ADD_FAILURE() << "bind " << path << ": " << std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return -1;
}

// Starts one copy with `input` as its standard input (it waits for that to close); `extra` are
// the host's optional arguments (its wait and the plugin's line limit, in ms).
Copy start_copy(const fs::path& socket_path, int expected_launches, std::string name, int input, int also_close,
                const std::vector<std::string>& extra = {}) {
  Copy copy;
  copy.name = std::move(name);
  int out[2];
  if (::pipe(out) != 0) return copy;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (also_close >= 0) posix_spawn_file_actions_addclose(&actions, also_close);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {SINGLE_INSTANCE_HOST, socket_path.string(), std::to_string(expected_launches),
                                   copy.name};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&copy.pid, SINGLE_INSTANCE_HOST, &actions, nullptr, argv.data(), environ) != 0) copy.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  copy.out = out[0];
  return copy;
}

// Reads the copy's output until it closes (bounded) and reaps it.
void finish(Copy& copy, std::chrono::steady_clock::time_point deadline) {
  copy.output += olvarn::test_support::read_until_closed(copy.out, deadline);
  ::close(copy.out);
  if (copy.pid > 0) ::waitpid(copy.pid, &copy.status, 0);
}

// Starts `count` copies held at a gate, opens the gate for all of them at once and waits for
// every copy to end (each one ends by itself within a few seconds).
std::vector<Copy> race(const fs::path& socket_path, int count) {
  int gate[2];
  if (::pipe(gate) != 0) return {};
  std::vector<Copy> copies;
  for (int i = 0; i < count; ++i) {
    copies.push_back(start_copy(socket_path, count - 1, "copy" + std::to_string(i), gate[0], gate[1]));
  }
  ::close(gate[0]);
  ::close(gate[1]);  // every copy starts now
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (auto& copy : copies) finish(copy, deadline);
  return copies;
}

TEST(SingleInstance, CopiesStartedTogetherLeaveExactlyOneInstance) {
  const fs::path folder = fs::temp_directory_path() / ("olvarn-si-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path socket_path = folder / "instance.sock";
  constexpr int kCopies = 4;
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    // Half of the rounds begin with the socket file of a copy that crashed.
    const bool dead_socket = round % 2 == 0;
    SCOPED_TRACE("round " + std::to_string(round) + (dead_socket ? " after a crash" : " from scratch"));
    if (dead_socket) ::close(bind_socket(socket_path));  // the file stays
    const auto copies = race(socket_path, kCopies);
    ASSERT_EQ(copies.size(), static_cast<std::size_t>(kCopies));
    std::vector<const Copy*> instances;
    for (const auto& copy : copies) {
      SCOPED_TRACE(copy.name + " said: " + copy.output);
      ASSERT_GT(copy.pid, 0);
      ASSERT_TRUE(WIFEXITED(copy.status));
      EXPECT_EQ(WEXITSTATUS(copy.status), 0);
      if (copy.output.rfind("instance\n", 0) == 0) {
        instances.push_back(&copy);
      } else {
        EXPECT_EQ(copy.output, "");  // a later copy exits quietly inside the plugin
      }
    }
    ASSERT_EQ(instances.size(), 1U);
    // The instance heard from every other copy, each once.
    const auto& out = instances[0]->output;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), kCopies) << out;
    for (const auto& copy : copies) {
      if (&copy == instances[0]) continue;
      EXPECT_NE(out.find("launch " + copy.name + "\n"), std::string::npos) << out;
    }
    // The instance removed its socket when it ended; its lock file stays for the next one.
    EXPECT_FALSE(fs::exists(socket_path));
  }
  fs::remove_all(folder);
}

// The other copy is caught between taking the instance and listening on its socket: a copy
// started now must wait for it and hand over, not take the socket file away and run as well.
TEST(SingleInstance, ACopyStartedWhileTheInstanceIsNotYetListeningHandsOver) {
  const fs::path folder = fs::temp_directory_path() / ("olvarn-si-early-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path socket_path = folder / "instance.sock";
  // This test is the starting instance: it holds the lock and has bound its socket.
  const int lock = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const int listener = bind_socket(socket_path);
  ASSERT_GE(listener, 0);
  struct stat bound {};
  ASSERT_EQ(::stat(socket_path.c_str(), &bound), 0);

  const int no_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Copy copy = start_copy(socket_path, 0, "late", no_input, -1);
  ::close(no_input);
  ASSERT_GT(copy.pid, 0);
  // While the instance is not listening yet, the copy keeps waiting and says nothing.
  copy.output = olvarn::test_support::read_until_closed(copy.out, std::chrono::steady_clock::now() + 300ms);
  EXPECT_EQ(copy.output, "");

  ASSERT_EQ(::listen(listener, 8), 0);
  pollfd ready{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 5000), 1) << "the copy never connected";
  const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(client, 0);
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    char buffer[512];
    pollfd in{client, POLLIN, 0};
    if (::poll(&in, 1, olvarn::test_support::remaining_ms(deadline)) != 1) break;
    const ssize_t n = ::read(client, buffer, sizeof(buffer));
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_NE(line.find("\"late\""), std::string::npos) << line;
  ASSERT_EQ(::write(client, "ok\n", 3), 3);
  ::close(client);

  finish(copy, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(WIFEXITED(copy.status));
  EXPECT_EQ(WEXITSTATUS(copy.status), 0);
  EXPECT_EQ(copy.output, "");  // handed over: it never became the instance
  struct stat now {};
  ASSERT_EQ(::stat(socket_path.c_str(), &now), 0) << "the instance's socket file was removed";
  EXPECT_EQ(now.st_ino, bound.st_ino);
  ::close(listener);
  ::close(lock);
  fs::remove_all(folder);
}

// A scratch folder for one test's socket, removed at the end.
struct SocketFolder {
  explicit SocketFolder(const std::string& name)
      : path(fs::temp_directory_path() / ("olvarn-si-" + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~SocketFolder() { fs::remove_all(path); }
  fs::path path;
};

// Starts the instance (with no standard input to wait for) and reads, bounded, until it says so.
Copy start_instance(const fs::path& socket_path, int expected_launches, const std::vector<std::string>& extra) {
  const int no_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Copy copy = start_copy(socket_path, expected_launches, "first", no_input, -1, extra);
  ::close(no_input);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (copy.output.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd in{copy.out, POLLIN, 0};
    if (::poll(&in, 1, olvarn::test_support::remaining_ms(deadline)) != 1) break;
    char buffer[256];
    const ssize_t n = ::read(copy.out, buffer, sizeof(buffer));
    if (n <= 0) break;
    copy.output.append(buffer, static_cast<std::size_t>(n));
  }
  return copy;
}

// Starts a later copy named `name` and waits, bounded, for it to end.
Copy launch_later(const fs::path& socket_path, const std::string& name) {
  const int no_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Copy copy = start_copy(socket_path, 0, name, no_input, -1);
  ::close(no_input);
  finish(copy, std::chrono::steady_clock::now() + 15s);
  return copy;
}

// A local client of the instance's socket, connected and not yet sending.
int connect_client(const fs::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return fd;
  ADD_FAILURE() << "connect " << socket_path << ": " << std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return -1;
}

// Sends one byte; false once the other side has closed the connection.
bool send_byte(int fd, char c) { return ::send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1 || errno == EAGAIN; }

// Whether the other side closed the connection within `wait`, having sent nothing; what it sent
// goes into `heard`.
bool closed_within(int fd, std::chrono::milliseconds wait, std::string& heard) {
  pollfd in{fd, POLLIN, 0};
  if (::poll(&in, 1, static_cast<int>(wait.count())) != 1) return false;
  char buffer[64];
  const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
  if (n > 0) heard.append(buffer, static_cast<std::size_t>(n));
  return n <= 0;
}

// Clients that send their line one byte at a time, every 200 ms, for as long as the test needs
// them (at most 20 s).
class Dribblers {
 public:
  Dribblers(const fs::path& socket_path, int count) {
    for (int i = 0; i < count; ++i) fds_.push_back(connect_client(socket_path));
    thread_ = std::thread([this] {
      const std::string line = R"({"args":["olvarn","slow"]})";
      for (std::size_t at = 0; at < 100 && !stop_; ++at) {
        for (const int fd : fds_) {
          if (fd >= 0) send_byte(fd, at < line.size() ? line[at] : ' ');
        }
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  ~Dribblers() {
    stop_ = true;
    thread_.join();
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Dribblers(const Dribblers&) = delete;
  Dribblers& operator=(const Dribblers&) = delete;

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Clients that dribble their line, each byte well within any single read's patience, are still
// connected when a later copy starts: the copy hands over at once and the instance hears it. The
// line limit here is far longer than the test, so only serving clients side by side gets it through.
TEST(SingleInstance, SlowClientsHoldNoLaterCopy) {
  SocketFolder folder("slow");
  const fs::path socket_path = folder.path / "instance.sock";
  Copy instance = start_instance(socket_path, 1, {"15000", "60000"});
  ASSERT_GT(instance.pid, 0);
  ASSERT_EQ(instance.output, "instance\n");
  {
    Dribblers slow(socket_path, static_cast<int>(olvarn::shell::gtk::kMaxHandOverClients) - 1);
    std::this_thread::sleep_for(300ms);  // the slow clients are in before the later copy
    const Copy late = launch_later(socket_path, "late");
    ASSERT_TRUE(WIFEXITED(late.status));
    EXPECT_EQ(WEXITSTATUS(late.status), 0);
    EXPECT_EQ(late.output, "");  // handed over: it never became the instance
  }
  finish(instance, std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(WIFEXITED(instance.status));
  EXPECT_EQ(WEXITSTATUS(instance.status), 0);
  EXPECT_EQ(instance.output, "instance\nlaunch late\n");
}

// A client whose line never ends, or runs past the longest line, is dropped unanswered at its
// bound; the instance then still serves a later copy.
TEST(SingleInstance, ClientsThatNeverFinishTheirLineAreDropped) {
  struct Case {
    const char* what;
    std::size_t first_bytes;  // sent at once after connecting
    bool dribble;             // then one byte every 250 ms
  };
  const Case cases[] = {
      {"a line that never ends", 1, true},
      {"a line longer than the longest", olvarn::shell::gtk::kMaxHandOverLine + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SocketFolder folder("drop");
    const fs::path socket_path = folder.path / "instance.sock";
    Copy instance = start_instance(socket_path, 1, {"15000"});  // the plugin's own line limit
    ASSERT_GT(instance.pid, 0);
    ASSERT_EQ(instance.output, "instance\n");
    const int client = connect_client(socket_path);
    ASSERT_GE(client, 0);
    // The first bytes go while the instance reads them; it may drop the client before the end.
    std::string first(c.first_bytes, 'x');
    first[0] = '{';
    std::string_view left = first;
    const auto sending = std::chrono::steady_clock::now() + 10s;
    while (!left.empty() && std::chrono::steady_clock::now() < sending) {
      pollfd out{client, POLLOUT, 0};
      if (::poll(&out, 1, olvarn::test_support::remaining_ms(sending)) != 1) break;
      const ssize_t n = ::send(client, left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    // Far longer than the line limit, yet each byte comes long before a single read would give up.
    bool dropped = false;
    std::string heard;
    for (int round = 0; round < 40 && !dropped; ++round) {
      if (c.dribble && !send_byte(client, ' ')) dropped = true;
      dropped = dropped || closed_within(client, 250ms, heard);
    }
    ::close(client);
    EXPECT_TRUE(dropped) << "the instance kept the client";
    EXPECT_EQ(heard, "");

    const Copy late = launch_later(socket_path, "late");
    ASSERT_TRUE(WIFEXITED(late.status));
    EXPECT_EQ(WEXITSTATUS(late.status), 0);
    finish(instance, std::chrono::steady_clock::now() + 20s);
    ASSERT_TRUE(WIFEXITED(instance.status));
    EXPECT_EQ(WEXITSTATUS(instance.status), 0);
    EXPECT_EQ(instance.output, "instance\nlaunch late\n");
  }
}

}  // namespace
