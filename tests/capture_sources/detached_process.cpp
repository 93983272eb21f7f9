/*
 * Starts helper programs for the tests and makes sure they end. A DetachedProcess is launched
 * through a shell that reports the program's pid over a pipe; the pid is then turned into a
 * process descriptor, which later serves to kill the program and wait for it. A ChildProcess is
 * spawned directly and is known by its pid alone, so stopping it also has to reap it. In both, -1
 * marks an object that holds nothing, which is what failed starts and moves leave behind.
 */
#include "detached_process.hpp"

#include "support/pipe_read.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <utility>

extern char** environ;

namespace olvarn::listening::testing {


DetachedProcess DetachedProcess::start(const std::vector<std::string>& argv) {
  // The shell starts the program in the background, prints its pid and exits.
  std::vector<std::string> all{"sh", "-c", "\"$@\" </dev/null >/dev/null 2>&1 & echo $!", "sh"};
  // The last "sh" above becomes $0 of the script, so "$@" begins at argv[0]: {"player", "120"}
  // runs as player 120.
  all.insert(all.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  // These pointers refer to the strings in `all`, which must not change until the spawn is done.
  for (auto& a : all) args.push_back(a.data());
  args.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy on descriptor 1 loses the close-on-exec flag, so the shell can write to it while both
  // original ends close. The program's own output goes to /dev/null, so it does not hold the pipe
  // open after the shell exits.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t shell = -1;
  const int rc = posix_spawnp(&shell, "sh", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With this write end still open, the read below would see no end of file and would wait out its
  // 10 s.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return {};
  }
  std::string out = test_support::read_until_closed(fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(10));
  close(fds[0]);
  int status = 0;
  while (waitpid(shell, &status, 0) < 0 && errno == EINTR) {
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  pid_t pid = 0;
  // The whole text must be one positive number: "4242" is accepted, while an empty answer or "42x"
  // counts as a failed start.
  const auto [end, ec] = std::from_chars(out.data(), out.data() + out.size(), pid);
  if (ec != std::errc() || end != out.data() + out.size() || pid <= 0) return {};
  DetachedProcess process;
  process.pid_ = pid;
  process.pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return process;
}

DetachedProcess::DetachedProcess(DetachedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)) {}

// Stops the process held so far before taking over the other one; the self check keeps a self-move
// from killing its own process.
DetachedProcess& DetachedProcess::operator=(DetachedProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
  }
  return *this;
}

void DetachedProcess::stop() {
  if (pidfd_ < 0) return;
  // Through the descriptor, so a reused pid can never be hit.
  syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
  // A process descriptor becomes readable when its process ends. waitpid would not do here, as the
  // program is not a child of this process.
  pollfd p{pidfd_, POLLIN, 0};
  (void)poll(&p, 1, 5000);
  close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
}

ChildProcess ChildProcess::start(const std::vector<std::string>& argv) {
  std::vector<std::string> all(argv);
  std::vector<char*> args;
  for (auto& a : all) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ChildProcess child;
  // After a failed spawn the stored pid is unspecified, so it is reset.
  if (posix_spawnp(&child.pid_, args[0], &actions, nullptr, args.data(), environ) != 0) child.pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

void ChildProcess::stop() {
  // kill treats 0 and -1 as a group of processes or nearly all of them, so they must not get
  // through.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // Until it is reaped here, the child's pid cannot be reused, so the kill by number above reaches
  // the right process.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string copy_executable(const std::string& source, const std::string& folder, const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const auto target = std::filesystem::path(folder) / name;
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return {};
  // Replaces the copied mode with read, write and execute for the owner alone.
  std::filesystem::permissions(target, std::filesystem::perms::owner_all, ec);
  return ec ? std::string() : target.string();
}

}  // namespace olvarn::listening::testing
