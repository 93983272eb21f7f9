/*
 * Runs one audio channel as a single loop that takes one event at a time and feeds captured audio
 * to speech-to-text sessions. Switch messages open a session as current_ or move it to pending_,
 * where it stays until its late audio has arrived or a deadline passes. Chunks are matched to a
 * session by capture time, pass through echo routing where present, and go into that session's
 * queue. Control, session end, captures, the alarm and awaited system audio all ring one bell,
 * which wakes the loop. Closing a session flushes held echo frames first, then releases its input
 * and sets its stop value.
 */
#include "listening/supervisor/channel_supervisor.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace olvarn::listening {

namespace {

// The session-end value for "keep going"; session_end_due treats other values as an end, 0 for an
// orderly one and the rest for a fast one.
constexpr std::uint8_t kSessionRunning = 2;

// Clamps at the 32-bit maximum: 4294967295 + 1 stays 4294967295 instead of wrapping to 0 and
// hiding the loss.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

// A speech-to-text task: the channel's previous session to its end, then the new one. Holding the
// previous task's guard means aborting this task aborts the previous one too.
asio::awaitable<void> run_after_previous_stt(SttTaskGuard previous,
                                             std::shared_ptr<runtime::Watch<asr::SttControl>> stop,
                                             asr::SttSessionTask session) {
  // The join's result is ignored, so the new session starts however the previous one ended. The
  // first session of a channel has no predecessor and starts at once.
  if (previous.task()) {
    const runtime::TaskHandle before = *previous.task();
    (void)co_await before.join();
    previous.release();
  }
  co_await std::move(session);
  // The cell stays open until the session has ended, so it reads the supervisor's last value.
  stop.reset();
}

enum class Took : std::uint8_t { item, empty, closed };

// The next event of a capture queue without waiting.
Took take_event(audio::CaptureReceiver& receiver, std::optional<audio::CaptureEvent>& out) {
  auto got = receiver.try_pop();
  if (got) {
    out.emplace(std::move(*got));
    return Took::item;
  }
  // Closed is told apart from empty because the loop must drop a closed queue, while an empty one
  // is simply looked at again later. On either result out is left as it was.
  return std::holds_alternative<runtime::Closed>(got.error()) ? Took::closed : Took::empty;
}

// The caller must have ruled out an audio chunk: for one, the final std::get would throw
// std::bad_variant_access.
CaptureNotice notice_of(audio::CaptureEvent&& event) {
  if (auto* issue = std::get_if<audio::CaptureIssue>(&event)) return std::move(*issue);
  return std::get<audio::CaptureOpened>(event);
}

audio::CaptureEvent event_of(const CaptureNotice& notice) {
  if (const auto* issue = std::get_if<audio::CaptureIssue>(&notice)) return *issue;
  return std::get<audio::CaptureOpened>(notice);
}

}  // namespace

ChannelSupervisor::ChannelSupervisor(SupervisorInputs inputs)
    : channel_(inputs.channel),
      control_(std::move(inputs.control)),
      session_end_(inputs.session_end),
      build_stt_(std::move(inputs.build_stt)),
      status_(std::move(inputs.status)),
      metrics_(std::move(inputs.metrics)),
      history_(std::move(inputs.history)),
      voices_(std::move(inputs.voices)),
      runtime_(*inputs.runtime),
      clock_(*inputs.clock) {
  assert(build_stt_ && status_ && metrics_ && history_);
  // One bell serves several sources and does not say which rang, so after a wake next_ready looks
  // at them again in its fixed order.
  control_.ring_on_change(bell_);
  session_end_.ring_on_change(bell_);
  if (inputs.echo) {
    echo_.emplace(std::move(inputs.echo), history_, std::move(inputs.make_echo), status_, metrics_);
    render_arrivals_.emplace(history_->arrivals.reader());
  }
}

// The front is the earliest deadline, as sessions are appended at switch-off with the same grace
// added to the current time.
std::optional<asr::Instant> ChannelSupervisor::pending_deadline() const {
  if (pending_.empty()) return std::nullopt;
  return pending_.front().deadline;
}

// ---- the main loop ----

