/*
 * Carries out planned channel steps on a running listening session and opens or closes the audio
 * captures behind them. Each pass of `run_channel_steps` applies its steps under the session lock,
 * then stops old captures, starts new ones together and attaches the results to their slots. The
 * lock is released before every `co_await`, so the session is looked up again by generation each
 * time the lock is retaken. A device that fails to start produces further steps, which run as the
 * next pass until none are left.
 */
#include "listening/channel_steps.hpp"

#include "logging/log.hpp"

#include <algorithm>
#include <utility>

namespace olvarn::listening {
namespace {

constexpr std::string_view kStepsTarget = "vyr_lib::listening";
// Status text for a device that failed to start, used for either channel's capture as well as for
// the echo reference.
constexpr std::string_view kSystemAudioFailed = "Olvarn couldn't open the system audio.";
// Stands in for the backend's own message when the start threw instead of returning an error.
constexpr std::string_view kStartFailed = "Audio capture could not start.";

// What is taken out of a slot under the lock so that the capture can be stopped after the lock is
// released.
struct StopEntry {
  Speaker channel = Speaker::Them;
  // A copy of the channel's queue, so `Detach` can be sent later without looking the session up
  // again.
  std::optional<ControlQueue> control;
  audio::StopFlag stop;
  std::optional<audio::CaptureHandle> capture;
  std::optional<audio::CaptureHandle> reference;
};

// Everything one capture start needs, copied from the session under the lock because the start
// itself runs without it.
struct StartEntry {
  Speaker channel = Speaker::Them;
  // Filled only for `Speaker::Them`. When it holds an application, a second capture is started as
  // the echo reference.
  CaptureSource target;
  audio::StopFlag stop;
  std::shared_ptr<const audio::CaptureBackend> backend;
};

// How one capture start went.
struct CaptureStartOutcome {
  // `opened` and `unavailable` both come with a handle; `unavailable` means its start report held
  // an error. `failed` has no handle. `not_requested` is the default and stays in place for a
  // reference when no reference task was spawned.
  enum class Kind : std::uint8_t { opened, unavailable, failed, not_requested } kind = Kind::not_requested;
  bool native = false;
  audio::CaptureIssueKind issue = audio::CaptureIssueKind::Other;
  std::string message;
  std::optional<audio::CaptureHandle> handle;
};

// One channel's start as seen by the attach step: both outcomes, the receiving ends of their
// queues, and the stop flag that tells whether this start is still the current one.
struct StartResult {
  Speaker channel = Speaker::Them;
  CaptureStartOutcome capture;
  CaptureStartOutcome reference;
  audio::StopFlag stop;
  std::optional<audio::CaptureReceiver> capture_rx;
  std::optional<audio::CaptureReceiver> reference_rx;
};

// Call with `session_mutex` held, and use the pointer only while it stays held. The generation
// keeps late work away from a successor: steps issued for generation 4 get null once session 5 is
// running, just as they do when there is no session.
RunningSession* live_session(ListeningState& state, std::uint64_t generation) {
  if (!state.session || state.session->generation != generation) return nullptr;
  return state.session.get();
}

// A channel without a control queue drops the message, and the result of the push is ignored, so
// callers get no sign of delivery.
void send_control(RunningSession& session, Speaker channel, ChannelControl message) {
  auto& control = session.control[static_cast<std::size_t>(channel)];
  if (control) (void)control->push(std::move(message));
}

// What one pass of steps leaves to do outside the session lock.
struct AppliedSteps {
  std::vector<StopEntry> stops;
  std::vector<StartEntry> starts;
  std::optional<SettleReason> settle;  // a pause ended a stretch of use
};

// Runs with the session lock held. Status, slots and metrics are updated here, while the captures
// to stop or start are only collected in `out` for the caller to handle once the lock is gone.
void apply_steps(RunningSession& session, const std::vector<ChannelStep>& steps, AppliedSteps& out) {
  std::vector<StopEntry>& stops = out.stops;
  std::vector<StartEntry>& starts = out.starts;
  StatusCell& status = *session.status;
  for (const ChannelStep& step : steps) {
    if (const auto* sw = std::get_if<SwitchStep>(&step)) {
      send_control(session, sw->channel, Switch{session.clock->now(), sw->on});
      status.update([&](ListeningStatus& s, StatusCell::Internals&) { s.transcribe[sw->channel] = sw->on; });
      if (sw->on) {
        // Only turning a channel on counts as activity and raises the settle hook's `owed` flag;
        // turning one off leaves both alone.
        touch_activity(session);
        if (session.settle && session.settle->owed) session.settle->owed->store(true);
      }
      session.metrics->record_metric("listen.switch", {{"channel", audio::speaker_word(sw->channel)},
                                                       {"on", sw->on},
                                                       {"by", switch_cause_word(sw->by)}});
      OLVARN_INFO(kStepsTarget, "Listening: {} {} ({})", audio::speaker_word(sw->channel), sw->on ? "on" : "off",
                  switch_cause_word(sw->by));
    } else if (const auto* start = std::get_if<StartCaptureStep>(&step)) {
      // Issues from an earlier attempt are cleared before the new one, so whatever the status
      // shows afterwards belongs to this start.
      status.update([&](ListeningStatus& s, StatusCell::Internals&) {
        ChannelStatus& ch = s.channel(start->channel);
        ch.captureIssue.reset();
        ch.referenceIssue.reset();
        ch.captureIssueText.reset();
        ch.referenceIssueText.reset();
      });
      ChannelSlot& slot = session.slot(start->channel);
      slot = ChannelSlot{};  // whatever it still held is released (and stopped)
      // A fresh flag for each start also serves as its identity: the attach step compares it with
      // the slot's flag to see whether the channel was stopped or restarted in the meantime.
      slot.stop = audio::make_stop_flag();
      StartEntry entry;
      entry.channel = start->channel;
      if (start->channel == Speaker::Them) entry.target = session.capture_source;
      entry.stop = slot.stop;
      entry.backend = session.backend;
      starts.push_back(std::move(entry));
    } else if (const auto* stop = std::get_if<StopCaptureStep>(&step)) {
      ChannelSlot& slot = session.slot(stop->channel);
      StopEntry entry;
      entry.channel = stop->channel;
      entry.control = session.control[static_cast<std::size_t>(stop->channel)];
      // The handles leave the slot before it is reset, since they still have to be stopped on a
      // blocking thread.
      entry.stop = std::move(slot.stop);
      entry.capture = std::move(slot.capture);
      entry.reference = std::move(slot.reference);
      slot = ChannelSlot{};
      // Raised already under the lock, so a start still in progress with the same flag can see the
      // stop before its handle exists.
      if (entry.stop) entry.stop->store(true);
      stops.push_back(std::move(entry));
    } else if (const auto* pause = std::get_if<PauseStep>(&step)) {
      if (pause->reason == PauseReason::limit) {
        // `std::exchange` takes the stored reason and empties it, so the same reason is not shown
        // again at a later limit pause.
        set_limit_reason(status, std::exchange(session.stored_limit, std::nullopt));
      }
      set_pause_reason(status, pause->reason);
      // A single value per pass: if several pauses came in one list, the last would decide the
      // reason announced.
      out.settle = pause->reason == PauseReason::limit ? SettleReason::Limit : SettleReason::Pause;
      session.metrics->record_metric("listen.pause", {{"reason", pause_reason_word(pause->reason)},
                                                      {"them", pause->them},
                                                      {"you", pause->you},
                                                      {"active_ms", pause->activeMs}});
      OLVARN_INFO(kStepsTarget, "Listening: paused ({})", pause_reason_word(pause->reason));
    } else if (const auto* resume = std::get_if<ResumeStep>(&step)) {
      set_pause_reason(status, std::nullopt);
      set_limit_reason(status, std::nullopt);
      session.metrics->record_metric("listen.resume",
                                     {{"them", resume->them}, {"you", resume->you}, {"paused_ms", resume->pausedMs}});
    }
  }
}

// Either handle may be empty, as after a start that is still in progress or a channel without an
// echo reference.
void stop_handles(std::optional<audio::CaptureHandle>& capture, std::optional<audio::CaptureHandle>& reference) {
  if (capture) audio::stop_capture(*capture);
  if (reference) audio::stop_capture(*reference);
}

// Runs on a blocking thread and turns the backend's answer into an outcome. An error from `start`
// itself means `failed`, with no handle; a handle whose report holds an error means `unavailable`
// and is still passed on.
CaptureStartOutcome start_blocking(std::shared_ptr<const audio::CaptureBackend>& backend, Speaker channel,
                            audio::CaptureTarget& target, audio::CaptureSender& sender, audio::StopFlag& stop) {
  CaptureStartOutcome out;
  auto started = backend->start(channel, std::move(target), std::move(sender), std::move(stop));
  if (!started) {
    out.kind = CaptureStartOutcome::Kind::failed;
    out.message = started.error();
    return out;
  }
  const auto& report = started->start();
  if (report) {
    out.kind = CaptureStartOutcome::Kind::opened;
    out.native = report->native_echo_cancellation;
  } else {
    out.kind = CaptureStartOutcome::Kind::unavailable;
    out.issue = report.error().kind;
    out.message = report.error().message;
  }
  // Moved last, after the report has been read from the same object.
  out.handle = std::move(*started);
  return out;
}

// Wraps one blocking start as a task. The arguments are taken by value because the task outlives
// the loop iteration that spawned it, and the result goes through the shared `out`. An exception
// becomes `failed`, so the joining side sees an ordinary outcome.
boost::asio::awaitable<void> run_capture_start(runtime::Runtime* rt, std::shared_ptr<const audio::CaptureBackend> backend,
                                               Speaker channel, audio::CaptureTarget target, audio::CaptureSender sender,
                                               audio::StopFlag stop, std::shared_ptr<CaptureStartOutcome> out) {
  try {
    *out = co_await rt->run_blocking(start_blocking, std::move(backend), channel, std::move(target), std::move(sender),
                                     std::move(stop));
  } catch (const std::exception&) {
    out->kind = CaptureStartOutcome::Kind::failed;
    out->message = std::string(kStartFailed);
  }
}

// An empty source leaves `app` unset, the same target that the echo reference is started with.
audio::CaptureTarget target_of(const CaptureSource& source) {
  audio::CaptureTarget target;
  if (source) target.app = audio::CaptureApp{source->first, source->second};
  return target;
}

// Starts every entry's captures together and collects the results in entry order.
boost::asio::awaitable<std::vector<StartResult>> start_all(runtime::Runtime& rt, std::vector<StartEntry> entries) {
  std::vector<StartResult> results;
  std::vector<runtime::TaskHandle> tasks;
  std::vector<std::pair<std::shared_ptr<CaptureStartOutcome>, std::shared_ptr<CaptureStartOutcome>>> outs;
  for (StartEntry& entry : entries) {
    StartResult result;
    result.channel = entry.channel;
    result.stop = entry.stop;
    auto queue = audio::make_capture_queue(audio::kListeningQueueCapacity);
    result.capture_rx = std::move(queue.receiver);
    auto capture_out = std::make_shared<CaptureStartOutcome>();
    auto reference_out = std::make_shared<CaptureStartOutcome>();
    tasks.push_back(rt.spawn(run_capture_start(&rt, entry.backend, entry.channel, target_of(entry.target),
                                               std::move(queue.sender), entry.stop, capture_out),
                             "capture-start"));
    // Capturing a chosen application adds a second capture with an empty target as reference. It
    // shares the stop flag with the main capture, so one store reaches both.
    if (entry.target) {
      auto reference = audio::make_capture_queue(audio::kListeningQueueCapacity);
      result.reference_rx = std::move(reference.receiver);
      tasks.push_back(rt.spawn(run_capture_start(&rt, entry.backend, Speaker::Them, audio::CaptureTarget{},
                                                 std::move(reference.sender), entry.stop, reference_out),
                               "capture-start"));
    }
    outs.emplace_back(capture_out, reference_out);
    results.push_back(std::move(result));
  }
  // The outcomes are read only after every task has been joined. Joining one after another costs
  // no extra time, as the tasks are already running: starts of 200 ms and 300 ms take about 300 ms
  // together.
  for (const auto& task : tasks) (void)co_await task.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    results[i].capture = std::move(*outs[i].first);
    results[i].reference = std::move(*outs[i].second);
  }
  co_return results;
}

// The steps after a capture of `channel` failed to start at all; `undo` when its switch was undone.
std::vector<ChannelStep> handle_device_failure(RunningSession& session, Speaker channel, bool& undo) {
  // Call with the session lock held. The slot is emptied first, which also drops the failed
  // start's flag.
  session.slot(channel) = ChannelSlot{};
  session.plan.capture_running(channel) = false;
  const std::uint64_t now_ms = session.elapsed_ms();
  std::vector<ChannelStep> steps;
  if (session.plan.wanted(channel)) {
    // The failed channel is requested as off and the other keeps its planned value: with both on
    // and `Them` failing, the request is them = false, you = true.
    const bool them = channel == Speaker::Them ? false : session.plan.them;
    const bool you = channel == Speaker::You ? false : session.plan.you;
    steps = plan_transcription_change(session.plan, them, you, SwitchCause::failure, PauseReason::user, now_ms);
    // A start for the failed channel is removed from the new steps; otherwise the next pass would
    // try the same device again, and could repeat that for as long as it fails.
    std::erase_if(steps, [channel](const ChannelStep& s) {
      const auto* start = std::get_if<StartCaptureStep>(&s);
      return start && start->channel == channel;
    });
    // Cleared again because planning may have changed it, while the start that would justify it
    // has just been removed.
    session.plan.capture_running(channel) = false;
  }
  // True only if the plan really switched this channel off because of the failure. The caller then
  // returns the message; otherwise the issue is put into the channel's status below.
  undo = std::any_of(steps.begin(), steps.end(), [channel](const ChannelStep& s) {
    const auto* sw = std::get_if<SwitchStep>(&s);
    return sw && sw->by == SwitchCause::failure && sw->channel == channel && !sw->on;
  });
  if (!undo) {
    session.status->update([channel](ListeningStatus& s, StatusCell::Internals&) {
      s.channel(channel).captureIssue = audio::CaptureIssueKind::Other;
      s.channel(channel).captureIssueText = std::string(kSystemAudioFailed);
    });
  }
  session.metrics->record_metric("listen.device_failed",
                                 {{"channel", audio::speaker_word(channel)}, {"undo", undo}});
  return steps;
}

// Affects the status only: the channel's main capture goes on without a reference.
void mark_reference_failed(RunningSession& session, Speaker channel) {
  session.status->update([channel](ListeningStatus& s, StatusCell::Internals&) {
    s.channel(channel).referenceIssue = audio::CaptureIssueKind::Other;
    s.channel(channel).referenceIssueText = std::string(kSystemAudioFailed);
  });
  session.metrics->record_metric("listen.reference_failed", {{"channel", audio::speaker_word(channel)}});
}

}  // namespace

