#include "listening/session_stop.hpp"

#include "runtime/timeout.hpp"

#include <cassert>

#include "logging/log.hpp"
#include "shell/ipc.hpp"

namespace olvarn::listening {
namespace {

constexpr std::string_view kTarget = "vyr_lib::listening";

// Ends one stop's share of the bookkeeping however the wind-down ends (an abort included).
class WindDownEnd {
 public:
  WindDownEnd(std::shared_ptr<ListeningState> state, std::shared_ptr<ListeningSession> session)
      : state_(std::move(state)), session_(std::move(session)) {}
  WindDownEnd(const WindDownEnd&) = delete;
  WindDownEnd& operator=(const WindDownEnd&) = delete;
  ~WindDownEnd() {
    {
      std::lock_guard lock(state_->mutex);
      const std::uint32_t left = state_->winding_down.get();
      assert(left > 0 && "every wind-down follows a stop that counted it");
      state_->winding_down.set(left > 0 ? left - 1 : 0);
    }
    session_->pending.done();
  }

 private:
  std::shared_ptr<ListeningState> state_;
  std::shared_ptr<ListeningSession> session_;
};

class PendingDone {
 public:
  explicit PendingDone(std::shared_ptr<ListeningSession> session) : session_(std::move(session)) {}
  PendingDone(const PendingDone&) = delete;
  PendingDone& operator=(const PendingDone&) = delete;
  ~PendingDone() { session_->pending.done(); }

 private:
  std::shared_ptr<ListeningSession> session_;
};

asio::awaitable<void> run_settle(std::shared_ptr<ListeningSession> session, SettleReason reason) {
  PendingDone done(session);
  auto notice = session->settle(reason);
  co_await std::move(notice);
}

asio::awaitable<void> wind_down_detached(std::shared_ptr<ListeningState> state,
                                         std::shared_ptr<ListeningSession> session, StopReason reason,
                                         runtime::Clock* clock) {
  auto wind_down = wind_down_listening(std::move(state), std::move(session), reason, *clock);
  co_await std::move(wind_down);
}

asio::awaitable<void> no_stop_winding_down(std::shared_ptr<ListeningState> state) {
  auto reader = state->winding_down.reader();
  std::uint32_t value = reader.get_and_mark();
  while (value != 0) {
    auto next = co_await reader.changed();
    if (!next) co_return;
    value = *next;
  }
}

}  // namespace

std::string_view stop_reason_word(StopReason reason) {
  switch (reason) {
    case StopReason::user: return "user";
    case StopReason::window: return "window";
    case StopReason::exit: return "exit";
    case StopReason::signOut: return "signOut";
    case StopReason::replay: return "replay";
  }
  return "user";
}

SettleReason settle_reason_for(StopReason reason) {
  switch (reason) {
    case StopReason::exit: return SettleReason::exit;
    case StopReason::signOut: return SettleReason::signOut;
    case StopReason::user:
    case StopReason::window:
    case StopReason::replay: break;
  }
  return SettleReason::end;
}

void WorkCount::change(int delta) {
  std::lock_guard lock(mutex_);
  const std::uint32_t now = watch_.get();
  assert((delta > 0 || now > 0) && "more work done than was added");
  if (delta < 0 && now == 0) return;
  watch_.set(delta > 0 ? now + 1 : now - 1);
}

asio::awaitable<void> WorkCount::zero() {
  auto reader = watch_.reader();
  std::uint32_t value = reader.get_and_mark();
  while (value != 0) {
    auto next = co_await reader.changed();
    if (!next) co_return;
    value = *next;
  }
}

void install_listening_session(ListeningState& state, std::shared_ptr<ListeningSession> session) {
  std::lock_guard lock(state.mutex);
  state.ended_session = session;
  state.session = std::move(session);
  ++state.sessions_started;
}

std::shared_ptr<ListeningSession> begin_stop_listening(ListeningState& state, runtime::Runtime& rt,
                                                       StopReason reason) {
  std::shared_ptr<ListeningSession> taken;
  {
    std::lock_guard lock(state.mutex);
    if (!state.session) return nullptr;
    taken = std::move(state.session);
    state.session.reset();
    state.winding_down.set(state.winding_down.get() + 1);
  }
  taken->pending.add();  // the wind-down
  taken->end.set(reason);
  announce_session_end(rt, taken, settle_reason_for(reason));
  return taken;
}

asio::awaitable<void> wind_down_listening(std::shared_ptr<ListeningState> state,
                                          std::shared_ptr<ListeningSession> session, StopReason reason,
                                          runtime::Clock& clock) {
  WindDownEnd end(state, session);
  const runtime::Clock::duration limit = reason == StopReason::exit ? runtime::Clock::duration(kChannelExitLimit)
                                                                    : runtime::Clock::duration(kChannelStopLimit);
  const auto deadline = clock.now() + limit;
  for (const auto& task : session->channel_tasks) {
    if (task.is_finished()) continue;
    const auto left = deadline - clock.now();
    if (left <= runtime::Clock::duration::zero()) break;
    auto joined = co_await runtime::with_timeout(clock, left, task.join());
    if (!joined) break;
  }
  bool late = false;
  for (const auto& task : session->channel_tasks) {
    if (task.is_finished()) continue;
    late = true;
    task.abort();
  }
  if (late) OLVARN_WARN(kTarget, "Listening: channels did not finish in time, aborting them");
  OLVARN_INFO(kTarget, "Listening: stopped");
}

void end_listening_session(const std::shared_ptr<ListeningState>& state, runtime::Runtime& rt, StopReason reason,
                           runtime::Clock& clock) {
  auto taken = begin_stop_listening(*state, rt, reason);
  if (!taken) return;
  rt.spawn_detached(wind_down_detached(state, std::move(taken), reason, &clock), "listening-wind-down");
}

void end_listening_session(shell::AppHandle& app, StopReason reason, runtime::Clock& clock) {
  if (auto state = app.states().try_get<ListeningState>()) end_listening_session(state, app.runtime(), reason, clock);
}

bool is_listening_busy(ListeningState& state) {
  std::lock_guard lock(state.mutex);
  return state.session != nullptr || state.winding_down.get() > 0;
}

bool is_listening_busy(shell::AppHandle& app) {
  auto state = app.states().try_get<ListeningState>();
  return state && is_listening_busy(*state);
}

asio::awaitable<void> stop_listening_with_timeout(std::shared_ptr<ListeningState> state, runtime::Runtime& rt,
                                                  runtime::Clock& clock) {
  auto taken = begin_stop_listening(*state, rt, StopReason::exit);
  if (taken) {
    auto own = wind_down_listening(state, std::move(taken), StopReason::exit, clock);
    co_await std::move(own);
  }
  auto others = no_stop_winding_down(std::move(state));
  (void)co_await runtime::with_timeout(clock, kWindDownWaitLimit, std::move(others));
}

void announce_session_end(runtime::Runtime& rt, const std::shared_ptr<ListeningSession>& session,
                          SettleReason reason) {
  if (!session->token_issued.exchange(false)) return;
  if (!session->settle) return;
  session->pending.add();
  rt.spawn_detached(run_settle(session, reason), "settle-notice");
}

asio::awaitable<void> wait_for_session_end(std::shared_ptr<ListeningSession> session, runtime::Clock& clock,
                                           runtime::Clock::duration limit) {
  auto idle = session->pending.zero();
  (void)co_await runtime::with_timeout(clock, limit, std::move(idle));
}

}  // namespace olvarn::listening