asio::awaitable<void> ChannelSupervisor::run() {
  bool fast = false;
  for (;;) {
    // Looked at before each event, so a long backlog in the queues can't delay the session's end
    // by more than the event being handled.
    if (const auto end = session_end_due()) {
      fast = *end;
      break;
    }
    switch (next_ready()) {
      case Ready::none:
        co_await wait_any();
        break;
      case Ready::control: {
        // The item is moved out and its slot cleared before the handler runs, since the handler
        // may suspend and the slot is refilled by a later next_ready.
        ChannelControl message = std::move(*control_item_);
        control_item_.reset();
        auto step = handle_control(std::move(message));
        co_await std::move(step);
        break;
      }
      case Ready::control_closed:
        // With this set next_ready reports nothing more, so the loop can then be left only through
        // the session end, and finish deals with the remaining audio and sessions.
        control_closed_ = true;
        break;
      case Ready::deadline:
        (void)co_await finish_due_pending();
        break;
      case Ready::echo_reference:
        release_echo_frames();
        break;
      case Ready::capture: {
        audio::CaptureEvent event = std::move(*event_item_);
        event_item_.reset();
        auto step = handle_capture_block(std::move(event));
        co_await std::move(step);
        break;
      }
      case Ready::capture_closed:
        co_await on_capture_stopped();
        break;
      case Ready::reference:
        handle_reference_event(*event_item_);
        event_item_.reset();
        break;
      case Ready::reference_closed:
        on_reference_lost();
        break;
    }
  }
  co_await finish(fast);
}

// Gives nothing to go on, false for an orderly end and true for a fast one: value 0 yields false,
// 1 yields true, 2 continues. A sender gone without a new value counts as a fast end.
std::optional<bool> ChannelSupervisor::session_end_due() {
  // A value set just before the sender went away is still read: the wind-down sets it, then drops it.
  if (session_end_.has_changed()) {
    const std::uint8_t value = session_end_.get_and_mark();
    if (value != kSessionRunning) return value != 0;
    return std::nullopt;
  }
  if (session_end_.is_closed()) return true;
  return std::nullopt;
}

// Picks at most one event, in order of urgency: control, an expired deadline, awaited system
// audio, capture, then reference. The capture and the reference share event_item_, so the caller
// must use up the item before calling again.
ChannelSupervisor::Ready ChannelSupervisor::next_ready() {
  if (control_closed_) return Ready::none;
  if (auto got = control_.try_pop()) {
    control_item_.emplace(std::move(*got));
    return Ready::control;
  } else if (std::holds_alternative<runtime::Closed>(got.error())) {
    return Ready::control_closed;
  }
  if (!pending_.empty() && clock_.now() >= pending_.front().deadline) return Ready::deadline;
  // The change is marked as seen before the frames are released, so system audio arriving during
  // the release counts as a new change and brings another pass.
  if (echo_waits_for_render() && render_arrivals_->has_changed()) {
    (void)render_arrivals_->get_and_mark();
    return Ready::echo_reference;
  }
  if (capture_) {
    switch (take_event(*capture_, event_item_)) {
      case Took::item:
        return Ready::capture;
      case Took::closed:
        return Ready::capture_closed;
      case Took::empty:
        break;
    }
  }
  if (reference_) {
    switch (take_event(*reference_, event_item_)) {
      case Took::item:
        return Ready::reference;
      case Took::closed:
        return Ready::reference_closed;
      case Took::empty:
        break;
    }
  }
  return Ready::none;
}

asio::awaitable<void> ChannelSupervisor::wait_any() {
  // System audio wakes this loop only while held frames wait for it.
  const bool on_render = echo_waits_for_render();
  // The reader is hooked to the bell or unhooked only when the need changes; rings_on_render_
  // remembers which state it is in.
  if (on_render != rings_on_render_) {
    rings_on_render_ = on_render;
    if (!on_render) {
      render_arrivals_->stop_ringing(bell_);
    } else {
      render_arrivals_->ring_on_change(bell_);
      // An arrival since the loop looked did not ring.
      if (render_arrivals_->has_changed()) co_return;
    }
  }
  if (!pending_.empty()) {
    // The alarm is made at the first pending session because it needs the coroutine's executor;
    // later waits reuse it and move it to the front deadline.
    if (!alarm_) alarm_.emplace(clock_, co_await asio::this_coro::executor, bell_);
    alarm_->set(pending_.front().deadline);
  }
  auto waiting = bell_.wait();
  (void)co_await std::move(waiting);
}

