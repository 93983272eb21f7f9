/*
 * Runs the microphone while the window is in the overlay and tells the page when speech starts or
 * ends and whether the microphone can be used. A start opens the capture and spawns a task that
 * takes events from its queue, passes them through the level detector and emits what changed.
 * Starts and stops take turns on `session_lock`. A stop moves `stop_count` on before it waits for
 * that lock, so a start still under way notices and gives up.
 */
#include "voice_follow/voice_follow.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include "logging/log.hpp"
#include "runtime/clock.hpp"
#include "voice_follow/end_voice_follow.hpp"
#include "window/window_states.hpp"
#include "session_state/overlay_session.hpp"

namespace olvarn::voice_follow {

namespace {

using Clock = std::chrono::steady_clock;

bool in_overlay(shell::AppHandle& app) { return session::overlay_session_on(app); }

std::uint64_t stop_count(VoiceFollowState& state) {
  std::lock_guard lock(state.mutex);
  return state.stop_count;
}

// Runs on a blocking thread through `run_blocking`. The sender is moved into the backend, which
// leaves the receiver with the session's task.
tl::expected<audio::CaptureHandle, std::string> start_microphone(std::shared_ptr<const audio::CaptureBackend>& backend,
                                                                 audio::CaptureSender& sender, audio::StopFlag& stop) {
  return backend->start(audio::Speaker::You, audio::CaptureTarget{}, std::move(sender), stop);
}

void stop_microphone(audio::CaptureHandle& handle) { audio::stop_capture(handle); }

VoiceActivity unavailable(audio::CaptureIssueKind kind) {
  return VoiceActivity{false, false, std::string(activity_message(kind))};
}

// Publishes a candidate when it differs from what the page last heard.
std::optional<VoiceActivity> publish(VoiceFollowShared& shared, VoiceActivity candidate) {
  if (candidate == shared.published) return std::nullopt;
  if (candidate.speaking != shared.published.speaking && shared.changes != std::numeric_limits<std::uint32_t>::max()) {
    ++shared.changes;
  }
  shared.published = candidate;
  return candidate;
}

// `shared` is held by pointer because the session reads the same record, for a repeated start and
// for the closing log line.
runtime::asio::awaitable<void> voice_follow_task(shell::AppHandle& app, audio::CaptureReceiver receiver,
                                                 std::shared_ptr<VoiceFollowShared> shared) {
  for (;;) {
    auto event = co_await receiver.pop();
    if (!event) break;  // the capture thread has ended
    std::optional<VoiceActivity> due;
    {
      // The lock covers only the update of the record and is released before the event is sent to
      // the page.
      std::lock_guard lock(shared->mutex);
      due = apply_capture_event(*shared, *event);
    }
    if (due) emit_voice_activity(app, *due);
  }
}

}  // namespace

std::string_view activity_message(audio::CaptureIssueKind kind) {
  using K = audio::CaptureIssueKind;
  switch (kind) {
    case K::PermissionDenied: return audio::capture_issue_text(audio::Speaker::You, false, kind);
    case K::NoDevice: return "No microphone is available. Connect one and Olvarn will pick it up.";
    case K::InUse: return "Another app is using the microphone exclusively. Close it and Olvarn will retry.";
    case K::Disconnected: return "The microphone was disconnected. Olvarn will resume when a microphone is available.";
    case K::AppNotRunning:
      return "That app isn't running, so there's nothing to hear. Open it, or pick another app, and Olvarn will pick "
             "it up.";
    case K::Other: break;
  }
  return "Olvarn can't capture the microphone right now. It keeps trying.";
}

std::string activity_json(const VoiceActivity& activity) {
  nlohmann::ordered_json j;
  j["speaking"] = activity.speaking;
  j["available"] = activity.available;
  j["message"] = activity.message ? nlohmann::ordered_json(*activity.message) : nlohmann::ordered_json(nullptr);
  // Invalid UTF-8 is replaced instead of making `dump` throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void emit_voice_activity(shell::AppHandle& app, const VoiceActivity& activity) {
  try {
    app.emit_text(kActivityEvent, activity_json(activity));
  } catch (...) {  // delivery is best effort
  }
}

// Updates the detector and the published record, and returns an activity only when the page has
// something new to hear. The caller holds `shared.mutex` once the task is running.
std::optional<VoiceActivity> apply_capture_event(VoiceFollowShared& shared, const audio::CaptureEvent& event) {
  if (const auto* chunk = std::get_if<audio::AudioChunk>(&event)) {
    if (chunk->samples.empty()) return std::nullopt;
    const bool before = shared.detector.speaking();
    shared.detector.feed(chunk->samples);
    // Most chunks end here: only a change of the detector's state is worth an event. Availability
    // and message are carried over from the last one.
    if (shared.detector.speaking() == before) return std::nullopt;
    return publish(shared, VoiceActivity{shared.detector.speaking(), shared.published.available, shared.published.message});
  }
  if (const auto* issue = std::get_if<audio::CaptureIssue>(&event)) {
    // Audio from before the failure must not count towards speech after it, so the noise floor and
    // frame counts start again.
    shared.detector.reset();
    return publish(shared, unavailable(issue->kind));
  }
  const auto& opened = std::get<audio::CaptureOpened>(event);
  // For these two causes a microphone that was already available keeps its floor and speaking
  // state, so speech is not cut in two. If it was unavailable, the opening is published like any
  // other.
  const bool keeps = opened.cause == audio::OpenCause::AecReferenceChanged || opened.cause == audio::OpenCause::Resumed;
  if (keeps && shared.published.available) return std::nullopt;
  shared.detector.reset();
  return publish(shared, VoiceActivity{false, true, std::nullopt});
}

runtime::asio::awaitable<tl::expected<void, std::string>> voice_follow_start(shell::AppHandle& app) {
  using Result = tl::expected<void, std::string>;
  const auto t0 = Clock::now();
  auto refused = [&t0] {
    OLVARN_INFO(kLogTarget, "voice_follow.start status=refused ms={}", runtime::ms_since(t0));
    return Result(tl::unexpect, std::string(kNotInOverlay));
  };
  auto state = app.states().try_get<VoiceFollowState>();
  if (!in_overlay(app)) co_return refused();
  if (!state) co_return Result(tl::unexpect, std::string(kMicrophoneUnusable));
  // Read before waiting for the lock, so that a stop arriving during the wait is noticed. With 4
  // here and 5 after the wait, the start gives up.
  const std::uint64_t g0 = stop_count(*state);
  auto guard = co_await state->session_lock.lock();

  if (state->session) {  // already running: tell the page where it stands
    VoiceActivity current;
    {
      std::lock_guard lock(state->session->shared->mutex);
      current = state->session->shared->published;
    }
    emit_voice_activity(app, current);
    co_return Result();
  }
  // A start overtaken by a stop is a success with nothing running, not an error for the page.
  if (stop_count(*state) != g0) co_return Result();

  auto queue = audio::make_capture_queue(audio::kVoiceFollowQueueCapacity);
  auto stop = audio::make_stop_flag();
  auto backend = state->capture_backend ? state->capture_backend() : nullptr;
  // Stays empty without a backend or after an exception, and holds an error when the backend
  // refuses. All three end in the same reply.
  std::optional<tl::expected<audio::CaptureHandle, std::string>> started;
  if (backend) {
    try {
      started.emplace(co_await app.runtime().run_blocking(&start_microphone, backend, std::move(queue.sender), stop));
    } catch (const std::exception&) {
      started.reset();
    }
  }
  if (!started || !*started) {
    OLVARN_INFO(kLogTarget, "voice_follow.start status=unavailable ms={}", runtime::ms_since(t0));
    co_return Result(tl::unexpect, std::string(kMicrophoneUnusable));
  }
  audio::CaptureHandle handle = std::move(**started);
  started.reset();

  // Opening the microphone can take a while, so both conditions are checked again. The handle is
  // already open and has to be closed before returning.
  if (!in_overlay(app) || stop_count(*state) != g0) {  // a stop came, or the overlay went, meanwhile
    try {
      co_await app.runtime().run_blocking(&stop_microphone, std::move(handle));
    } catch (const std::exception&) {
    }
    if (in_overlay(app)) co_return Result();
    co_return refused();
  }

  const auto& report = handle.start();
  // A failed report does not end the session: the page hears the reason, and the task stays to
  // publish a later opening.
  const VoiceActivity first = report ? VoiceActivity{false, true, std::nullopt} : unavailable(report.error().kind);
  auto shared = std::make_shared<VoiceFollowShared>();
  shared->published = first;
  emit_voice_activity(app, first);
  auto task = app.runtime().spawn(voice_follow_task(app, std::move(queue.receiver), shared), "voice-follow");
  {
    // The flag is stored under the state's lock because `end_voice_follow` takes it without
    // `session_lock`.
    std::lock_guard lock(state->mutex);
    state->stop_flag = stop;
  }
  state->session.emplace(VoiceFollowSession{std::move(handle), std::move(task), std::move(shared), t0});
  OLVARN_INFO(kLogTarget, "voice_follow.start status={} ms={}", report ? "ok" : "unavailable", runtime::ms_since(t0));
  co_return Result();
}

namespace {

// The stop after the counter was moved on: waits for a start in progress, then ends the session.
runtime::asio::awaitable<void> finish_stop(shell::AppHandle& app, std::shared_ptr<VoiceFollowState> state) {
  // The lock is held to the end, so a new start waits until the old microphone is closed. A second
  // stop finds no session and returns.
  auto guard = co_await state->session_lock.lock();
  if (!state->session) co_return;
  VoiceFollowSession session = std::move(*state->session);
  state->session.reset();
  {
    std::lock_guard lock(state->mutex);
    state->stop_flag.reset();
  }
  // An exception here is swallowed so that the task, the last event and the log line are still
  // dealt with.
  try {
    co_await app.runtime().run_blocking(&stop_microphone, std::move(session.capture));
  } catch (const std::exception&) {
  }
  session.task.abort();
  std::uint32_t changes = 0;
  bool speaking = false;
  {
    std::lock_guard lock(session.shared->mutex);
    changes = session.shared->changes;
    speaking = session.shared->published.speaking;
  }
  // Without this last event the page would go on showing speech after the capture has ended.
  if (speaking) emit_voice_activity(app, VoiceActivity{false, true, std::nullopt});
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - session.started).count();
  OLVARN_INFO(kLogTarget, "voice_follow.stop seconds={} changes={}", seconds < 0 ? 0 : seconds, changes);
}

}  // namespace

runtime::asio::awaitable<void> stop_voice_follow(shell::AppHandle& app) {
  auto state = app.states().try_get<VoiceFollowState>();
  if (!state) co_return;
  {
    // The counter moves before `finish_stop` waits for the lock, which a start in progress may
    // hold; that start then sees the change and closes its own capture.
    std::lock_guard lock(state->mutex);
    ++state->stop_count;
  }
  co_await finish_stop(app, std::move(state));
}

void end_voice_follow(shell::AppHandle& app) {
  auto state = app.states().try_get<VoiceFollowState>();
  if (!state) return;
  // Done on the caller's thread, before the detached task gets to run, so that the capture is told
  // to end at once.
  end_voice_follow(*state);  // moves the counter on and sets the capture's flag
  app.runtime().spawn_detached(finish_stop(app, std::move(state)), "voice-follow-stop");
}

}  // namespace olvarn::voice_follow
