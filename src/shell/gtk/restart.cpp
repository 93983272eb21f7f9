// Re-executing the program at process exit, for the shell's restart exit code.
#include "shell/gtk/restart.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace olvarn::shell::gtk {
namespace {

// The arguments the process starts itself again with, once it has exited.
std::vector<std::string>& restart_args() {
  static std::vector<std::string> args;
  return args;
}

// How long a new program kept beside its previous one has to say that it started.
constexpr int kStartedLimitMs = 60'000;

// Runs at process exit, after main has returned and everything it owned is gone: replaces the
// process with a new copy of the program. Descriptors are not handed to the new copy.
void exec_self() {
  std::vector<std::string>& args = restart_args();
  if (args.empty()) args.emplace_back("/proc/self/exe");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // When the program file was replaced while it ran (an installed update), the new file at the
  // same path is the one to start.
  std::string program = "/proc/self/exe";
  std::array<char, 4096> link{};
  constexpr std::string_view kDeleted = " (deleted)";
  if (const ssize_t n = ::readlink("/proc/self/exe", link.data(), link.size() - 1); n > 0) {
    std::string_view target(link.data(), static_cast<std::size_t>(n));
    if (target.ends_with(kDeleted)) {
      target.remove_suffix(kDeleted.size());
      if (::access(std::string(target).c_str(), X_OK) == 0) program = std::string(target);
    }
  }
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  std::fflush(nullptr);
  if (!start_again(program, argv.data(), kStartedLimitMs)) {
    std::fprintf(stderr, "Olvarn could not restart itself: %s\n", std::strerror(errno));
  }
}

}  // namespace

bool start_again(const std::string& program, char* const* argv, int started_limit_ms) {
  const std::string previous = program + std::string(shell::kPreviousSuffix);
  if (::access(previous.c_str(), X_OK) != 0) {
    ::execv(program.c_str(), argv);
    return false;
  }
  // A new program beside the one it replaced: started as a child that reports back once it runs.
  int ends[2] = {-1, -1};
  if (::pipe(ends) != 0) {
    ::execv(program.c_str(), argv);
    return false;
  }
  ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  const ::pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    ::setenv(std::string(shell::kStartedFdVariable).c_str(), std::to_string(ends[1]).c_str(), 1);
    ::execv(program.c_str(), argv);
    ::_exit(127);
  }
  ::close(ends[1]);
  bool started = child < 0;  // no child: nothing to judge, the program stays
  if (child > 0) {
    ::pollfd wait{ends[0], POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&wait, 1, started_limit_ms);
    } while (ready < 0 && errno == EINTR);
    char byte = 0;
    // No answer in time: a slow start is still a start, so the new program stays.
    started = ready == 0 || (ready > 0 && ::read(ends[0], &byte, 1) == 1);
  }
  ::close(ends[0]);
  if (started) {
    if (child > 0) return true;  // the new program runs on; this process ends
    ::execv(program.c_str(), argv);
    return false;
  }
  // It ended before it ran (the loader refused it, or it crashed at its start): the previous
  // program goes back in its place and starts, told why.
  ::waitpid(child, nullptr, 0);
  if (::rename(previous.c_str(), program.c_str()) != 0) return false;
  ::setenv(std::string(shell::kRolledBackVariable).c_str(), "1", 1);
  ::execv(program.c_str(), argv);
  return false;
}

void report_started() {
  const char* fd_text = std::getenv(std::string(shell::kStartedFdVariable).c_str());
  if (!fd_text) return;
  const int fd = std::atoi(fd_text);
  ::unsetenv(std::string(shell::kStartedFdVariable).c_str());
  if (fd < 3) return;
  const char byte = '1';
  (void)!::write(fd, &byte, 1);
  ::close(fd);
}

void restart_at_exit(const std::vector<std::string>& args) {
  static std::once_flag registered;
  restart_args() = args;
  std::call_once(registered, [] { std::atexit(exec_self); });
}

}  // namespace olvarn::shell::gtk