// ---- control messages ----

asio::awaitable<void> ChannelSupervisor::handle_control(ChannelControl message) {
  if (const auto* change = std::get_if<Switch>(&message)) {
    if (change->on) {
      // A repeated switch-on changes nothing: the running session keeps its start time, queue and
      // epoch.
      if (!current_) open_stt_session(change->at);
    } else {
      switch_off(change->at);
    }
    co_return;
  }
  if (auto* attached = std::get_if<Attach>(&message)) {
    auto step = attach(std::move(*attached));
    co_await std::move(step);
    co_return;
  }
  // The remaining kind of message ends the present capture: what is already queued is handled,
  // then both queues are dropped.
  co_await drain_capture_queues();
}

void ChannelSupervisor::open_stt_session(asr::Instant at) {
  const auto index = static_cast<std::size_t>(channel_);
  std::uint64_t epoch = 0;
  status_->update([&](ListeningStatus& s, StatusCell::Internals& in) {
    // Opening and switching off both raise the channel's epoch, and the new session's status
    // handle gets this number. A handle from an earlier session therefore holds a number that no
    // longer matches the current one.
    epoch = ++in.epochs[index];
    ChannelStatus& ch = s.channel(channel_);
    ch.state = ChannelPhase::Idle;
    ch.latencyMs.reset();
    ch.message.reset();
  });

  auto queue = audio::make_capture_queue(kSttInputCapacity);
  auto stop = std::make_shared<runtime::Watch<asr::SttControl>>(asr::SttControl::Run);
  asr::SttSessionInputs session_inputs{stop->reader(), std::move(queue.receiver),
                                       asr::ChannelStatusHandle(status_, epoch, channel_)};
  asr::SttSessionTask session = build_stt_(std::move(session_inputs));

  // The old guard moves into the new task, which waits for that session first. Quick off and on
  // switches thus build a chain in which sessions run one after another, while audio for the
  // waiting ones collects in their own queues.
  SttTaskGuard previous = std::move(latest_);
  latest_ = SttTaskGuard(runtime_.spawn(run_after_previous_stt(std::move(previous), stop, std::move(session)),
                                        "stt-" + std::string(audio::speaker_word(channel_))));

  // The new session learns the capture's present state before any audio.
  if (last_notice_) {
    if (const auto* opened = std::get_if<audio::CaptureOpened>(&*last_notice_)) {
      // A copy is sent with the cause set to Resumed, as the device was already open; last_notice_
      // keeps the original cause.
      audio::CaptureOpened resumed = *opened;
      resumed.cause = audio::OpenCause::Resumed;
      (void)queue.sender.try_send(resumed);
    } else {
      (void)queue.sender.try_send(std::get<audio::CaptureIssue>(*last_notice_));
    }
  }
  // at becomes the sink's start: handle_audio gives this session no chunk captured earlier, even
  // if it arrives after the switch.
  current_.emplace(SttSink{at, std::move(queue.sender), std::move(stop), 0});
}

void ChannelSupervisor::switch_off(asr::Instant at) {
  const auto index = static_cast<std::size_t>(channel_);
  // The status shows Off at once, although the session may still be receiving late audio from
  // pending_.
  status_->update([&](ListeningStatus& s, StatusCell::Internals& in) {
    ++in.epochs[index];
    ChannelStatus& ch = s.channel(channel_);
    ch.state = ChannelPhase::Off;
    ch.latencyMs.reset();
    ch.message.reset();
  });
  if (!current_) return;
  // Two limits close the session, whichever comes first: a chunk captured at or after until, or
  // the deadline on the clock. Switched off at 10.0 s, it still takes a chunk captured at 9.9 s
  // that arrives within the grace, while one captured at 10.0 s closes it.
  pending_.push_back(PendingSttSink{std::move(*current_), at, clock_.now() + kSwitchOffGrace});
  current_.reset();
}

