/*
 * Hands a task lock from ticket to ticket and keeps the newest session's shared parts reachable.
 * Installing a session copies its status cell, store and settle hook into slots with their own
 * locks, so a status snapshot needs the status lock but not the session lock.
 */
#include "listening/listening_state.hpp"

#include "shell/ipc.hpp"
#include "window/window_states.hpp"
#include "session_state/overlay_session.hpp"

#include <algorithm>
#include <exception>

namespace olvarn::listening {

asio::awaitable<AsyncLock::Guard> AsyncLock::acquire() {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(wait_.mutex);
    ticket = next_ticket_++;
  }
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(wait_.mutex);
      if (serving_ == ticket) co_return Guard(this);
      // Read under the same mutex as the check above, so a turn passed on before the wait begins
      // shows as a changed epoch and is not missed.
      seen = wait_.epoch();
    }
    std::exception_ptr failure;
    try {
      co_await wait_.wait(seen);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      runtime::detail::Wakeups wake;
      std::lock_guard lock(wait_.mutex);
      // A cancelled ticket left behind would stall the lock once serving_ reached it.
      pass_turn_locked(ticket, wake);
      std::rethrow_exception(failure);
    }
  }
}

void AsyncLock::release() {
  // Declared before the lock guard, so it is destroyed only after the mutex is released.
  runtime::detail::Wakeups wake;
  std::lock_guard lock(wait_.mutex);
  pass_turn_locked(serving_, wake);
}

// With 3 served and 4 waiting, cancelling 5 only records it; releasing 3 serves 4, and releasing 4
// skips the recorded 5 and serves 6.
void AsyncLock::pass_turn_locked(std::uint64_t ticket, runtime::detail::Wakeups& wake) {
  if (ticket != serving_) {
    abandoned_.push_back(ticket);
    return;
  }
  ++serving_;
  for (auto it = std::find(abandoned_.begin(), abandoned_.end(), serving_); it != abandoned_.end();
       it = std::find(abandoned_.begin(), abandoned_.end(), serving_)) {
    abandoned_.erase(it);
    ++serving_;
  }
  wake = wait_.notify();
}

std::uint64_t RunningSession::elapsed_ms() const {
  const auto now = clock->now();
  if (now <= started_at) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - started_at).count());
}

bool is_overlay_mode(shell::AppHandle& app, const ListeningState& state) {
  if (state.services.overlay_mode) return state.services.overlay_mode();
  return session::overlay_session_on(app);
}

void install_listening_session_locked(ListeningState& state, std::unique_ptr<RunningSession> session) {
  // A part the session lacks leaves the earlier session's entry in its slot.
  if (session->status) {
    std::lock_guard lock(state.status_mutex);
    state.status = session->status;
  }
  if (session->store) {
    std::lock_guard lock(state.transcript_mutex);
    state.transcript = session->store;
  }
  if (session->settle) {
    std::lock_guard lock(state.settle_mutex);
    state.settle_hook = session->settle;
  }
  state.session = std::move(session);
}

std::optional<std::uint64_t> running_session_generation(ListeningState& state) {
  std::lock_guard lock(state.session_mutex);
  if (!state.session) return std::nullopt;
  return state.session->generation;
}

ListeningStatus listening_status_snapshot(ListeningState& state) {
  std::lock_guard lock(state.status_mutex);
  if (!state.status) return ListeningStatus{};
  return state.status->snapshot();
}

}  // namespace olvarn::listening
