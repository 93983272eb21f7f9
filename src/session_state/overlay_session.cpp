/*
 * Tracks the running overlay session as a number, where 0 means none, and tells registered hooks
 * when it opens or ends. Hooks are copied under the mutex and called after it is released, so a
 * hook may call back into this object without deadlock.
 */
#include "session_state/overlay_session.hpp"

namespace olvarn::session {

std::string_view session_end_word(SessionEnd reason) {
  switch (reason) {
    case SessionEnd::mainMode: return "main-mode";
    case SessionEnd::windowClose: return "window-close";
    case SessionEnd::exit: return "exit";
    case SessionEnd::signOut: return "sign-out";
    case SessionEnd::signOutRefused: return "sign-out-refused";
    case SessionEnd::sessionGone: return "session-gone";
    case SessionEnd::endAndQuit: return "end-and-quit";
    case SessionEnd::updateInstall: return "update";
  }
  return "exit";
}

std::uint64_t OverlaySessionState::open(bool assistant) {
  assistant_.store(assistant);
  // Entering the overlay again (a reload of its page) keeps the session that runs.
  std::uint64_t number = running_.load();
  if (number == 0) {
    // fetch_add gives the old count, so the first session is 0 + 1 = 1 and 0 stays free to mean no
    // session.
    number = opened_.fetch_add(1) + 1;
    running_.store(number);
  }
  std::vector<OpenHook> hooks;
  {
    std::lock_guard lock(mutex_);
    hooks = open_hooks_;
  }
  // Runs on re-entry too, so an open hook can be called several times for one session.
  for (const auto& hook : hooks) hook(assistant);
  return number;
}

std::uint64_t OverlaySessionState::take(SessionEnd reason) {
  // When two ends overlap, the exchange hands the number to one of them and the end hooks run
  // once.
  const std::uint64_t number = running_.exchange(0);
  std::vector<EndHook> hooks;
  {
    std::lock_guard lock(mutex_);
    last_end_ = number != 0 ? std::optional<SessionEnd>(reason) : std::nullopt;
    if (number == 0) return 0;
    hooks = end_hooks_;
  }
  for (const auto& hook : hooks) hook(reason);
  return number;
}

std::optional<SessionEnd> OverlaySessionState::last_end() const {
  std::lock_guard lock(mutex_);
  return last_end_;
}

void OverlaySessionState::on_open(OpenHook hook) {
  std::lock_guard lock(mutex_);
  open_hooks_.push_back(std::move(hook));
}

void OverlaySessionState::on_end(EndHook hook) {
  std::lock_guard lock(mutex_);
  end_hooks_.push_back(std::move(hook));
}

bool overlay_session_on(shell::AppHandle& app) {
  auto state = app.states().try_get<OverlaySessionState>();
  return state && state->on();
}

}  // namespace olvarn::session