asio::awaitable<void> ChannelSupervisor::attach(Attach message) {
  // The old capture is emptied before the new one takes its place, so its audio stays ahead in
  // order and its notices, trackers and echo state don't carry over.
  if (capture_) co_await drain_capture_queues();
  // Must follow the drain, which can itself push old system audio into the history.
  if (channel_ == Speaker::Them) clear_system_audio(*history_);
  capture_.emplace(std::move(message.capture));
  capture_->ring_on_change(bell_);
  reference_ = std::move(message.reference);
  if (reference_) reference_->ring_on_change(bell_);
  reference_tracker_.reset();
}

asio::awaitable<void> ChannelSupervisor::drain_capture_queues() {
  if (capture_) {
    std::optional<audio::CaptureEvent> event;
    // Takes what is queued now and stops at empty or closed, without waiting for more. A local
    // slot is used, so the loop's event_item_ is not touched.
    while (take_event(*capture_, event) == Took::item) {
      auto step = handle_capture_block(std::move(*event));
      event.reset();
      co_await std::move(step);
    }
    capture_.reset();
  }
  if (reference_) {
    std::optional<audio::CaptureEvent> event;
    while (take_event(*reference_, event) == Took::item) {
      handle_reference_event(*event);
      event.reset();
    }
    reference_.reset();
  }
  co_await on_capture_stopped();
}

// Closes the pending sessions but leaves the current one open, to go on with the next capture.
// Calling it after the queues are already gone does no harm, as the resets then find nothing.
asio::awaitable<void> ChannelSupervisor::on_capture_stopped() {
  capture_.reset();
  reference_.reset();
  reference_tracker_.reset();
  while (!pending_.empty()) {
    // The sink leaves pending_ before the wait, so it is finished once and the next session
    // becomes the front.
    SttSink sink = std::move(pending_.front().sink);
    pending_.pop_front();
    auto step = finish_stt_sink(std::move(sink), asr::SttControl::Stop);
    co_await std::move(step);
  }
  // Held frames must reach their session here, because the echo reset at the end discards whatever
  // the canceller still has.
  if (current_) co_await flush_echo_for_sink(*current_);
  // Otherwise a session opened later would be told that a stopped capture is open.
  last_notice_.reset();
  voice_tracker_.reset();
  clear_capture_issue_status(*status_, channel_);
  if (channel_ == Speaker::Them) set_source_gone(*status_, false);
  if (echo_) echo_->reset();
}

// ---- capture events ----

asio::awaitable<void> ChannelSupervisor::handle_capture_block(audio::CaptureEvent event) {
  if (auto* chunk = std::get_if<audio::AudioChunk>(&event)) {
    auto step = handle_audio(std::move(*chunk));
    co_await std::move(step);
    co_return;
  }
  auto step = handle_notice(notice_of(std::move(event)));
  co_await std::move(step);
}

asio::awaitable<void> ChannelSupervisor::handle_audio(audio::AudioChunk chunk) {
  const asr::Instant captured = chunk.captured_at;
  // The echo reference lies where the output plays the audio, when the device tells.
  if (channel_ == Speaker::Them && !reference_) {
    audio::push_render_audio(*history_, chunk.samples, audio::echo_reference_at(chunk));
  }

  // The capture queue is in capture order, so a pending session has all its audio once a chunk
  // from after its switch-off arrives.
  while (!pending_.empty() && pending_.front().until <= captured) {
    SttSink sink = std::move(pending_.front().sink);
    pending_.pop_front();
    auto step = finish_stt_sink(std::move(sink), asr::SttControl::Stop);
    co_await std::move(step);
  }

  // A session owns the times from its start up to, but not including, its switch-off. For a
  // pending session from 5 s to 10 s, a chunk from 4 s is dropped and one from 7 s goes to it; one
  // from 10 s finishes it and goes to the current session if that started by then. While a session
  // is pending the current one is not considered, since the chunk is older than the switch-off.
  SttSink* target = nullptr;
  if (!pending_.empty()) {
    if (pending_.front().sink.start <= captured) target = &pending_.front().sink;
  } else if (current_ && current_->start <= captured) {
    target = &*current_;
  }
  if (!target) co_return;  // captured while the channel was off

  if (channel_ == Speaker::Them && voices_) voices_->push_chunk(chunk.captured_at, chunk.samples);
  if (echo_) {
    // One chunk in may give none or several out. Frames held from earlier chunks belong to the
    // same target, because finishing a session flushes them before the next one receives audio.
    for (auto& out : echo_->route(std::move(chunk))) forward_audio(std::move(out), *target);
  } else {
    forward_audio(std::move(chunk), *target);
  }
}

