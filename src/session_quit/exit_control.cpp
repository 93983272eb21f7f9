/*
 * Serialises exit requests with the closing of the gate, so once close() has returned no request
 * is still inside the shell or can reach it.
 */
#include "session_quit/exit_control.hpp"

#include "shell/ipc.hpp"

namespace olvarn::session_quit {

bool ExitGate::request_exit(shell::AppHandle& app, int code) {
  // Held across both the test and the shell call; releasing it between them would let the gate
  // close in the gap.
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  app.request_exit(code);
  return true;
}

void ExitGate::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool ExitGate::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

ExitControl& exit_control() {
  static ExitControl control;
  return control;
}

}  // namespace olvarn::session_quit
