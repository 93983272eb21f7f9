/*
 * Starts a sound daemon in a throwaway folder, waits until it answers, and runs client programs
 * against it. Every program goes through start_process, which returns a ChildProcess owning the
 * pid and, where the kernel offers one, a process descriptor. The constructor first waits for the
 * socket file, then repeats a pactl query until one succeeds. The folder ties the parts together:
 * environment() hands its paths to each child, and the logs are written there. Teardown stops the
 * daemon before the folder is removed.
 */
#include "pulse_daemon.hpp"

#include "support/pipe_read.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <thread>
#include <utility>

extern char** environ;

namespace olvarn::audio::testing {

namespace {

using namespace std::chrono_literals;

// Gives -1 when the kernel lacks the call; ChildProcess::wait then polls with waitpid instead.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }


// Starts `argv` (found on PATH) with `env`, standard output to `out_fd` and standard error to
// `err_path` (appended), in a new process group.
ChildProcess start_process(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
                           const std::string& err_path) {
  // These pointers borrow from `argv` and `env`, which must outlive the spawn call. Both arrays
  // need the closing null.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    // Output and errors open the same file separately; O_APPEND sends each write to the end, so
    // neither overwrites the other.
    posix_spawn_file_actions_addopen(&actions, 1, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child leader of a group numbered like its pid, which is what lets stop()
  // signal `-pid_`.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The empty ChildProcess has pid -1, so running() is false and its destructor does nothing.
  if (rc != 0) return {};
  return ChildProcess(pid, open_pidfd(pid));
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), pidfd_(other.pidfd_) {
  // The source must be emptied, or its destructor would end the process that has just changed
  // owner.
  other.pid_ = -1;
  other.pidfd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The process held until now is ended first, so this assignment can block while it shuts down.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
  }
  return *this;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    // The descriptor becomes readable when the process exits, so the blocking waitpid below
    // returns at once.
    if (poll(&p, 1, test_support::remaining_ms(deadline)) <= 0) return std::nullopt;
  }
  int status = 0;
  for (;;) {
    // Without a process descriptor (old kernels) the exit can only be looked for.
    const pid_t done = waitpid(pid_, &status, pidfd_ >= 0 ? 0 : WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) break;
    // With WNOHANG a result of 0 means still running. A limit of 0 ms therefore looks once and
    // returns none.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (pidfd_ < 0) std::this_thread::sleep_for(10ms);
  }
  if (pidfd_ >= 0) close(pidfd_);
  pid_ = -1;
  pidfd_ = -1;
  // A death by signal is reported the way shells do: SIGKILL, 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ChildProcess::stop() {
  // Also covers a child already reaped by wait(), whose old pid must not be signalled because the
  // system may have reused it.
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  if (wait(5s)) return;
  kill(-pid_, SIGKILL);
  (void)wait(5s);
}

PulseDaemon::PulseDaemon() {
  std::string templ = "/tmp/olvarn-pulse-XXXXXX";
  // mkdtemp replaces the X characters in place, so `templ` holds the real folder name afterwards.
  if (mkdtemp(templ.data()) == nullptr) {
    failure_ = "cannot make a folder for the daemon";
    return;
  }
  folder_ = templ;
  mkdir((folder_ + "/rt").c_str(), 0700);
  socket_ = folder_ + "/native";

  // Watch the folder before starting, so the socket's creation cannot be missed.
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch >= 0) inotify_add_watch(watch, folder_.c_str(), IN_CREATE);

  daemon_ = start_process({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                           "--realtime=no", "--high-priority=no", "--log-target=stderr", "-L",
                           "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1"},
                          environment(), -1, folder_ + "/daemon.log");
  if (!daemon_.running()) {
    failure_ = "pulseaudio could not be started";
    if (watch >= 0) close(watch);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  struct stat st {};
  while (stat(socket_.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline) {
    if (watch < 0) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    pollfd p{watch, POLLIN, 0};
    // Other files created in the folder, such as the log, wake this too, so the loop condition
    // checks for the socket itself. The 100 ms cap repeats that check even without an event.
    if (poll(&p, 1, std::min(test_support::remaining_ms(deadline), 100)) > 0) {
      std::array<char, 4096> drain{};
      // Reads until the non-blocking descriptor is empty; leftover events would make the next poll
      // return immediately.
      while (read(watch, drain.data(), drain.size()) > 0) {
      }
    }
  }
  if (watch >= 0) close(watch);

  // Copied before setenv, which may invalidate the pointer from getenv.
  if (const char* old = std::getenv("PULSE_SERVER")) previous_server_ = old;
  setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
  // The socket exists once it is bound, a moment before the daemon listens on it and answers:
  // ask again until it does, while it runs.
  const auto answer_by = std::chrono::steady_clock::now() + 10s;
  // wait(0ms) is tested for having a value, so a daemon that exits ends the loop whatever its
  // status, even 0.
  while (!(ready_ = pactl({"info"}).has_value()) && !daemon_.wait(0ms) && std::chrono::steady_clock::now() < answer_by) {
    std::this_thread::sleep_for(50ms);
  }
  if (!ready_) failure_ = "the daemon did not answer:\n" + log();
}

PulseDaemon::~PulseDaemon() {
  daemon_.stop();
  if (previous_server_) {
    setenv("PULSE_SERVER", previous_server_->c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

std::vector<std::string> PulseDaemon::environment() const {
  // This is the child's complete environment; other variables of the test process are not passed
  // on. LC_ALL=C keeps program output untranslated.
  std::vector<std::string> env{"XDG_RUNTIME_DIR=" + folder_ + "/rt", "HOME=" + folder_,
                               "PULSE_SERVER=unix:" + socket_, "LC_ALL=C"};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  return env;
}

std::optional<std::string> PulseDaemon::pactl(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> argv{"timeout", "10", "pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = start_process(argv, environment(), fds[1], folder_ + "/pactl.log");
  // The parent's write end must be closed, or the read below would not see the end of the output.
  close(fds[1]);
  // `timeout` ends pactl after 10 s, which leaves 2 s to collect the output and the status.
  const auto deadline = std::chrono::steady_clock::now() + 12s;
  // Read before waiting: a child that fills the pipe blocks until someone reads, and would not
  // exit.
  const std::string out = test_support::read_until_closed(fds[0], deadline);
  close(fds[0]);
  const auto status = child.wait(std::chrono::milliseconds(test_support::remaining_ms(deadline)));
  if (!status || *status != 0) return std::nullopt;
  return out;
}

std::optional<unsigned> PulseDaemon::load_module(const std::vector<std::string>& args) {
  std::vector<std::string> all{"load-module"};
  all.insert(all.end(), args.begin(), args.end());
  const auto out = pactl(all);
  if (!out) return std::nullopt;
  try {
    // stoul stops at the first non-digit, so "23" and a newline gives 23. Output without a leading
    // number throws and becomes none.
    return static_cast<unsigned>(std::stoul(*out));
  } catch (...) {
    return std::nullopt;
  }
}

// The caller owns the result, and destroying it ends the program. Output and errors both go to
// children.log.
ChildProcess PulseDaemon::spawn(const std::vector<std::string>& argv) {
  return start_process(argv, environment(), -1, folder_ + "/children.log");
}

// A missing log file gives an empty string.
std::string PulseDaemon::log() const {
  std::string out;
  if (std::FILE* f = std::fopen((folder_ + "/daemon.log").c_str(), "rb")) {
    std::array<char, 4096> buf{};
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) out.append(buf.data(), n);
    std::fclose(f);
  }
  return out;
}

}  // namespace olvarn::audio::testing