asio::awaitable<void> ChannelSupervisor::handle_notice(CaptureNotice notice) {
  // Kept even when no session is open, so that open_stt_session can pass it on later.
  last_notice_ = notice;
  record_capture_metrics(voice_tracker_, *metrics_, channel_, CaptureStream::voice, notice, clock_.now());
  set_capture_issue_status(*status_, channel_, notice);
  const auto* opened = std::get_if<audio::CaptureOpened>(&notice);
  if (channel_ == Speaker::Them) {
    set_source_gone(*status_,
                    !opened && std::get<audio::CaptureIssue>(notice).kind == audio::CaptureIssueKind::AppNotRunning);
  }
  if (echo_ && opened) {
    // With no session to receive it, the flushed audio is dropped; the call is still needed to set
    // the mode.
    auto flushed = echo_->on_opened(*opened);
    if (SttSink* to = echo_sink()) {
      for (auto& chunk : flushed) forward_audio(std::move(chunk), *to);
    }
  }
  // Notices go to the newest session, flushed audio to the oldest: the notice describes the device
  // from now on, while held frames were captured for the session at the front.
  SttSink* to = current_ ? &*current_ : !pending_.empty() ? &pending_.back().sink : nullptr;
  if (!to) co_return;
  auto step = forward_notice(event_of(notice), *to);
  co_await std::move(step);
}

SttSink* ChannelSupervisor::echo_sink() {
  if (!pending_.empty()) return &pending_.front().sink;
  return current_ ? &*current_ : nullptr;
}

bool ChannelSupervisor::echo_waits_for_render() const {
  // Without a session nobody could take the released frames, so system audio then need not wake
  // the loop.
  return echo_ && echo_->holds_frames() && (!pending_.empty() || current_.has_value());
}

void ChannelSupervisor::release_echo_frames() {
  SttSink* to = echo_sink();
  if (!to) return;
  for (auto& chunk : echo_->release_covered()) forward_audio(std::move(chunk), *to);
}

void ChannelSupervisor::handle_reference_event(const audio::CaptureEvent& event) {
  if (const auto* chunk = std::get_if<audio::AudioChunk>(&event)) {
    // Reference audio feeds the echo history and goes to no session, whether the channel is on or
    // off.
    audio::push_render_audio(*history_, chunk->samples, audio::echo_reference_at(*chunk));
    return;
  }
  const CaptureNotice notice = std::holds_alternative<audio::CaptureIssue>(event)
                                   ? CaptureNotice(std::get<audio::CaptureIssue>(event))
                                   : CaptureNotice(std::get<audio::CaptureOpened>(event));
  record_capture_metrics(reference_tracker_, *metrics_, channel_, CaptureStream::reference, notice, clock_.now());
  set_reference_issue_status(*status_, channel_, notice);
}

void ChannelSupervisor::on_reference_lost() {
  // The voice capture carries on. With reference_ empty, handle_audio falls back to pushing the
  // system channel's own chunks into the history.
  reference_.reset();
  reference_tracker_.reset();
  set_reference_lost_status(*status_, channel_);
}

// ---- the sessions' input ----

void ChannelSupervisor::forward_audio(audio::AudioChunk chunk, SttSink& sink) {
  chunk.dropped_before = saturating_add(chunk.dropped_before, sink.drops);
  sink.drops = 0;
  // Read before the chunk is moved away, as a refused chunk's count is still needed afterwards.
  // With 2 drops on the chunk and 1 on the sink it carries 3; if the queue refuses it, the sink
  // holds 4 for the next chunk to announce.
  const std::uint32_t carried = chunk.dropped_before;
  if (sink.input.try_send(std::move(chunk)) == runtime::PushResult::Dropped) sink.drops = saturating_add(carried, 1);
}

