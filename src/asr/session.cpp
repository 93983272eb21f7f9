/*
 * Carries one channel's audio to a speech-to-text provider and keeps that going across rotations,
 * lost connections and capture problems. run() is the single loop that owns the state:
 * connect_step() yields a connection, stream() uses it until it ends, and the result decides
 * between another round and the end. Child tasks for reading, connecting and token prefetch put
 * their results into an inbox or a slot in Shared and poke its signal; the loop picks them up
 * there. Control, input, that signal and the alarm ring one bell, so each wait loop tests its
 * conditions again after waking. The factory at the end binds settings and shared counters, and
 * builds a session from them per channel.
 */
#include "asr/session.hpp"

#include "asr/session_impl.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace olvarn::asr {

namespace detail {

namespace {

using nlohmann::ordered_json;

// An absent value becomes JSON null, so the key stays in the record and readers can tell "not
// measured" from zero.
ordered_json optional_number(std::optional<std::uint64_t> value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// stream() calls this once control has left Run, so Run has no mode of its own and shares the
// QuickStop result. The return after the switch also covers a value outside the listed ones.
FlushMode flush_mode_for(SttControl control) {
  switch (control) {
    case SttControl::Stop:
      return FlushMode::Stop;
    case SttControl::Idle:
      return FlushMode::Idle;
    case SttControl::QuickStop:
    case SttControl::Run:
      break;
  }
  return FlushMode::QuickStop;
}

// Reads the connection until it ends, handing every message to the session.
asio::awaitable<void> read_connection(websocket::Receiver receiver, std::shared_ptr<Inbox> inbox,
                                      std::shared_ptr<Shared> shared) {
  for (;;) {
    auto got = co_await receiver.receive();
    // This has to be read before got is moved into the inbox. The failed read or the close frame
    // is queued like any other item, so the session learns of the end in order, after the messages
    // that came before it.
    const bool last = !got || got->kind == websocket::MessageKind::Close;
    inbox->items.push_back(std::move(got));
    // The poke follows the push, so a session woken by it finds the item already there.
    shared->signal.poke();
    if (last) co_return;
  }
}

// Child task behind both the ordinary connect and the pre-opened socket. Each kind has its own
// slot in Shared, so neither can overwrite the other's result. The arguments are taken by value
// and live in the coroutine frame, except the clock, which must outlive the task. Success and
// failure are both stored, and connect_step() or stream() collects them.
asio::awaitable<void> run_connect(std::shared_ptr<Shared> shared, bool for_preconnect, Speaker channel,
                                  TokenPurpose purpose, std::optional<HeldToken> held,
                                  std::shared_ptr<SttTokenSource> tokens, SttSessionConfig config,
                                  runtime::Clock& clock, websocket::OpenOptions options) {
  auto connect = connect_stt(channel, purpose, std::move(held), std::move(tokens), std::move(config), clock,
                             std::move(options));
  auto result = co_await std::move(connect);
  if (for_preconnect) {
    if (result) result->preopened = true;
    shared->preconnect_result = std::move(result);
  } else {
    shared->connect_result = std::move(result);
  }
  shared->signal.poke();
}

// Stores a token or an error alike, because handle_prefetch_result() needs either one to clear
// prefetch_running_. Without a stored result no later prefetch could start.
asio::awaitable<void> run_prefetch(std::shared_ptr<Shared> shared, Speaker channel,
                                   std::shared_ptr<SttTokenSource> tokens, runtime::Clock::duration limit,
                                   runtime::Clock& clock) {
  auto fetch = prefetch_rotation_token(channel, std::move(tokens), limit, clock);
  auto result = co_await std::move(fetch);
  shared->prefetch_result = std::move(result);
  shared->signal.poke();
}


}  // namespace

std::string_view flush_mode_word(FlushMode mode) {
  switch (mode) {
    case FlushMode::Stop:
      return "stop";
    case FlushMode::QuickStop:
      return "quick_stop";
    case FlushMode::Rotate:
      return "rotate";
    case FlushMode::Idle:
      return "idle";
  }
  return "stop";
}

// parts.clock must be set, as it is dereferenced here. The alarm is built with the bell and the
// other three sources are attached to it below; a source left unattached could change while
// wait_any() sleeps, and would go unnoticed until something else rang.
SttSession::SttSession(Parts parts, SttSessionInputs inputs, asio::any_io_executor executor)
    : parts_(std::move(parts)),
      clock_(*parts_.clock),
      control_(inputs.control),
      input_(std::move(inputs.input)),
      status_(std::move(inputs.status)),
      shared_(std::make_shared<Shared>()),
      alarm_(clock_, executor, bell_),
      children_(std::move(executor)) {
  control_.ring_on_change(bell_);
  input_.ring_on_change(bell_);
  shared_->signal.reader().ring_on_change(bell_);
}

// ---- small helpers ----

SttControl SttSession::control_value() const {
  // A closed control counts as QuickStop, so the loops end without staying to send leftover audio.
  if (control_.is_closed()) return SttControl::QuickStop;
  return control_.get();
}

// Tells whether a Stop still has audio worth sending; under any other control value the answer is
// false. Unread input counts whatever it holds, while a buffered remainder shorter than
// kFrameSamples does not keep the session going by itself.
bool SttSession::audio_waiting() {
  if (control_value() != SttControl::Stop) return false;
  return input_.size() > 0 || buffer_.buffered_samples() >= kFrameSamples ||
         buffer_.resend_frames() > 0;
}

void SttSession::record(std::string_view event, ordered_json fields) {
  parts_.metrics->record_metric(event, std::move(fields));
}

// Handles at most one capture event and returns true if it did, so callers go round their loop and
// look at control and deadlines between events. An empty queue and a closed one both give false,
// but a closed one is remembered and not popped again.
bool SttSession::take_input() {
  if (!input_open_) return false;
  auto got = input_.try_pop();
  if (got) {
    push_capture_event(std::move(*got));
    return true;
  }
  if (std::holds_alternative<runtime::Closed>(got.error())) input_open_ = false;
  return false;
}

void SttSession::push_capture_event(audio::CaptureEvent event) {
  const Speaker channel = parts_.channel;
  if (auto* chunk = std::get_if<audio::AudioChunk>(&event)) {
    // Drops are counted before the samples are looked at, so a chunk that carries no samples still
    // reports the packets lost ahead of it. Such a chunk also refreshes last_audio_.
    if (chunk->dropped_before != 0) {
      const std::uint64_t total = parts_.metrics->add_capture_drops(channel, chunk->dropped_before);
      record("audio.capture_drops", ordered_json{{"channel", word()}, {"packets", chunk->dropped_before}, {"total", total}});
    }
    if (!chunk->samples.empty()) buffer_.push_samples(chunk->samples, chunk->captured_at);
    last_audio_ = now();
  } else if (auto* issue = std::get_if<audio::CaptureIssue>(&event)) {
    // The first report of an issue sets the time and repeats leave it alone, so the capture limit
    // runs from the start of the trouble. An audio chunk does not clear it here; the remaining
    // kind of event below does.
    if (!issue_since_) issue_since_ = now();
    status_.set_capture_issue(*issue);
  } else {
    issue_since_.reset();
    last_audio_ = now();
    status_.set_capture_issue(std::nullopt);
  }
}

// Sleeps until the bell rings, and does not say which source rang. Callers must therefore test all
// their conditions again. Without a deadline no alarm is set, and just the other sources can end
// the wait.
asio::awaitable<void> SttSession::wait_any(std::optional<Instant> deadline) {
  // A deadline left from an earlier wait may still ring: that costs one more look, no more.
  if (deadline) alarm_.set(*deadline);
  auto waiting = bell_.wait();
  (void)co_await std::move(waiting);
}

// Parks the session after a fatal failure or a refused time limit. It goes on taking input, so
// capture events still reach the buffer and the status while nothing is connected. If control has
// already left Run it returns at once.
asio::awaitable<SttControl> SttSession::wait_control_change() {
  for (;;) {
    const SttControl value = control_value();
    if (value != SttControl::Run) co_return value;
    if (take_input()) continue;
    co_await wait_any(std::nullopt);
  }
}

// ---- the task ----

asio::awaitable<void> SttSession::run() {
  // Silence is measured from here until the first capture event arrives, so a fresh session does
  // not look as if it had been silent for long.
  last_audio_ = now();
  for (;;) {
    // The control value.
    const SttControl control = control_value();
    // A Stop does not end the loop while audio waits: the session may still open a connection just
    // to send it. Any value other than Run and Stop ends it at once.
    if (control == SttControl::Stop) {
      if (!audio_waiting()) break;
    } else if (control != SttControl::Run) {
      break;
    }
    // Capture unavailable for a while: hold back connecting.
    if (issue_since_ && now() - *issue_since_ >= parts_.config.capture_unavailable_limit) {
      status_.set_channel_state(ChannelPhase::Waiting);
      const Next waited = co_await capture_wait();
      if (waited == Next::End) break;
      continue;
    }
    // Connect.
    status_.set_channel_state(attempts_ == 0 ? ChannelPhase::Connecting : ChannelPhase::Reconnecting);
    // Read before connect_step(), which sets next_ back to None. A socket that is still opening
    // counts too, but has no idle time yet, so spare_idle_ms stays empty for it.
    const bool preconnected = next_.state != NextSocket::State::None;
    std::optional<std::uint64_t> spare_idle_ms;
    if (next_.state == NextSocket::State::Open) spare_idle_ms = whole_ms(now() - next_.opened_at);
    auto connected = co_await connect_step();
    // There are two layers to tell apart: an empty optional means connecting was given up and the
    // session ends, while a filled one holds either a connection or a failure to handle.
    if (!connected) break;
    // A failed connect.
    if (!*connected) {
      const Next after_failure = co_await handle_connect_failure(std::move(connected->error()));
      if (after_failure == Next::End) break;
      continue;
    }
    // Stream until the connection ends.
    const bool was_preopened = preconnected && connected->value().preopened;
    const Next after_stream = co_await stream(std::move(connected->value()), was_preopened, spare_idle_ms);
    if (after_stream == Next::End) break;
  }
  // The end.
  co_await discard_next_connection();
  children_.cancel_all();
  status_.set_channel_state(ChannelPhase::Stopped);
}

// Waits out one slice of 250 ms and returns Continue, after which run() checks the capture limit
// again and comes back if the issue persists. Recovery returns earlier. A Stop ends the session
// from here even with audio waiting.
asio::awaitable<Next> SttSession::capture_wait() {
  const Instant until = now() + std::chrono::milliseconds(250);
  for (;;) {
    if (control_value() != SttControl::Run) co_return Next::End;
    if (take_input()) {
      if (!issue_since_) co_return Next::Continue;
      continue;
    }
    if (now() >= until) co_return Next::Continue;
    co_await wait_any(until);
  }
}

// Obtains a connection in one of three ways: the open spare, a spare still opening, or a newly
// spawned connect. It returns an empty optional when it gives up. Clearing the drain deadline
// first gives each attempt its own time limit.
asio::awaitable<std::optional<ConnectResult>> SttSession::connect_step() {
  drain_deadline_.reset();
  if (next_.state == NextSocket::State::Open) {
    // The switch: the pre-opened socket is taken as it is, without a token fetch or handshake.
    next_.state = NextSocket::State::None;
    auto connection = std::move(*next_.connection);
    next_.connection.reset();
    co_return ConnectResult(std::move(connection));
  }
  const bool waiting_for_preconnect = next_.state == NextSocket::State::Opening;
  if (!waiting_for_preconnect) {
    // A connect cancelled earlier may have left a result behind, and without this reset it would
    // be taken for the result of the new task.
    shared_->connect_result.reset();
    auto held = std::move(held_token_);
    // A moved-from optional still counts as filled, so without this reset the used token would be
    // seen as held and offered again.
    held_token_.reset();
    connect_task_ = children_.spawn(run_connect(shared_, false, parts_.channel, purpose_, std::move(held), parts_.tokens,
                                                parts_.config, clock_, parts_.websocket));
  }
  // Starts the five-second limit for sending the last audio after a Stop. It is set once per
  // attempt and later calls do not extend it: armed at second 2, it runs out at second 7 even if
  // more input comes at second 4. Under Run audio_waiting() is false, so no limit applies.
  const auto arm_drain = [this] {
    if (!audio_waiting()) return;
    drain_attempted_ = true;
    if (!drain_deadline_) drain_deadline_ = now() + std::chrono::seconds(5);
  };
  // Cancels whichever task this call was waiting for. For the spare the state must also go back to
  // None, or next_ would still claim that a socket is opening.
  const auto give_up = [this, waiting_for_preconnect] {
    if (waiting_for_preconnect) {
      children_.cancel(next_.task);
      next_.state = NextSocket::State::None;
    } else {
      children_.cancel(connect_task_);
    }
  };
  // Covers a Stop that was already in force when the attempt began; the loop covers one that comes
  // later.
  arm_drain();
  for (;;) {
    const SttControl control = control_value();
    if (control != SttControl::Run) {
      if (control != SttControl::Stop || !audio_waiting()) {
        give_up();
        co_return std::nullopt;
      }
      arm_drain();
    }
    // This check stands before the result slots, so a connection that arrives together with the
    // deadline is not used.
    if (drain_deadline_ && now() >= *drain_deadline_) {
      OLVARN_WARN(kLogTarget, "STT {}: gave up connecting to send the last audio", word());
      give_up();
      co_return std::nullopt;
    }
    if (waiting_for_preconnect && shared_->preconnect_result) {
      next_.state = NextSocket::State::None;
      auto result = std::move(*shared_->preconnect_result);
      shared_->preconnect_result.reset();
      co_return result;
    }
    if (!waiting_for_preconnect && shared_->connect_result) {
      auto result = std::move(*shared_->connect_result);
      shared_->connect_result.reset();
      co_return result;
    }
    if (take_input()) {
      arm_drain();
      continue;
    }
    co_await wait_any(drain_deadline_);
  }
}

// Turns a failure into an SttCloseInfo, records it, and then either parks the session or backs off
// for another try. A refused time limit leaves early: it is reported as a limit, not as a provider
// error, and is not retried. A Token failure must carry token_error, which is dereferenced without
// a check.
asio::awaitable<Next> SttSession::handle_connect_failure(ConnectFailure failure) {
  SttCloseInfo info;
  std::string text;
  // A token failure names no provider used below, so the one the reader was last set up for goes
  // into the record. The other two categories replace it.
  SttProvider provider = reader_provider(reader_);
  switch (failure.category) {
    case ConnectFailure::Category::Token: {
      const SttTokenError& error = *failure.token_error;
      if (error.limit) {
        report_limit(*error.limit, "connect");
        send_limit_notice();
        (void)co_await wait_control_change();
        co_return Next::End;
      }
      OLVARN_WARN(kLogTarget, "STT {}: token request failed ({})", word(), failure_class_word(error.failure_class));
      info.reason = "token";
      info.failure_class = error.failure_class;
      info.retry_after_secs = error.retry_after_secs;
      text = error.message;
      break;
    }
    case ConnectFailure::Category::InvalidRequest:
      reset_reader_state(reader_, failure.provider, failure.model);
      provider = failure.provider;
      info.reason = "invalid_request";
      info.failure_class = SttFailureClass::Fatal;
      text = failure.text;
      break;
    case ConnectFailure::Category::Connection:
      // The reader is switched to the target that failed before classify_refused_upgrade()
      // receives it; otherwise that call would see the state of the previous connection.
      reset_reader_state(reader_, failure.provider, failure.model);
      provider = failure.provider;
      // A status means the server answered the upgrade request and its answer decides the class.
      // Without one there was no answer to judge, and the failure counts as retryable.
      if (failure.http_status) {
        info = classify_refused_upgrade(failure.provider, *failure.http_status, reader_);
      } else {
        info.reason = "connect_failed";
        info.failure_class = SttFailureClass::Retryable;
      }
      OLVARN_WARN(kLogTarget, "STT {}: {} connect failed ({}, {})", word(), provider_word(failure.provider),
                  failure_class_word(info.failure_class), optional_code_text(info.code));
      text = provider_error_text(info.reason, info.code ? std::optional<std::int64_t>(*info.code) : std::nullopt);
      break;
  }
  record_provider_error(provider, info);
  if (info.failure_class == SttFailureClass::Fatal) {
    co_await fail_and_wait(text);
    co_return Next::End;
  }
  // The count goes up before the backoff, which uses attempts_ for the delay, the log and the
  // record.
  attempts_ = next_attempt(attempts_);
  purpose_ = TokenPurpose::Reconnect;
  const Next next = co_await reconnect_backoff(info, false);
  co_return next;
}

// Waits before the next connect while still taking input, so audio recorded meanwhile joins the
// backlog. The caller must have updated attempts_ already and must keep info alive across the
// wait, since it is held by reference. Without a random source the jitter is 0.
asio::awaitable<Next> SttSession::reconnect_backoff(const SttCloseInfo& info, bool immediate) {
  const std::uint8_t jitter = parts_.random_byte ? parts_.random_byte() : 0;
  const Backoff backoff =
      backoff_delay(info.failure_class, immediate, attempts_, parts_.config, jitter, info.retry_after_secs);
  const std::uint64_t delay_ms = whole_ms(backoff.delay);
  OLVARN_WARN(kLogTarget, "STT {}: reconnect {} in {} ms ({})", word(), attempts_, delay_ms,
              reconnect_kind_word(backoff.kind));
  parts_.metrics->add_reconnect(parts_.channel);
  const std::uint64_t resend = buffer_.resend_frames();
  record("stt.reconnect", ordered_json{{"channel", word()},
                                       {"attempt", attempts_},
                                       {"delay_ms", delay_ms},
                                       {"kind", reconnect_kind_word(backoff.kind)},
                                       {"resend_ms", resend * kFrameMs},
                                       {"backlog_ms", buffer_.whole_frames() * kFrameMs}});
  status_.set_channel_state(ChannelPhase::Reconnecting);
  const Instant until = now() + backoff.delay;
  for (;;) {
    if (control_value() != SttControl::Run) {
      // A Stop during the delay skips the rest of it if audio waits and no attempt to send the
      // last audio has been made. Once drain_attempted_ is set the session ends instead, so a
      // provider that keeps failing cannot hold up the stop.
      if (audio_waiting() && !drain_attempted_) co_return Next::Continue;
      co_return Next::End;
    }
    if (now() >= until) co_return Next::Continue;
    if (take_input()) continue;
    co_await wait_any(until);
  }
}

// Returns when control leaves Run, and its callers then end the session. There is no retry from
// this state.
asio::awaitable<void> SttSession::fail_and_wait(const std::string& message) {
  OLVARN_ERROR(kLogTarget, "STT {}: stopped until the channel is switched on again", word());
  parts_.metrics->stop_connected_clock(parts_.channel, now());
  record("stt.error", ordered_json{{"channel", word()}, {"message", message}});
  status_.set_channel_state(ChannelPhase::Failed, message);
  (void)co_await wait_control_change();
}

void SttSession::report_limit(TranscriptionLimit limit, std::string_view phase) {
  OLVARN_INFO(kLogTarget, "STT {}: the server refused more transcription time ({}, {})", word(), limit_word(limit),
              phase);
  record("stt.limit", ordered_json{{"channel", word()}, {"limit", limit_word(limit)}, {"phase", phase}});
  // Storing the limit has an effect beyond the record: rotation_checks() then starts no prefetch
  // and does not rotate at the hard deadline, so the current connection is used for as long as it
  // lasts.
  limit_ = limit;
}

// Kept apart from report_limit() because a limit found while preparing a rotation is announced no
// earlier than the hard deadline, while one found on connecting is announced at once. The flag is
// set whatever the push returns, so rotation_checks() does not repeat it.
void SttSession::send_limit_notice() {
  if (!limit_) return;
  limit_notice_sent_ = true;
  (void)parts_.stream_state.push(StreamStateUpdate{parts_.channel, *limit_});
}

// ---- streaming ----

void SttSession::start_reader(LiveConnection& c, websocket::Receiver receiver) {
  // Each connection gets a new inbox, so a late message from the previous reader lands in the old
  // one and cannot be taken for a message of this connection.
  c.inbox = std::make_shared<Inbox>();
  c.reader_task = children_.spawn(read_connection(std::move(receiver), c.inbox, shared_));
}

asio::awaitable<Next> SttSession::stream(OpenedConnection opened, bool preconnected,
                                         std::optional<std::uint64_t> spare_idle_ms) {
  // A new connection starts with a fresh reader, an empty recent buffer and no pending retries.
  reset_reader_state(reader_, opened.provider, opened.model);
  // fetch_add returns the value before the addition, so a counter at 0 gives the first connection
  // number 1.
  const std::uint32_t number = parts_.connections->fetch_add(1) + 1;
  buffer_.clear_recent();
  next_token_retry_.reset();
  next_token_refused_ = false;
  preopen_failed_ = false;
  std::optional<std::uint64_t> switch_ms;
  // The start was noted before the old connection was flushed, so the switch time includes that
  // flush. If a connect failed in between, the time runs on until this successful one.
  if (rotation_start_) {
    switch_ms = whole_ms(now() - *rotation_start_);
    rotation_start_.reset();
  }
  // The connection is logged and recorded with what it took to open.
  OLVARN_INFO(kLogTarget, "STT {}: connected to {} ({}, token {} ms, handshake {} ms{})", word(),
              provider_word(opened.provider), token_purpose_name(opened.purpose), opened.token_fetch_ms,
              opened.connect_ms, switch_ms ? fmt::format(", switched in {} ms", *switch_ms) : std::string());
  const std::uint64_t resend = buffer_.resend_frames();
  record("stt.connect", ordered_json{{"channel", word()},
                                     {"provider", provider_word(opened.provider)},
                                     {"attempt", attempts_},
                                     {"purpose", token_purpose_name(opened.purpose)},
                                     {"prefetched", opened.token_reused},
                                     {"preconnected", preconnected},
                                     {"spare_idle_ms", optional_number(preconnected ? spare_idle_ms : std::nullopt)},
                                     {"switch_ms", optional_number(switch_ms)},
                                     {"grant_s", optional_number(opened.lease_seconds)},
                                     {"token_ms", opened.token_fetch_ms},
                                     {"handshake_ms", opened.connect_ms},
                                     {"resend_ms", resend * kFrameMs},
                                     {"backlog_ms", buffer_.whole_frames() * kFrameMs}});
  LiveConnection c;
  c.provider = opened.provider;
  c.model = opened.model;
  c.number = number;
  // A Soniox connection streams from the moment it opens.
  if (c.is_soniox()) {
    record_stt_begin(c.model);
    status_.set_channel_state(ChannelPhase::Streaming);
  }
  // Its deadlines and clocks start now; then its sender and reader.
  const Instant connected = now();
  c.deadlines = rotation_deadlines(connected, opened.lease_ends_at, parts_.config);
  c.connected_at = connected;
  c.last_send_at = connected;
  c.last_proc_lag = connected;
  // A tick due at once makes the first pass of the loop add credit, so audio already waiting does
  // not sit through a whole period.
  c.next_tick = connected;
  c.sender.emplace(std::move(opened.sender));
  start_reader(c, std::move(opened.receiver));

  // The streaming wait, sources in a fixed order.
  ConnectionEnd end = ConnectionEnd::Stop;
  std::optional<SttCloseInfo> close;
  // Each branch does one piece of work and goes back to the top, so a change of control is noticed
  // before the next piece. The order is a priority: capture input comes before the tick, sending
  // before provider messages, and the results of background tasks last.
  for (;;) {
    const SttControl control = control_value();
    if (control != SttControl::Run) {
      co_await flush_connection(c, flush_mode_for(control));
      end = ConnectionEnd::Stop;
      break;
    }
    if (take_input()) continue;
    if (now() >= c.next_tick) {
      // A late tick moves the following ones instead of firing the missed ones in a burst.
      const Instant due = c.next_tick;
      const auto period = std::chrono::milliseconds(50);
      // With a tick due at 100 ms and handled at 120 ms, the next is due at 150 ms and the rhythm
      // holds. Handled at 170 ms, the next is due at 220 ms and the one at 150 ms is skipped.
      c.next_tick = now() - due < period ? due + period : now() + period;
      const std::optional<ConnectionEnd> ended = co_await tick_work(c, close);
      if (ended) {
        end = *ended;
        break;
      }
      continue;
    }
    // A whole frame goes out when the capture completes it, as far as the credit of the ticks so
    // far allows; the tick only adds credit and does its other work.
    if (c.credit >= 1.0 && buffer_.whole_frames() > 0) {
      const bool sent = co_await send_on_credit(c);
      if (!sent) {
        end = co_await send_failed(c, close);
        break;
      }
      continue;
    }
    if (!c.inbox->items.empty()) {
      auto item = std::move(c.inbox->items.front());
      c.inbox->items.pop_front();
      if (auto ended = handle_message(c, std::move(item), close)) {
        end = *ended;
        break;
      }
      continue;
    }
    if (shared_->prefetch_result) {
      auto result = std::move(*shared_->prefetch_result);
      shared_->prefetch_result.reset();
      handle_prefetch_result(std::move(result));
      continue;
    }
    // This slot is read here while the old connection still streams. If the hard deadline rotates
    // while the spare is still opening, connect_step() waits for the same slot instead.
    if (shared_->preconnect_result) {
      auto result = std::move(*shared_->preconnect_result);
      shared_->preconnect_result.reset();
      handle_preconnect_result(std::move(result));
      continue;
    }
    co_await wait_any(c.next_tick);
  }

  // After the connection ended.
  if (end != ConnectionEnd::Rotate) {
    co_await discard_next_connection();
  }
  // Both values are taken before end_connection(), whose waiting would otherwise add to the
  // measured lifetime and could make a short session look stable.
  const auto lasted = now() - c.connected_at;
  const bool began = c.began_at.has_value();
  co_await end_connection(c, end, end == ConnectionEnd::Disconnect || end == ConnectionEnd::Failed);
  const Speaker channel = parts_.channel;
  switch (end) {
    case ConnectionEnd::Stop:
      parts_.metrics->stop_connected_clock(channel, now());
      record("stt.disconnect", ordered_json{{"channel", word()}});
      co_return Next::End;
    case ConnectionEnd::Rotate:
      OLVARN_INFO(kLogTarget, "STT {}: rotated the session", word());
      parts_.metrics->stop_connected_clock(channel, now());
      record("stt.rotate", ordered_json{{"channel", word()}});
      purpose_ = TokenPurpose::Rotate;
      co_return Next::Continue;
    // The issue is still set when run() comes round again, so it goes into capture_wait() rather
    // than connecting at once.
    case ConnectionEnd::Idle:
      OLVARN_INFO(kLogTarget, "STT {}: capture unavailable, closed the session until it returns", word());
      parts_.metrics->stop_connected_clock(channel, now());
      record("stt.disconnect", ordered_json{{"channel", word()}});
      purpose_ = TokenPurpose::Reconnect;
      co_return Next::Continue;
    case ConnectionEnd::Disconnect: {
      parts_.metrics->stop_connected_clock(channel, now());
      record("stt.disconnect", ordered_json{{"channel", word()}});
      // Audio after the last final result goes back to be sent again. This must happen while the
      // reader still holds this connection's results, since the next connect failure or stream()
      // resets it.
      buffer_.requeue_unprocessed_frames(final_end_ms(reader_));
      const SttCloseInfo info = close.value_or(SttCloseInfo{std::nullopt, "connection_lost", false,
                                                            SttFailureClass::Retryable});
      // A provider may end every session as expired right after it opens: reconnect at once only
      // once in a row, unless the connection that ended began and lasted.
      if (began && lasted >= parts_.config.stable_connection) immediate_spent_ = false;
      // Say two sessions in a row end with immediate set, soon after opening. The first finds
      // immediate_spent_ false, reconnects at once and sets it; the second finds it set and backs
      // off. A session that began and lasted stable_connection clears it again.
      const bool immediate = info.immediate && !immediate_spent_;
      if (info.immediate && !immediate) {
        OLVARN_WARN(kLogTarget, "STT {}: the provider ended a short session again, backing off", word());
      }
      if (immediate) immediate_spent_ = true;
      attempts_ = attempts_after_disconnect(attempts_, immediate, began, lasted, parts_.config.stable_connection);
      purpose_ = TokenPurpose::Reconnect;
      const Next next = co_await reconnect_backoff(info, immediate);
      co_return next;
    }
    case ConnectionEnd::Failed: {
      parts_.metrics->stop_connected_clock(channel, now());
      record("stt.disconnect", ordered_json{{"channel", word()}});
      buffer_.requeue_unprocessed_frames(final_end_ms(reader_));
      const SttCloseInfo info = close.value_or(SttCloseInfo{});
      const auto code = info.code ? std::optional<std::int64_t>(*info.code) : std::nullopt;
      co_await fail_and_wait(provider_error_text(info.reason, code));
      co_return Next::End;
    }
  }
  co_return Next::End;
}

// Does the periodic work and returns a value when the connection has to end. Sending comes first,
// so a dead connection is found before the rest runs. The capture check precedes rotation, so a
// connection without audio is closed and not replaced by another.
asio::awaitable<std::optional<ConnectionEnd>> SttSession::tick_work(LiveConnection& c,
                                                                    std::optional<SttCloseInfo>& close) {
  // Send.
  const bool sent = co_await send_step(c);
  if (!sent) {
    const ConnectionEnd end = co_await send_failed(c, close);
    co_return end;
  }
  // Soniox sends no session-began message: it counts as begun a while after opening.
  if (c.is_soniox() && !c.began_at && now() - c.connected_at >= parts_.config.began_fallback) c.began_at = now();
  // Dropped audio.
  report_dropped_samples();
  // Capture unavailable for too long.
  if (issue_since_ && now() - *issue_since_ >= parts_.config.capture_unavailable_limit) {
    co_await flush_connection(c, FlushMode::Idle);
    co_return ConnectionEnd::Idle;
  }
  // Rotation.
  auto rotated = co_await rotation_checks(c);
  co_return rotated;
}

// Each frame costs 1.0 credit and a fraction is carried over: with credit 2.5 and five frames
// ready, two go out and 0.5 remains. False means a send failed, and that frame is not charged.
// Running out of credit or frames is a success.
asio::awaitable<bool> SttSession::send_on_credit(LiveConnection& c, int* sent) {
  while (c.credit >= 1.0) {
    auto frame = buffer_.next_frame();
    if (!frame) break;
    const bool ok = co_await send_audio_frame(c, std::move(*frame));
    if (!ok) co_return false;
    c.credit -= 1.0;
    if (sent != nullptr) ++*sent;
  }
  co_return true;
}

// Credit is added here, once per tick; the send in the streaming loop merely spends it. A tick
// that sends no audio frame then checks whether the connection needs silence or a keep-alive.
asio::awaitable<bool> SttSession::send_step(LiveConnection& c) {
  c.credit = tick_credit(c.credit, buffer_.whole_frames(), c.is_soniox());
  int sent = 0;
  const bool frames_sent = co_await send_on_credit(c, &sent);
  if (!frames_sent) co_return false;
  if (sent > 0) co_return true;
  // Credit must not pile up during a pause and then release a burst. Capped at 1.0, it still lets
  // the first new frame go out as soon as it is whole.
  c.credit = std::min(c.credit, 1.0);
  const Instant at = now();
  const IdleSend idle = idle_send(IdleTimes{at - last_audio_, at - c.last_send_at}, c.is_soniox(),
                                  reader_active(reader_), parts_.config.silence_after, parts_.config.keepalive_after);
  switch (idle) {
    case IdleSend::Silence: {
      auto send_silence = send_audio_frame(c, silence_frame());
      const bool silence_sent = co_await std::move(send_silence);
      co_return silence_sent;
    }
    case IdleSend::KeepAlive: {
      const bool ok = co_await send_message_within(*c.sender, control_message(c.provider, ControlKind::KeepAlive));
      // The time moves on a successful send alone; a failed one returns false and leads to the end
      // of the connection.
      if (ok) c.last_send_at = now();
      co_return ok;
    }
    case IdleSend::Nothing:
      break;
  }
  co_return true;
}

asio::awaitable<ConnectionEnd> SttSession::send_failed(LiveConnection& c, std::optional<SttCloseInfo>& close) {
  // Once the provider's close frame has been read, sends fail at once, often before the session
  // has taken that frame from the inbox. What the provider sent up to its close still counts: its
  // last finals decide which audio goes again, and its close code how to reconnect.
  const Instant deadline = now() + std::chrono::seconds(1);
  // The inbox is emptied before the deadline is tested, so messages that came with the last
  // wake-up still count. New capture input stays in its queue during this second and is taken
  // later.
  for (;;) {
    while (!c.inbox->items.empty()) {
      auto item = std::move(c.inbox->items.front());
      c.inbox->items.pop_front();
      if (auto ended = handle_message(c, std::move(item), close)) co_return *ended;
    }
    if (now() >= deadline) break;
    co_await wait_any(deadline);
  }
  co_return stream_lost(c, close);
}

// Describes an end without a usable close code. It replaces whatever close held and leaves the
// immediate flag false, so the reconnect goes through a backoff.
ConnectionEnd SttSession::stream_lost(LiveConnection& c, std::optional<SttCloseInfo>& close) {
  const char* reason = c.finished ? "ended" : "connection_lost";
  OLVARN_WARN(kLogTarget, "STT {}: connection lost ({})", word(), reason);
  close = SttCloseInfo{std::nullopt, reason, false, SttFailureClass::Retryable};
  return ConnectionEnd::Disconnect;
}

// An empty result means the connection goes on. Otherwise close has been filled with the reason
// and the returned value tells stream() whether to reconnect or to stop as failed.
std::optional<ConnectionEnd> SttSession::handle_message(LiveConnection& c, ReadResult item,
                                                        std::optional<SttCloseInfo>& close) {
  if (!item) {
    c.reader_done = true;
    return stream_lost(c, close);
  }
  websocket::Message& message = *item;
  if (message.kind == websocket::MessageKind::Close) {
    c.reader_done = true;
    SttCloseInfo info = classify_close_frame(c.provider, message.close_code, reader_);
    OLVARN_WARN(kLogTarget, "STT {}: provider closed the session ({}, {})", word(), optional_code_text(info.code),
                info.reason);
    record_provider_error(c.provider, info);
    // Computed before info is moved into close, as the return below still needs it.
    const bool fatal = info.failure_class == SttFailureClass::Fatal;
    close = std::move(info);
    return fatal ? ConnectionEnd::Failed : ConnectionEnd::Disconnect;
  }
  if (message.kind == websocket::MessageKind::Binary) return std::nullopt;

  // One arrival time is taken for the whole message, so events that came together are not spread
  // out by the time spent handling them.
  const Instant received_at = now();
  auto events = read_provider_message(reader_, message.payload);
  for (RecognitionEvent& event : events) {
    if (auto* began = std::get_if<Began>(&event)) {
      // A second begin is ignored. The same holds when tick_work() has already counted a Soniox
      // connection as begun, so the clock and status are not started twice.
      if (c.began_at) continue;
      c.began_at = now();
      if (!c.is_soniox()) {
        record_stt_begin(began->model);
        status_.set_channel_state(ChannelPhase::Streaming);
      }
      if (began->model != c.model) OLVARN_WARN(kLogTarget, "STT {}: the provider chose a different model", word());
    } else if (std::holds_alternative<SpeechStarted>(event) || std::holds_alternative<Interim>(event) ||
               std::holds_alternative<Final>(event)) {
      map_to_capture_time(parts_.engine, parts_.channel, c.number, c.sent, std::move(event), received_at);
    } else if (const auto* processed = std::get_if<Processed>(&event)) {
      if (now() - c.last_proc_lag >= parts_.config.proc_lag_interval) {
        c.last_proc_lag = now();
        const std::uint64_t sent_ms = c.sent.audio_sent_ms();
        // The values are unsigned, so the difference is held at zero. With 5000 ms sent and 4800
        // ms processed the lag is 200 ms; with 5020 ms processed it is 0 instead of a huge wrapped
        // number.
        const std::uint64_t lag_ms = sent_ms > processed->audio_ms ? sent_ms - processed->audio_ms : 0;
        parts_.metrics->add_lag(parts_.channel, lag_ms);
        record("stt.proc_lag", ordered_json{{"channel", word()}, {"lag_ms", lag_ms}});
      }
    } else if (const auto* finished = std::get_if<Finished>(&event)) {
      // The provider ended the session by itself, which is treated as a retryable disconnect.
      // Returning here leaves any later events of the same message unhandled.
      report_termination(*finished);
      c.finished = true;
      close = SttCloseInfo{std::nullopt, "ended", false, SttFailureClass::Retryable};
      return ConnectionEnd::Disconnect;
    } else if (const auto* error = std::get_if<ProviderError>(&event)) {
      SttCloseInfo info = close_info_of(*error);
      OLVARN_WARN(kLogTarget, "STT {}: provider error ({}, {})", word(), optional_code_text(error->code),
                  error->error_type);
      record_provider_error(c.provider, info);
      const bool fatal = info.failure_class == SttFailureClass::Fatal;
      close = std::move(info);
      return fatal ? ConnectionEnd::Failed : ConnectionEnd::Disconnect;
    }
    // FinalizeDone matters only to a flush.
  }
  return std::nullopt;
}

// The buffer gives a running total, so just the growth since the last report is passed on: a total
// of 4800 after 3200 reports 1600. The total must not fall, as the unsigned difference would wrap.
void SttSession::report_dropped_samples() {
  const std::uint64_t total = buffer_.dropped_samples();
  if (total == dropped_reported_) return;
  const std::uint64_t diff = total - dropped_reported_;
  dropped_reported_ = total;
  status_.add_drops(diff);
  const std::uint64_t recorded = parts_.metrics->add_dropped_samples(parts_.channel, diff);
  record("audio.drops", ordered_json{{"channel", word()}, {"dropped_samples", diff}, {"total", recorded}});
}

// Prepares a rotation over several ticks: past the target it prefetches a token, with the token in
// hand it opens a spare socket, and with the socket open it flushes and switches. Each step waits
// for a result that the streaming loop delivers between ticks. The hard deadline cuts this short,
// however far it has come.
asio::awaitable<std::optional<ConnectionEnd>> SttSession::rotation_checks(LiveConnection& c) {
  const SttSessionConfig& config = parts_.config;
  // Keep the pre-opened socket alive.
  if (next_.state == NextSocket::State::Open && now() - next_.last_keepalive >= config.keepalive_after) {
    const bool sent = co_await send_message_within(next_.connection->sender,
                                                   control_message(next_.connection->provider, ControlKind::KeepAlive));
    if (sent) {
      next_.last_keepalive = now();
    } else {
      OLVARN_WARN(kLogTarget, "STT {}: the next socket was lost before the switch, rotating the ordinary way", word());
      record("stt.preconnect_failed", ordered_json{{"channel", word()}, {"kind", "lost"}});
      next_.connection.reset();
      next_.state = NextSocket::State::None;
      // Stops further spares on this connection; stream() clears it for the next one. From here on
      // a held token is enough to rotate.
      preopen_failed_ = true;
    }
  }
  // At the rotation target: prepare, and switch in a pause of speech.
  if (now() >= c.deadlines.target) {
    const bool speaking = open_turn(reader_).has_value();
    // An open turn delays the switch so that speech is not cut, but no longer than the grace: with
    // a grace of 20 s, a turn still open 20 s after the target no longer holds it back.
    const bool proceed = !speaking || now() >= c.deadlines.target + config.rotation_speech_grace;
    if (proceed && !preopen_failed_ && next_.state == NextSocket::State::None && held_token_) {
      auto held = std::move(held_token_);
      held_token_.reset();
      shared_->preconnect_result.reset();
      next_.state = NextSocket::State::Opening;
      next_.task = children_.spawn(run_connect(shared_, true, parts_.channel, TokenPurpose::Rotate, std::move(held),
                                               parts_.tokens, parts_.config, clock_, parts_.websocket));
    }
    bool ready = next_.state == NextSocket::State::Open;
    // After a failed spare, a fresh token counts as ready. The switch then opens its socket in
    // connect_step(), which uses that token and needs no fetch.
    if (preopen_failed_) ready = ready || held_token_.has_value();
    if (proceed && ready) {
      rotation_start_ = now();
      co_await flush_connection(c, FlushMode::Rotate);
      co_return ConnectionEnd::Rotate;
    }
    // When the hard deadline has come too, this tick rotates the ordinary way and fetches its own
    // token: a prefetch now would only fetch a second one.
    const bool rotating_now = now() >= c.deadlines.hard;
    // These conditions keep a single token in play: none is fetched while one is on its way, held,
    // or already spent on a spare. A limit or a fatal refusal ends the attempts, and a passing
    // failure puts them off until next_token_retry_.
    if (!rotating_now && !prefetch_running_ && !held_token_ && next_.state == NextSocket::State::None && !limit_ &&
        !next_token_refused_ && (!next_token_retry_ || now() >= *next_token_retry_)) {
      start_prefetch();
    }
  }
  // At the hard deadline: rotate now, unless the server refused more time.
  if (now() >= c.deadlines.hard) {
    // Speech no longer delays the switch here. After a refused time limit a new connection could
    // not be had, so this one streams on and the notice goes out once.
    if (!limit_) {
      rotation_start_ = now();
      co_await flush_connection(c, FlushMode::Rotate);
      co_return ConnectionEnd::Rotate;
    }
    if (!limit_notice_sent_) send_limit_notice();
  }
  co_return std::nullopt;
}

// The running flag stays set until handle_prefetch_result() sees an outcome. The slot is emptied
// before the task starts, so that an older outcome is not mistaken for the new one.
void SttSession::start_prefetch() {
  next_token_retry_.reset();
  prefetch_started_ = now();
  prefetch_running_ = true;
  shared_->prefetch_result.reset();
  prefetch_task_ =
      children_.spawn(run_prefetch(shared_, parts_.channel, parts_.tokens, parts_.config.token_fetch_limit, clock_));
}

void SttSession::handle_prefetch_result(tl::expected<SttToken, SttTokenError> result) {
  prefetch_running_ = false;
  const Instant arrived = now();
  const std::uint64_t elapsed = whole_ms(arrived - prefetch_started_);
  if (result) {
    OLVARN_INFO(kLogTarget, "STT {}: the next token is ready ({} ms)", word(), elapsed);
    held_token_ = HeldToken{std::move(*result), arrived, elapsed};
    return;
  }
  const SttTokenError& error = result.error();
  if (error.limit) {
    report_limit(*error.limit, "rotate");
  } else if (error.failure_class == SttFailureClass::Fatal) {
    OLVARN_WARN(kLogTarget, "STT {}: the next token was refused (fatal)", word());
    // Ends prefetching for this connection, not the connection itself. It streams on until the
    // hard deadline, where connect_step() makes its own token request.
    next_token_refused_ = true;
  } else {
    OLVARN_WARN(kLogTarget, "STT {}: the next token failed ({}), trying again", word(),
                failure_class_word(error.failure_class));
    // The wait counts from the arrival of the failure, and takes in both the server's requested
    // delay and the configured cap.
    next_token_retry_ = arrived + std::chrono::duration_cast<runtime::Clock::duration>(runtime::wait_before_retry(
                                      parts_.config.next_token_retry, error.retry_after_secs,
                                      parts_.config.rate_limited_cap));
  }
}

void SttSession::handle_preconnect_result(ConnectResult result) {
  if (result) {
    OLVARN_INFO(kLogTarget, "STT {}: the next socket is open (handshake {} ms)", word(), result->connect_ms);
    next_.state = NextSocket::State::Open;
    next_.connection.emplace(std::move(*result));
    next_.opened_at = now();
    // Opening counts as a sign of life, so the first keep-alive is due one full interval from now.
    next_.last_keepalive = now();
    return;
  }
  next_.state = NextSocket::State::None;
  const ConnectFailure& failure = result.error();
  // The category is tested first because token_error is dereferenced for token failures alone. A
  // limit is not marked as a failed spare: limit_ already keeps new prefetches from starting.
  if (failure.category == ConnectFailure::Category::Token && failure.token_error->limit) {
    report_limit(*failure.token_error->limit, "rotate");
    return;
  }
  const char* kind = failure.category == ConnectFailure::Category::Token            ? "token"
                     : failure.category == ConnectFailure::Category::InvalidRequest ? "target"
                                                                                    : "handshake";
  OLVARN_WARN(kLogTarget, "STT {}: opening the next socket failed ({}), rotating the ordinary way", word(), kind);
  record("stt.preconnect_failed", ordered_json{{"channel", word()}, {"kind", kind}});
  preopen_failed_ = true;
}

// Soniox connections come here on opening, others on their first begin message, so connected time
// starts at different points. The provider is read from the reader, which stream() must have reset
// before.
void SttSession::record_stt_begin(std::string_view model) {
  const SttProvider provider = reader_provider(reader_);
  parts_.metrics->start_connected_clock(parts_.channel, now());
  parts_.metrics->set_provider(provider, std::string(model));
  record("stt.begin", ordered_json{{"channel", word()}, {"provider", provider_word(provider)}, {"model", model}});
}

void SttSession::record_provider_error(SttProvider provider, const SttCloseInfo& info) {
  record("stt.provider_error", ordered_json{{"channel", word()},
                                            {"provider", provider_word(provider)},
                                            {"code", info.code ? ordered_json(*info.code) : ordered_json(nullptr)},
                                            {"error_type", info.reason},
                                            {"kind", failure_class_word(info.failure_class)}});
}

void SttSession::report_termination(const Finished& finished) {
  OLVARN_INFO(kLogTarget, "STT {}: provider ended the session ({} s of audio)", word(),
              plain_decimal(finished.audio_seconds.value_or(0.0)));
  // JSON has no form for NaN or infinity, so these become null, as an absent number does. The log
  // line above prints 0 for an absent duration, so the record is the one that tells the two apart.
  const auto number = [](std::optional<double> v) {
    return v && std::isfinite(*v) ? ordered_json(*v) : ordered_json(nullptr);
  };
  record("stt.termination", ordered_json{{"channel", word()},
                                         {"audio_s", number(finished.audio_seconds)},
                                         {"session_s", number(finished.session_seconds)}});
}

}  // namespace detail

// ---- factory ----

namespace {

std::uint8_t system_random_byte() {
  unsigned char byte = 0;
  // RAND_bytes returns 1 on success. On failure the result is 0, the same jitter as without a
  // random source, so a reconnect goes ahead rather than failing over it.
  if (RAND_bytes(&byte, 1) != 1) return 0;
  return byte;
}

// The session lives in this coroutine's frame for as long as run() takes. Parts and inputs come by
// value because the builder that made them has returned by the time the task runs.
asio::awaitable<void> run_session(detail::SttSession::Parts parts, SttSessionInputs inputs) {
  const auto executor = co_await asio::this_coro::executor;
  detail::SttSession session(std::move(parts), std::move(inputs), executor);
  co_await session.run();
}

}  // namespace

SttSessionConfig make_session_config(Speaker channel, const std::vector<std::string>& key_terms,
                                     const SttSessionSettings& settings) {
  SttSessionConfig config;
  config.key_terms = key_terms;
  // Speaker separation is asked for on the Them channel and left off on the other.
  config.diarization = channel == Speaker::Them;
  config.assemblyai_url = settings.assemblyai_url;
  config.soniox_url = settings.soniox_url;
  return config;
}

// Works in three stages: this call fixes the shared services, the returned factory adds a channel
// and its outputs, and the builder it returns makes a task from the inputs. Defaults are filled in
// here, before the capture, so that sessions from one factory share the same connection numbers.
// settings.clock has no default and must be set.
SttSessionFactory make_stt_session(std::vector<std::string> key_terms, std::shared_ptr<SttMetrics> metrics,
                                   std::shared_ptr<SttTokenSource> token_source, SttSessionSettings settings) {
  if (!settings.random_byte) settings.random_byte = system_random_byte;
  if (!settings.connection_numbers) settings.connection_numbers = std::make_shared<ConnectionNumbers>();
  return [key_terms = std::move(key_terms), metrics = std::move(metrics), token_source = std::move(token_source),
          settings = std::move(settings)](Speaker channel, SttEventSender engine,
                                          StreamStateSender stream_state) -> SttSessionBuilder {
    const auto& numbers = settings.connection_numbers;
    // This pointer shares ownership of the whole ConnectionNumbers object but points at one
    // counter in it. The counter therefore stays valid while a session holds it, and sessions on
    // the same channel go on counting where the last one stopped.
    std::shared_ptr<std::atomic<std::uint32_t>> connections(
        numbers, channel == Speaker::Them ? &numbers->them : &numbers->you);
    // Everything is captured by copy, so the builder does not depend on the factory staying alive.
    // It fills a new Parts on each call and can be used for more than one session.
    return [=](SttSessionInputs inputs) -> SttSessionTask {
      detail::SttSession::Parts parts;
      parts.channel = channel;
      parts.config = make_session_config(channel, key_terms, settings);
      parts.engine = engine;
      parts.stream_state = stream_state;
      parts.metrics = metrics;
      parts.tokens = token_source;
      parts.connections = connections;
      parts.clock = settings.clock;
      parts.websocket = settings.websocket;
      parts.random_byte = settings.random_byte;
      return run_session(std::move(parts), std::move(inputs));
    };
  };
}

}  // namespace olvarn::asr