void touch_activity(RunningSession& session) {
  if (session.activity) session.activity->touch();
}

// Returns the message of the first device failure that undid a switch, or none. Other failures
// appear only in status, metrics and log. Both `state` and `steps` are held by value across the
// suspensions, while `rt` must outlive the coroutine.
boost::asio::awaitable<std::optional<std::string>> run_channel_steps(std::shared_ptr<ListeningState> state,
                                                                     runtime::Runtime& rt, std::uint64_t generation,
                                                                     std::vector<ChannelStep> steps) {
  std::optional<std::string> failure;
  std::vector<ChannelStep> pending = std::move(steps);
  while (!pending.empty()) {
    AppliedSteps applied;
    std::shared_ptr<SettleHook> settle;
    {
      std::lock_guard lock(state->session_mutex);
      RunningSession* session = live_session(*state, generation);
      // The session ended or was replaced: the remaining steps are dropped, and a failure found in
      // an earlier pass is still returned.
      if (!session) co_return failure;
      apply_steps(*session, pending, applied);
      settle = session->settle;
    }
    // Emptied here so that it can gather the steps that follow from failed starts in this pass.
    pending.clear();
    if (applied.settle) announce_session_end(rt, settle, *applied.settle);
    std::vector<StopEntry>& stops = applied.stops;
    std::vector<StartEntry>& starts = applied.starts;

    // All stops finish before the first start, so a channel that is stopped and started in one
    // list has let go of its old capture before the new one opens.
    for (StopEntry& entry : stops) {
      if (entry.stop) {
        entry.stop->store(true);
        try {
          co_await rt.run_blocking(stop_handles, std::move(entry.capture), std::move(entry.reference));
        } catch (const std::exception&) {
        }
      }
      // Sent after the stop has finished, and before any `Attach` from this pass.
      if (entry.control) (void)entry.control->push(Detach{});
    }

    if (starts.empty()) continue;
    auto started = start_all(rt, std::move(starts));
    std::vector<StartResult> results = co_await std::move(started);

    for (StartResult& result : results) {
      const std::string_view word = audio::speaker_word(result.channel);
      std::optional<audio::CaptureHandle> reference_handle;
      switch (result.reference.kind) {
        case CaptureStartOutcome::Kind::not_requested: break;
        case CaptureStartOutcome::Kind::opened: reference_handle = std::move(result.reference.handle); break;
        case CaptureStartOutcome::Kind::unavailable:
          OLVARN_WARN(kStepsTarget, "Listening: echo reference unavailable at start ({})",
                      audio::log_word(result.reference.issue));
          reference_handle = std::move(result.reference.handle);
          break;
        case CaptureStartOutcome::Kind::failed: {
          OLVARN_WARN(kStepsTarget, "Listening: echo reference could not start; no cancellation");
          // Without its receiver, the later `Attach` carries no reference and the channel runs
          // without echo cancellation from it.
          result.reference_rx.reset();
          std::lock_guard lock(state->session_mutex);
          if (RunningSession* session = live_session(*state, generation)) mark_reference_failed(*session, result.channel);
          break;
        }
      }

      if (result.capture.kind == CaptureStartOutcome::Kind::failed) {
        OLVARN_ERROR(kStepsTarget, "Listening: {} device could not start", word);
        {
          std::lock_guard lock(state->session_mutex);
          if (RunningSession* session = live_session(*state, generation)) {
            bool undo = false;
            auto more = handle_device_failure(*session, result.channel, undo);
            // Steps from several failed channels add up and run together in the next pass.
            pending.insert(pending.end(), more.begin(), more.end());
            if (undo && !failure) failure = result.capture.message;
          }
        }
        // The reference may have opened although the main capture failed. It was not stored in a
        // slot, so it has to be stopped here.
        if (reference_handle) {
          try {
            co_await rt.run_blocking(stop_handles, std::move(reference_handle), std::optional<audio::CaptureHandle>{});
          } catch (const std::exception&) {
          }
        }
        continue;
      }
      // Not treated as a failure: the handle is attached below like that of an opened capture.
      if (result.capture.kind == CaptureStartOutcome::Kind::unavailable) {
        OLVARN_WARN(kStepsTarget, "Listening: {} capture unavailable at start ({})", word,
                    audio::log_word(result.capture.issue));
      }

      // Attach, unless the channel was stopped or started again (or the session ended) meanwhile.
      std::optional<audio::CaptureHandle> capture_handle = std::move(result.capture.handle);
      bool attached = false;
      {
        std::lock_guard lock(state->session_mutex);
        RunningSession* session = live_session(*state, generation);
        // Matching flags prove that the slot still belongs to this start. A stop leaves the slot's
        // flag empty and a restart puts in a new one, and in both cases the late handles must not
        // be attached.
        if (session && session->slot(result.channel).stop == result.stop && result.stop) {
          ChannelSlot& slot = session->slot(result.channel);
          slot.capture = std::move(capture_handle);
          slot.reference = std::move(reference_handle);
          Attach attach{std::move(*result.capture_rx), std::move(result.reference_rx)};
          // Queued under the same lock that stores the handles. A later stop therefore finds them
          // in the slot, and its `Detach` is pushed after this `Attach`.
          send_control(*session, result.channel, std::move(attach));
          attached = true;
        }
      }
      if (attached) {
        OLVARN_INFO(kStepsTarget, "Listening: {} device open (native_aec={})", word,
                    result.capture.kind == CaptureStartOutcome::Kind::opened && result.capture.native);
      } else {
        // The start was overtaken, so this coroutine still owns the receivers and handles and has
        // to dispose of them itself.
        result.capture_rx.reset();
        result.reference_rx.reset();
        try {
          co_await rt.run_blocking(stop_handles, std::move(capture_handle), std::move(reference_handle));
        } catch (const std::exception&) {
        }
      }
    }
  }
  co_return failure;
}

}  // namespace olvarn::listening