asio::awaitable<void> ChannelSupervisor::forward_notice(audio::CaptureEvent event, SttSink& sink) {
  // The capture queue tells no one when room appears, so a full queue is looked at every 10 ms.
  const asr::Instant deadline = clock_.now() + kNoticeSendLimit;
  // The supervisor handles no other event during this wait, hence the time limit. Once it passes,
  // the notice is given up without an error; a session whose input has closed ends the wait at
  // once.
  for (;;) {
    if (sink.input.is_closed()) co_return;
    if (sink.input.has_room()) {
      (void)sink.input.try_send(std::move(event));
      co_return;
    }
    const asr::Instant now = clock_.now();
    if (now >= deadline) co_return;
    // The last sleep is cut to the deadline: with a 10 ms poll and 4 ms left, it sleeps 4 ms.
    const auto slept = co_await clock_.sleep_until(std::min(now + kNoticeSendPoll, deadline));
    if (!slept) runtime::throw_cancelled();
  }
}

asio::awaitable<void> ChannelSupervisor::flush_echo_for_sink(SttSink& sink) {
  if (!echo_) co_return;
  // The system audio usually trails the microphone a little; a short wait lets the last frames
  // meet their reference. A reference more than 1 s behind is not waited for.
  const asr::Instant deadline = clock_.now() + kEchoFlushLimit;
  // Ends when no frame is worth waiting for or at the limit, whichever is first. The drain below
  // then sends what remains, with or without its reference.
  while (echo_->waits_for_reference() && clock_.now() < deadline) {
    const auto slept = co_await clock_.sleep_for(kEchoFlushStep);
    if (!slept) runtime::throw_cancelled();
  }
  for (auto& chunk : echo_->drain()) forward_audio(std::move(chunk), sink);
}

// The order matters: held frames need the input still usable, so the flush comes first, and the
// stop value follows the release so that the last audio is already queued when the session sees
// it.
asio::awaitable<void> ChannelSupervisor::finish_stt_sink(SttSink sink, asr::SttControl value) {
  co_await flush_echo_for_sink(sink);
  sink.input.release();
  sink.stop->set(value);
  sink.stop.reset();
}

asio::awaitable<bool> ChannelSupervisor::finish_due_pending() {
  // This path closes a session when no later chunk arrives to do it, as with a silent or stalled
  // capture. The check is repeated here so that a call made too early changes nothing and returns
  // false.
  if (pending_.empty() || clock_.now() < pending_.front().deadline) co_return false;
  SttSink sink = std::move(pending_.front().sink);
  pending_.pop_front();
  auto step = finish_stt_sink(std::move(sink), asr::SttControl::Stop);
  co_await std::move(step);
  co_return true;
}

// ---- the end ----

asio::awaitable<void> ChannelSupervisor::finish(bool fast) {
  if (capture_) {
    std::optional<audio::CaptureEvent> event;
    // Chunks already captured still reach their sessions, on a fast end too; fast changes the stop
    // value the sessions get, not what is sent to them.
    while (take_event(*capture_, event) == Took::item) {
      auto step = handle_capture_block(std::move(*event));
      event.reset();
      co_await std::move(step);
    }
    capture_.reset();
  }
  // The reference queue is not drained: its audio would only feed a history nobody reads any more.
  reference_.reset();

  const asr::SttControl value = fast ? asr::SttControl::QuickStop : asr::SttControl::Stop;
  // Oldest first, as the echo canceller's held frames go to the first session finished; taking the
  // current one earlier would give it another session's audio.
  while (!pending_.empty()) {
    SttSink sink = std::move(pending_.front().sink);
    pending_.pop_front();
    auto step = finish_stt_sink(std::move(sink), value);
    co_await std::move(step);
  }
  if (current_) {
    SttSink sink = std::move(*current_);
    current_.reset();
    auto step = finish_stt_sink(std::move(sink), value);
    co_await std::move(step);
  }
  if (latest_.task()) {
    // Joining the newest task is enough, since it waited for its predecessor, which had waited for
    // its own.
    const runtime::TaskHandle task = *latest_.task();
    (void)co_await task.join();
    latest_.release();
  }
  // Comes after the flushes, so the frames they processed are in the final count.
  if (echo_) echo_->report_remaining();
}

asio::awaitable<void> supervise_channel(SupervisorInputs inputs) {
  // The supervisor lives in this coroutine's frame, so its queues, sinks and task guard last for
  // the whole run and are destroyed with it, also when an exception such as a cancellation ends
  // the run.
  ChannelSupervisor supervisor(std::move(inputs));
  co_await supervisor.run();
}

}  // namespace olvarn::listening
