// A private PulseAudio daemon for one test: its own folder, socket and devices, started and
// stopped by the test. The process's PULSE_SERVER points at it while it runs.
//
//   PulseDaemon pulse;                                     // starts; ASSERT_TRUE(pulse.ready())
//   pulse.pactl({"load-module", "module-null-sink", "sink_name=speakers"});
//   auto player = pulse.spawn({"paplay", "--device=speakers", wav});
//   ...                                                    // stopped (by pid) when destroyed
//
// Every wait is bounded: start-up 10 s, a pactl call 10 s, a stop 5 s (then SIGKILL).
//
// Thread safety: use from the test thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace olvarn::audio::testing {

// A child process; its whole process group is ended when this is destroyed.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool running() const { return pid_ > 0; }
  // Waits up to `limit` for the process to end; its exit status, or none when still running.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // SIGTERM to the process group, up to 5 s, then SIGKILL; reaps the process.
  void stop();

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

class PulseDaemon {
 public:
  PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;
  ~PulseDaemon();

  // Whether the daemon answers; the reason otherwise.
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] const std::string& failure() const { return failure_; }
  [[nodiscard]] const std::string& folder() const { return folder_; }

  // Runs pactl against the daemon; its standard output, or none when it failed.
  std::optional<std::string> pactl(const std::vector<std::string>& args);
  // Loads a module and returns its index.
  std::optional<unsigned> load_module(const std::vector<std::string>& args);
  // Starts a program with the daemon's environment, in a process group of its own.
  ChildProcess spawn(const std::vector<std::string>& argv);
  // The daemon's log (for failure messages).
  [[nodiscard]] std::string log() const;

 private:
  std::vector<std::string> environment() const;

  std::string folder_;
  std::string socket_;
  ChildProcess daemon_;
  bool ready_ = false;
  std::string failure_;
  std::optional<std::string> previous_server_;
};

}  // namespace olvarn::audio::testing
