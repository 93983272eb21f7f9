// What coordinates the end of the program: three process-wide flags that are only ever set, and
// the gate through which tasks ask the shell to exit.
//
//   auto& control = session_quit::exit_control();
//   control.flags.exit_allowed.store(true);
//   control.gate.request_exit(app, 0);          // from a task, while the event loop runs
//   control.gate.close();                       // the Exit run event: the loop has ended
//
// A task that waits while the program ends (a graceful shutdown, end-and-quit) may resume after
// the event loop has ended and the shell is being taken down. Such a task asks for the exit only
// through the gate, which refuses once it has been closed, so it never reaches a shell that is
// gone.
//
// Thread safety: the flags are atomics; the gate's methods may be called from any thread and hold
// its lock only around the shell's non-blocking exit request.
#pragma once

#include <atomic>
#include <mutex>

namespace olvarn::shell {
class AppHandle;
}

namespace olvarn::session_quit {

struct ExitFlags {
  // Every exit request passes without further tests (set right before a task asks for the exit).
  std::atomic<bool> exit_allowed{false};
  // End-and-quit has started; a second call does nothing.
  std::atomic<bool> quit_started{false};
  // The program was started again while an exit was under way: restart instead of exiting.
  std::atomic<bool> relaunch_requested{false};
  // An exit is under way: an exit request held back for a graceful shutdown, or a close waiting
  // for the meeting records. (End-and-quit is under way once `quit_started` is set.)
  std::atomic<bool> exit_under_way{false};
};

class ExitGate {
 public:
  // Asks the shell to exit with `code`; false (and nothing asked) once the gate is closed.
  bool request_exit(shell::AppHandle& app, int code);
  // The event loop has ended: refuse every later request. Idempotent.
  void close();
  [[nodiscard]] bool is_closed() const;

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
};

struct ExitControl {
  ExitFlags flags;
  ExitGate gate;
};

// The program's own. Tests make their own ExitControl.
[[nodiscard]] ExitControl& exit_control();

}  // namespace olvarn::session_quit
