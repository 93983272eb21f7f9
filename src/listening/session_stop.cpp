/*
 * Ends a session in two halves. The first is synchronous: it takes the session out of the state,
 * raises the capture stop flags and works out the totals. The second is a coroutine that follows
 * the flow of data, ending captures, then supervisors, then the engine, then the bus consumers, so
 * that each stage can still drain what the one before it produced. A WindDown record owns the
 * session between the halves, and the wind_downs count stays raised until the second half ends.
 * The entry points differ in whether they detach the second half, await it, or also wait for other
 * wind-downs.
 */
#include "listening/session_stop.hpp"

#include "runtime/timeout.hpp"

#include "logging/log.hpp"
#include "shell/ipc.hpp"
#include "vyrs/vyr_tasks.hpp"

namespace olvarn::listening {
namespace {

constexpr std::string_view kStopTarget = "vyr_lib::listening";

std::string_view log_name(StopReason reason) {
  // Having no default lets the compiler warn about a new enumerator; the return after the switch
  // serves values outside the enum.
  switch (reason) {
    case StopReason::user: return "User";
    case StopReason::window: return "Window";
    case StopReason::exit: return "Exit";
    case StopReason::signOut: return "SignOut";
    case StopReason::replay: return "Replay";
  }
  return "User";
}

// Lowers the wind-down count however the wind-down ends (an abort included).
struct WindDownCount {
  // Shared ownership keeps the counter alive even if the rest of the program lets go of the state
  // during the wind-down.
  std::shared_ptr<ListeningState> state;
  ~WindDownCount() {
    // The guard stops the unsigned count from wrapping: 0 minus 1 would be a huge number and the
    // session would look busy for good.
    state->wind_downs.update([](std::uint64_t& n) {
      if (n > 0) --n;
    });
  }
};

// The tasks run side by side, so joining them in turn takes about as long as the slowest one. The
// vector is taken by value because the coroutine may outlive the caller's argument.
asio::awaitable<void> join_all(std::vector<runtime::TaskHandle> tasks) {
  for (const auto& task : tasks) {
    if (!task.is_finished()) (void)co_await task.join();
  }
}

// Waits for the tasks together at most `limit`; true when all ended in time.
asio::awaitable<bool> join_within(runtime::Clock& clock, runtime::Clock::duration limit,
                                  std::vector<runtime::TaskHandle> tasks) {
  auto all = join_all(std::move(tasks));
  // The limit covers the whole list, not each task. Running out of time ends only the waiting; a
  // caller that wants the tasks gone must abort them. An empty list counts as in time.
  auto joined = co_await runtime::with_timeout(clock, limit, std::move(all));
  co_return joined.has_value();
}

void stop_captures(std::vector<audio::CaptureHandle>& handles) {
  for (auto& handle : handles) audio::stop_capture(handle);
}

struct SummaryInput {
  std::vector<transcript::WerReference> references;
  std::vector<transcript::TranscriptTurn> turns;
  std::shared_ptr<metrics::MetricsRecorder> recorder;
  StopReason reason;
};

void write_summary(SummaryInput& input) {
  if (!input.recorder) return;
  metrics::compute_word_error_rate(input.references, input.turns, *input.recorder, stop_reason_word(input.reason));
}

// The record lives in this coroutine's frame, since the caller has returned by the time it runs;
// the runtime must outlive it.
asio::awaitable<void> detached_wind_down(WindDown record, runtime::Runtime* rt) {
  auto wind_down = wind_down_listening(std::move(record), *rt);
  co_await std::move(wind_down);
}


}  // namespace

SettleReason settle_reason_for(StopReason reason) {
  switch (reason) {
    case StopReason::exit: return SettleReason::Exit;
    case StopReason::signOut: return SettleReason::SignOut;
    case StopReason::user:
    case StopReason::window:
    case StopReason::replay: break;
  }
  return SettleReason::End;
}

// Returns nothing when there is no session to stop. A returned record must be passed to
// wind_down_listening, which alone lowers the count raised here.
std::optional<WindDown> begin_stop_listening(const std::shared_ptr<ListeningState>& state, runtime::Runtime& rt,
                                             StopReason reason, shell::AppHandle* app) {
  if (!state) return std::nullopt;
  // Raised before the lock and even when no session exists, so that a start still being prepared
  // with the older epoch is refused.
  state->stop_epoch.fetch_add(1);
  std::unique_ptr<RunningSession> session;
  {
    std::lock_guard lock(state->session_mutex);
    // The move empties the state's pointer, so of two stops at once only one gets the session and
    // the other returns with nothing.
    session = std::move(state->session);
  }
  if (!session) return std::nullopt;
  state->wind_downs.update([](std::uint64_t& n) { ++n; });

  if (session->status) {
    session->status->update([reason](ListeningStatus& s, StatusCell::Internals&) {
      // The first reason wins: one that was set before the stop is kept.
      if (!s.stopReason) s.stopReason = reason;
    });
    session->status->update_underived([](ListeningStatus& s, StatusCell::Internals& in) {
      in.ending = StatusEnding::stopping;
      s.state = ListeningPhase::stopping;
      s.message.reset();
      s.warning.reset();
    });
  }
  // The flags go up here and not in the wind-down, so captures can begin to end before that
  // coroutine runs. A slot with a null flag is passed over.
  for (auto& slot : session->slots) {
    if (slot.stop) slot.stop->store(true);
  }

  WindDown record;
  // Read once, so that the active and paused totals are closed at the same moment.
  const std::uint64_t elapsed = session->elapsed_ms();
  TranscriptionPlan& plan = session->plan;
  record.active_ms = plan.activeTotalMs;
  // Adds the stretch still open: with 60000 ms counted, active since 90000 and 120000 elapsed, the
  // result is 90000. The comparison keeps the unsigned subtraction from wrapping.
  if (plan.activeSinceMs && elapsed > *plan.activeSinceMs) record.active_ms += elapsed - *plan.activeSinceMs;
  record.paused_ms = plan.pausedTotalMs;
  if (plan.pausedSinceMs && elapsed > *plan.pausedSinceMs) record.paused_ms += elapsed - *plan.pausedSinceMs;
  record.pauses = plan.pauseCount;
  record.reason = reason;

  // Announced ahead of the wind-down, which waits for the result only after the supervisors are
  // done, so the two can overlap.
  announce_session_end(rt, session->settle, settle_reason_for(reason));
  OLVARN_INFO(kStopTarget, "Listening: stopping ({})", log_name(reason));
  // This and the next two lines drop only the session's own references; a running silence watcher,
  // for one, holds its own copy of the activity clock.
  session->backend.reset();
  session->capture_source.reset();
  session->activity.reset();
  if (app) vyrs::stop_vyr_tasks(*app);

  // Has to be the last use of session: plan refers into it, and the local pointer is null after
  // the move.
  record.session = std::move(session);
  record.state = state;
  return record;
}

asio::awaitable<void> wind_down_listening(WindDown record, runtime::Runtime& rt) {
  // Created before the first suspension, so an abort at a later co_await still lowers the count.
  WindDownCount count{record.state};
  RunningSession& session = *record.session;
  runtime::Clock& clock = *session.clock;
  const bool exiting = record.reason == StopReason::exit;

  // Capture threads: references first (each waits at most 1 s), then the channels' own.
  std::vector<audio::CaptureHandle> handles;
  for (auto& slot : session.slots) {
    if (!slot.stop) continue;
    slot.stop.reset();
    if (slot.reference) handles.push_back(std::move(*slot.reference));
    if (slot.capture) handles.push_back(std::move(*slot.capture));
    slot.reference.reset();
    slot.capture.reset();
  }
  if (!handles.empty()) {
    try {
      // Stopping a capture blocks its thread, so the work goes to a blocking worker and other
      // coroutines can go on meanwhile.
      co_await rt.run_blocking(stop_captures, std::move(handles));
    } catch (const std::exception&) {
      // A failed worker still had the stop flags set.
    }
  }

  // The supervisors' control channels end: they only wait for the session end now.
  for (auto& control : session.control) {
    if (control) control->close();
    control.reset();
  }
  // The session-end watch.
  if (session.session_end) session.session_end->set(exiting ? 1 : 0);

  // Supervisors.
  const runtime::Clock::duration limit = exiting ? runtime::Clock::duration(kChannelExitLimit)
                                                 : runtime::Clock::duration(kChannelStopLimit);
  // The handles are passed as copies, because the originals are needed for the abort if time runs
  // out.
  auto supervisors = join_within(clock, limit, session.supervisors);
  const bool in_time = co_await std::move(supervisors);
  if (!in_time) {
    OLVARN_WARN(kStopTarget, "Listening: channels did not finish in time, aborting them");
    for (const auto& task : session.supervisors) task.abort();
  }

  // The speech-to-text sessions have ended with their supervisors: the engine's input and the
  // limit watcher's queue get no more items.
  if (session.engine_queue) session.engine_queue->close();
  if (session.stream_state) session.stream_state->close();

  // Pause watchers.
  for (std::optional<runtime::TaskHandle>* watcher : {&session.silence_task, &session.limit_task}) {
    // A watcher is absent when the setup had no starter for it.
    if (!*watcher) continue;
    // Each watcher gets its own second. With 1.5 s for the settle request and 1 s each for engine
    // and consumers, these waits add at most about 5.5 s after the supervisors.
    std::vector<runtime::TaskHandle> one;
    one.push_back(**watcher);
    auto joined = join_within(clock, std::chrono::seconds(1), std::move(one));
    (void)co_await std::move(joined);
  }
  // The settle request.
  {
    auto settled = wait_for_session_end(session.settle, clock, std::chrono::milliseconds(1500));
    co_await std::move(settled);
  }
  // The engine ends when its input closes; it then sends End on the bus.
  {
    std::vector<runtime::TaskHandle> engine;
    engine.push_back(session.engine);
    auto joined = join_within(clock, std::chrono::seconds(1), std::move(engine));
    (void)co_await std::move(joined);
  }
  // The bus consumers end on End; late ones are left to finish alone.
  {
    auto joined = join_within(clock, std::chrono::seconds(1), session.consumers);
    (void)co_await std::move(joined);
  }

  // Word error rate and summary.
  SummaryInput summary;
  if (session.store) {
    // Cloned so that the worker needs no access to the store; the reader is released at the end of
    // this statement. If no reader is given, the turns stay empty.
    if (auto reader = session.store->read()) summary.turns = transcript::clone_turns((*reader)->turns());
  }
  if (session.metrics) {
    metrics::set_session_totals(*session.metrics, record.active_ms, record.paused_ms, record.pauses);
  }
  summary.references = std::move(session.references);
  // Copied and not moved, because the final statistics below still read session.metrics.
  summary.recorder = session.metrics;
  summary.reason = record.reason;
  if (summary.recorder) {
    try {
      co_await rt.run_blocking(write_summary, std::move(summary));
    } catch (const std::exception&) {
      // The summary is lost; the session still ends.
    }
  }
  // The session-end watch's sender goes.
  session.session_end.reset();

  // Final statistics and the idle status.
  if (session.status) {
    // Computed after the consumers and the summary, so that it takes in what they recorded in
    // time.
    if (session.metrics) set_session_stats(*session.status, metrics::compute_session_stats(*session.metrics));
    // Clears the live fields but leaves stopReason as it is. If a newer session has started
    // meanwhile, the generation check in the sink keeps this idle status from overwriting the
    // newer one.
    session.status->update([](ListeningStatus& s, StatusCell::Internals& in) {
      in.ending = StatusEnding::ended;
      for (auto& ch : s.channels) ch = ChannelStatus{};
      s.transcribe = ChannelPair{};
      s.aec = false;
      s.aecMode = AecMode::none;
      s.pauseReason.reset();
      s.limit.reset();
    });
  }
  // The transcript slot forgets this session's store (not a newer one).
  {
    std::lock_guard lock(record.state->transcript_mutex);
    // Comparison and reset happen under one lock, so a new session cannot put its store in between
    // them.
    if (record.state->transcript == session.store) record.state->transcript.reset();
  }
  OLVARN_INFO(kStopTarget, "Listening: stopped");
}

void end_listening_session(const std::shared_ptr<ListeningState>& state, runtime::Runtime& rt, StopReason reason,
                           shell::AppHandle* app) {
  auto taken = begin_stop_listening(state, rt, reason, app);
  if (!taken) return;
  // Returns at once; the caller learns of the end only through the status or is_listening_busy.
  rt.spawn_detached(detached_wind_down(std::move(*taken), &rt), "listening-wind-down");
}

void end_listening_session(shell::AppHandle& app, StopReason reason) {
  if (auto state = app.states().try_get<ListeningState>()) end_listening_session(state, app.runtime(), reason, &app);
}

// Returns after the wind-down has run to its end. The state reference is used only before the
// first suspension, while the runtime must stay valid throughout.
asio::awaitable<void> stop_listening(const std::shared_ptr<ListeningState>& state, runtime::Runtime& rt,
                                     shell::AppHandle* app) {
  auto taken = begin_stop_listening(state, rt, StopReason::user, app);
  if (!taken) co_return;
  auto wind_down = wind_down_listening(std::move(*taken), rt);
  co_await std::move(wind_down);
}

bool is_listening_busy(ListeningState& state) {
  {
    std::lock_guard lock(state.session_mutex);
    if (state.session) return true;
  }
  // A session taken out of the state still counts as busy while it winds down. The session lock is
  // already released here, so it is not held while the count is read.
  return state.wind_downs.get() != 0;
}

bool is_listening_busy(shell::AppHandle& app) {
  auto state = app.states().try_get<ListeningState>();
  return state && is_listening_busy(*state);
}

asio::awaitable<void> wait_for_wind_downs(std::shared_ptr<ListeningState> state, runtime::Clock& clock,
                                          runtime::Clock::duration limit) {
  // Finishes when the count reaches 0 or the limit passes, and does not tell the caller which it
  // was.
  auto idle = runtime::wait_for_value(state->wind_downs.reader(), [](std::uint64_t n) { return n == 0; });
  (void)co_await runtime::with_timeout(clock, limit, std::move(idle));
}

asio::awaitable<void> stop_listening_with_timeout(std::shared_ptr<ListeningState> state, runtime::Runtime& rt,
                                                  runtime::Clock& clock) {
  auto taken = begin_stop_listening(state, rt, StopReason::exit);
  if (taken) {
    auto own = wind_down_listening(std::move(*taken), rt);
    co_await std::move(own);
  }
  // This stop's own count is already lowered here, so the wait is for detached wind-downs of
  // earlier stops. It happens even when no session was running.
  auto others = wait_for_wind_downs(std::move(state), clock, kWindDownWaitLimit);
  co_await std::move(others);
}

asio::awaitable<void> await_settle_of_newest(std::shared_ptr<ListeningState> state, runtime::Runtime& rt,
                                             SettleReason reason, runtime::Clock& clock,
                                             runtime::Clock::duration limit) {
  std::shared_ptr<SettleHook> hook;
  {
    std::lock_guard lock(state->settle_mutex);
    // Copied under the lock and used without it, so the mutex is not held across a co_await; the
    // copy also keeps the hook alive if a newer one replaces it.
    hook = state->settle_hook;
  }
  if (!hook) co_return;
  announce_session_end(rt, hook, reason);
  auto settled = wait_for_session_end(std::move(hook), clock, limit);
  co_await std::move(settled);
}

}  // namespace olvarn::listening
