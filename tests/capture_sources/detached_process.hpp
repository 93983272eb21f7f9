// A process started the way the user starts an application: not a descendant of the test (its
// launcher exits at once, so it is re-parented), which the listing would otherwise leave out as
// one of this program's own helpers.
//
//   auto player = DetachedProcess::start({"/tmp/x/bin/noteplayer", "120"});
//   ASSERT_TRUE(player.running());
//   use(player.pid());                                  // killed by its pidfd when destroyed
//
// Every wait is bounded: the launch 10 s, the stop 5 s.
//
// Thread safety: use from the test thread only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace olvarn::listening::testing {

class DetachedProcess {
 public:
  DetachedProcess() = default;
  // Runs `argv` (found on PATH) with this process's environment; not running when it failed.
  [[nodiscard]] static DetachedProcess start(const std::vector<std::string>& argv);
  DetachedProcess(DetachedProcess&& other) noexcept;
  DetachedProcess& operator=(DetachedProcess&& other) noexcept;
  DetachedProcess(const DetachedProcess&) = delete;
  DetachedProcess& operator=(const DetachedProcess&) = delete;
  ~DetachedProcess() { stop(); }

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool running() const { return pidfd_ >= 0; }
  // SIGKILL through the process descriptor, then waits up to 5 s for the end.
  void stop();

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

// A direct child of the test, as this program's own helper processes are.
class ChildProcess {
 public:
  ChildProcess() = default;
  // Runs `argv` (found on PATH); not running when it failed.
  [[nodiscard]] static ChildProcess start(const std::vector<std::string>& argv);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool running() const { return pid_ > 0; }
  // SIGKILL, then reaps it.
  void stop();

 private:
  pid_t pid_ = -1;
};

// Copies an executable to `folder` under `name` (so that the process has an executable name of
// its own); the copy's path, or empty when it failed.
[[nodiscard]] std::string copy_executable(const std::string& source, const std::string& folder,
                                          const std::string& name);

}  // namespace olvarn::listening::testing
