// Copies of a program started at the same moment: exactly one becomes the instance and every
// other one hands over to it and exits 0, whether or not a socket file of a crashed copy is left.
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
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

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

// Starts one copy with `input` as its standard input (it waits for that to close).
Copy start_copy(const fs::path& socket_path, int expected_launches, std::string name, int input, int also_close) {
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

}  // namespace
