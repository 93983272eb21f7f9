// Re-executing the program at process exit, for the shell's restart exit code.
#include "shell/gtk/restart.hpp"

#include <unistd.h>

#include <array>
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
  ::execv(program.c_str(), argv.data());
  std::fprintf(stderr, "Olvarn could not restart itself: %s\n", std::strerror(errno));
}

}  // namespace

void restart_at_exit(const std::vector<std::string>& args) {
  static std::once_flag registered;
  restart_args() = args;
  std::call_once(registered, [] { std::atexit(exec_self); });
}

}  // namespace olvarn::shell::gtk
