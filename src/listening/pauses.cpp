/*
 * Two watcher loops, one timed by silence and one fed by limit items, lead to the same pause of
 * both channels. Each waits for its trigger with no lock held, then takes the listening lock,
 * checks under the session lock that its generation still runs, and has the pause planned and
 * carried out. It gives the listening lock back before replay_check may end a replay session with
 * no channel on. Both return once they see the session-end watch leave 2.
 */
#include "listening/pauses.hpp"

#include "runtime/timeout.hpp"

#include "listening/channel_steps.hpp"
#include "listening/session_stop.hpp"
#include "logging/log.hpp"
#include "shell/ipc.hpp"

namespace olvarn::listening {
namespace {

constexpr std::string_view kPausesTarget = "vyr_lib::listening";

// The pause of both channels with this cause; the steps' failure text is of no use here.
boost::asio::awaitable<void> pause_session(std::shared_ptr<ListeningState> state, runtime::Runtime& rt,
                                           std::uint64_t generation, SwitchCause cause, PauseReason reason) {
  std::vector<ChannelStep> steps;
  {
    std::lock_guard lock(state->session_mutex);
    if (state->session && state->session->generation == generation) {
      RunningSession& session = *state->session;
      // Planning already changes the session's plan, so it happens under the session lock; the
      // steps are carried out after that lock is released because they wait.
      steps = plan_transcription_change(session.plan, false, false, cause, reason, session.elapsed_ms());
    }
  }
  // Empty when the session is gone or both channels are off already.
  if (steps.empty()) co_return;
  auto run = run_channel_steps(state, rt, generation, std::move(steps));
  (void)co_await std::move(run);
}

// True while the session runs; false once the end watch says otherwise or its sender is gone.
bool still_running(const tl::expected<std::uint8_t, runtime::Closed>& value) { return value && *value == 2; }

}  // namespace

runtime::Clock::duration time_since_activity(const transcript::ActivityClock& activity, runtime::Clock& clock) {
  // Read before the last activity, so speech noted in between can make `last` the later one; that
  // counts as no silence.
  const auto now = clock.now();
  const auto last = activity.last();
  return now > last ? now - last : runtime::Clock::duration::zero();
}

void replay_check(shell::AppHandle& app, const std::shared_ptr<ListeningState>& state, std::uint64_t generation) {
  bool end = false;
  {
    std::lock_guard lock(state->session_mutex);
    if (state->session && state->session->generation == generation && state->session->backend &&
        state->session->backend->is_replay() && !state->session->plan.them && !state->session->plan.you) {
      end = true;
    }
  }
  // Called after the block has released the session lock, which a stop takes itself to remove the
  // session.
  if (end) end_listening_session(state, app.runtime(), StopReason::replay, &app);
}

boost::asio::awaitable<void> watch_silence(shell::AppHandle* app, std::shared_ptr<ListeningState> state,
                                           std::uint64_t generation, std::shared_ptr<transcript::ActivityClock> activity,
                                           runtime::WatchReader<std::uint8_t> session_end) {
  runtime::Clock& clock = *state->services.clock;
  runtime::Runtime& rt = app->runtime();
  for (;;) {
    if (session_end.get() != 2) co_return;
    auto changed = runtime::with_timeout(clock, kSilenceCheckInterval, session_end.changed());
    auto woke = co_await std::move(changed);
    // A wake means the end watch changed or closed; a timeout falls through to the silence check.
    if (woke) {
      if (!still_running(*woke)) co_return;
      continue;
    }
    bool any = false;
    {
      std::lock_guard lock(state->session_mutex);
      if (!state->session || state->session->generation != generation) continue;
      any = state->session->plan.them || state->session->plan.you;
    }
    if (!any) continue;
    // A first look without the listening lock: with the last speech at 0 s, a check at 290 s goes
    // round again and one at 300 s goes on.
    if (time_since_activity(*activity, clock) < kSilenceLimit) continue;
    OLVARN_INFO(kPausesTarget, "Listening: no speech for {} min, pausing", kSilenceLimit.count() / 60);

    auto acquire = state->listening_lock.acquire();
    // Optional so that the reset below can release the lock before the iteration ends.
    std::optional<AsyncLock::Guard> guard(co_await std::move(acquire));
    bool pause = false;
    {
      std::lock_guard lock(state->session_mutex);
      if (state->session && state->session->generation == generation && state->session->activity) {
        // Measured again, since speech may have come while this task waited for the listening
        // lock.
        pause = time_since_activity(*state->session->activity, clock) >= kSilenceLimit;
      }
    }
    if (pause) {
      auto paused = pause_session(state, rt, generation, SwitchCause::silence, PauseReason::silence);
      co_await std::move(paused);
    }
    guard.reset();
    replay_check(*app, state, generation);
  }
}

boost::asio::awaitable<void> watch_transcription_limits(shell::AppHandle* app, std::shared_ptr<ListeningState> state,
                                                        std::uint64_t generation, asr::StreamStateSender queue,
                                                        runtime::WatchReader<std::uint8_t> session_end) {
  runtime::Runtime& rt = app->runtime();
  for (;;) {
    if (session_end.get() != 2) co_return;
    // Whichever comes first: the next limit item, or a change of the session end.
    auto race = runtime::first_of(queue.pop(), session_end.changed());
    auto item = co_await std::move(race);
    if (item.index() == 1) {
      if (!still_running(std::get<1>(item))) co_return;
      continue;
    }
    auto& popped = std::get<0>(item);
    if (!popped) co_return;  // the queue closed
    const asr::StreamStateUpdate update = *popped;

    auto acquire = state->listening_lock.acquire();
    std::optional<AsyncLock::Guard> guard(co_await std::move(acquire));
    bool ours = false;
    {
      std::lock_guard lock(state->session_mutex);
      // An item that outlived its session is dropped here: nothing is stored and no pause follows.
      if (state->session && state->session->generation == generation) {
        // Kept in the session only while the pause is carried out, and cleared below.
        state->session->stored_limit = update.limit;
        ours = true;
      }
    }
    if (ours) {
      OLVARN_INFO(kPausesTarget, "Listening: {} reached a transcription limit ({}), pausing",
                  audio::speaker_word(update.channel), limit_reason_word(update.limit));
      auto paused = pause_session(state, rt, generation, SwitchCause::limit, PauseReason::limit);
      co_await std::move(paused);
      std::lock_guard lock(state->session_mutex);
      // The session may have been stopped or replaced during the pause, so the generation is
      // checked once more before clearing.
      if (state->session && state->session->generation == generation) state->session->stored_limit.reset();
    }
    guard.reset();
    replay_check(*app, state, generation);
  }
}

}  // namespace olvarn::listening
