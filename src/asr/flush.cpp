// Sending frames and messages, and ending a connection: flush, finalize and close.
#include "asr/session_impl.hpp"

#include <algorithm>

namespace olvarn::asr::detail {

namespace {

using nlohmann::ordered_json;

// An absent value is written as null, so the report has the same keys whichever steps of the flush
// were reached.
ordered_json optional_json(std::optional<std::uint64_t> v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
ordered_json optional_json(std::optional<bool> v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

std::string_view optional_word(std::optional<bool> v) {
  if (!v) return "none";
  return *v ? "true" : "false";
}

}  // namespace

// What a wait inside the flush is waiting for, and what it has seen.
struct SttSession::FlushWatch {
  // Pace has no condition of its own and simply runs until its deadline. The other goals can end
  // the wait early, and a failed connection ends it for every goal.
  enum class Goal : std::uint8_t { Pace, FinalizeDone, TurnFinal, Quiet, ProviderEnd } goal = Goal::Pace;
  std::optional<std::uint32_t> turn;  // TurnFinal: the turn open when finalize was asked
  // Still false after the wait if the deadline came first. flush_connection reports it as the
  // outcome of the finalize step.
  bool met = false;
  std::optional<Instant> tail_until;  // TurnFinal: after its first final, how long to wait for the formatted one
  bool formatted = false;
  Instant last_message;               // Quiet: restarts with every provider message
  bool connection_failed = false;     // the connection closed or broke during the wait
  bool provider_ended = false;        // its finished message, or the socket closing
};

// A timeout and a failed send both give false, and nothing is retried here.
asio::awaitable<bool> SttSession::send_message_within(websocket::Sender& sender, std::string message) {
  auto send = sender.send_text(std::move(message));
  auto sent = co_await within(clock_, parts_.config.send_limit, std::move(send));
  co_return sent && sent->has_value();
}

// The bytes are copied out before the wait, so the frame itself is still whole afterwards and can
// be moved into the buffer's memory of recent frames on either outcome.
asio::awaitable<bool> SttSession::send_audio_frame(LiveConnection& c, AudioFrame frame) {
  auto send = c.sender->send_binary(frame_bytes(frame));
  auto sent = co_await within(clock_, parts_.config.send_limit, std::move(send));
  if (!sent || !sent->has_value()) {
    // The frame may not have reached the provider, and the connection is lost: it goes again
    // after the reconnect, after every frame sent before it.
    buffer_.remember_sent(c.sent.frames_sent() * kFrameMs, std::move(frame));
    co_return false;
  }
  const Instant sent_at = now();
  // Silence frames are recorded too, so the offsets of later speech match the provider's own count
  // of audio. remember_sent then ignores them because they have no capture time.
  const std::uint64_t index = c.sent.record(frame.captured_at, sent_at);
  c.last_send_at = sent_at;
  buffer_.remember_sent(index * kFrameMs, std::move(frame));
  co_return true;
}

asio::awaitable<void> SttSession::close_within(websocket::Sender& sender) {
  auto close = sender.close();
  (void)co_await within(clock_, parts_.config.close_limit, std::move(close));
}

// Handles one item from the inbox during a flush: it updates the watch and still passes
// transcripts on, so words that arrive late are not lost.
void SttSession::flush_message(LiveConnection& c, ReadResult item, FlushWatch& watch) {
  // A failed read and a close frame are treated alike. Setting provider_ended as well lets the
  // final wait count a closed socket as the end of the session.
  if (!item || item->kind == websocket::MessageKind::Close) {
    c.reader_done = true;
    watch.connection_failed = true;
    watch.provider_ended = true;
    return;
  }
  // Set before the kind is checked, so a binary message restarts the quiet period even though its
  // content is ignored.
  watch.last_message = now();
  if (item->kind == websocket::MessageKind::Binary) return;
  const Instant received_at = now();
  auto events = read_provider_message(reader_, item->payload);
  for (RecognitionEvent& event : events) {
    // This check has to come before the event is moved into map_to_capture_time below, because
    // final points into the event.
    if (const auto* final = std::get_if<Final>(&event)) {
      if (watch.goal == FlushWatch::Goal::TurnFinal && watch.turn == final->update.turn) {
        // Only the first final of the turn starts the tail. Later finals cannot extend it, which
        // keeps the wait bounded.
        if (!watch.met) watch.tail_until = now() + parts_.config.finalize_tail;
        watch.met = true;
        if (final->update.formatted) watch.formatted = true;
      }
    }
    if (std::holds_alternative<SpeechStarted>(event) || std::holds_alternative<Interim>(event) ||
        std::holds_alternative<Final>(event)) {
      map_to_capture_time(parts_.engine, parts_.channel, c.number, c.sent, std::move(event), received_at);
    } else if (std::holds_alternative<FinalizeDone>(event)) {
      if (watch.goal == FlushWatch::Goal::FinalizeDone) watch.met = true;
    } else if (const auto* finished = std::get_if<Finished>(&event)) {
      report_termination(*finished);
      c.finished = true;
      watch.provider_ended = true;
    } else if (const auto* error = std::get_if<ProviderError>(&event)) {
      // An error is only recorded. The wait goes on until the provider finishes, the connection
      // closes or the deadline passes.
      record_provider_error(c.provider, close_info_of(*error));
    }
  }
}

// Keeps the session working while the flush waits. Queued input goes first, then one inbox message
// at a time, and the goal and deadline are checked only when both are empty, so an answer that has
// already arrived counts even if the deadline has just passed.
asio::awaitable<void> SttSession::serve_flush(LiveConnection& c, Instant until, FlushWatch& watch) {
  using Goal = FlushWatch::Goal;
  for (;;) {
    if (take_input()) continue;
    if (!c.inbox->items.empty()) {
      auto item = std::move(c.inbox->items.front());
      c.inbox->items.pop_front();
      flush_message(c, std::move(item), watch);
      continue;
    }
    const Instant at = now();
    if (watch.connection_failed) co_return;
    Instant deadline = until;
    switch (watch.goal) {
      case Goal::Pace:
        break;
      case Goal::FinalizeDone:
        if (watch.met) co_return;
        break;
      case Goal::TurnFinal:
        // After an unformatted final the wait shrinks to the tail, though never beyond until. A
        // formatted final ends it at once.
        if (watch.met) {
          if (watch.formatted) co_return;
          deadline = std::min(deadline, *watch.tail_until);
        }
        break;
      case Goal::Quiet: {
        // Measured from the latest message, so each new one pushes this point back, up to until.
        const Instant quiet_until = watch.last_message + parts_.config.finalize_quiet;
        if (at >= quiet_until) {
          watch.met = true;
          co_return;
        }
        deadline = std::min(deadline, quiet_until);
        break;
      }
      case Goal::ProviderEnd:
        if (watch.provider_ended) co_return;
        break;
    }
    if (at >= deadline) co_return;
    // Whatever ends this wait, the loop starts again from the top and reads the clock afresh.
    co_await wait_any(deadline);
  }
}

// Ends a connection in stages: send buffered audio, ask for final results, end the stream, close
// the socket, report. The flag usable carries the state between stages: once it is false the
// remaining sends are skipped, but the close and the report still happen.
asio::awaitable<void> SttSession::flush_connection(LiveConnection& c, FlushMode mode) {
  using Goal = FlushWatch::Goal;
  const SttSessionConfig& config = parts_.config;
  const Instant start = now();
  // Whatever the supervisor has already queued.
  while (take_input()) {
  }
  // The report.
  std::uint64_t flushed_ms = 0;
  std::uint64_t dropped_ms = 0;
  std::optional<bool> finalize_ok;
  std::optional<std::uint64_t> finalize_ms;
  std::optional<std::uint64_t> close_ms;
  bool close_ok = false;
  // A provider that has already finished accepts nothing more, so the flush goes straight to
  // closing.
  bool usable = !c.finished;
  const bool active = reader_active(reader_);

  // A quick stop sends no audio and asks for no final results; it goes directly to the end of the
  // stream.
  if (usable && mode != FlushMode::QuickStop) {
    // Buffered audio, paced at twice (Soniox) or 1.2 times (AssemblyAI) real time.
    if (mode == FlushMode::Stop) {
      // The oldest frames are dropped first, which keeps the most recent speech. A backlog of 2 s
      // with 50 ms frames would allow 40 frames.
      const auto most = static_cast<std::size_t>(config.flush_backlog / std::chrono::milliseconds(kFrameMs));
      while (buffer_.whole_frames() > most && buffer_.discard_oldest_frame()) dropped_ms += kFrameMs;
    }
    // 1/24 s rounded up, so that exactly 48 frames fit the 2 s limit rather than 49.
    const runtime::Clock::duration pace =
        c.is_soniox() ? runtime::Clock::duration(std::chrono::milliseconds(25))
                      : std::chrono::ceil<runtime::Clock::duration>(std::chrono::duration<double>(1.0 / 24.0));
    const Instant limit = start + config.flush_limit;
    // A stop drains whatever is there, including audio queued while it runs. Other modes send no
    // more than the number of whole frames present now, so newer audio stays in the buffer.
    std::size_t budget = mode == FlushMode::Stop ? std::numeric_limits<std::size_t>::max() : buffer_.whole_frames();
    Instant next_pace = now();
    while (now() < limit && budget > 0) {
      auto frame = buffer_.next_frame();
      if (!frame) break;
      const bool sent = co_await send_audio_frame(c, std::move(*frame));
      if (!sent) {
        usable = false;
        break;
      }
      flushed_ms += kFrameMs;
      --budget;
      // The schedule advances from the previous slot and not from the time of the send, so one
      // slow send is made up for by shorter waits afterwards.
      next_pace += pace;
      FlushWatch pacing;
      co_await serve_flush(c, std::min(next_pace, limit), pacing);
      // The reader can notice a lost connection between two sends, before a send itself fails.
      if (pacing.connection_failed) {
        usable = false;
        break;
      }
    }
    if (mode == FlushMode::Stop) {
      while (buffer_.whole_frames() > 0 && buffer_.discard_oldest_frame()) dropped_ms += kFrameMs;
    }
    // The last partial frame, padded with zeros.
    if (usable) {
      // Gives nothing while a whole frame or a frame to resend is still queued, so the tail cannot
      // overtake earlier audio.
      if (auto last = buffer_.take_padded_partial()) {
        auto send_last = send_audio_frame(c, std::move(*last));
        usable = co_await std::move(send_last);
        flushed_ms += kFrameMs;
      }
    }
    // 200 ms of trailing silence.
    for (int i = 0; i < 4 && usable; ++i) {
      // These frames carry no capture time and are not added to flushed_ms.
      auto send_silence = send_audio_frame(c, silence_frame());
      usable = co_await std::move(send_silence);
    }
    // Ask the provider to finalise what it has heard.
    if (usable && active) {
      FlushWatch finalize;
      const Instant asked = now();
      // The quiet period starts at the request. A default instant would make it look long over,
      // and the Quiet wait would end at once.
      finalize.last_message = asked;
      std::string request;
      if (c.is_soniox()) {
        finalize.goal = Goal::FinalizeDone;
        request = soniox_control_message(ControlKind::ForceEndpoint);
      } else {
        // Read before the request goes out, so the turn that is open now is the one whose final is
        // awaited. With no open turn there is no final to expect, and a silent provider is taken
        // as done.
        finalize.turn = open_turn(reader_);
        finalize.goal = finalize.turn ? Goal::TurnFinal : Goal::Quiet;
        request = assemblyai_control_message(ControlKind::ForceEndpoint);
      }
      const bool asked_ok = co_await send_message_within(*c.sender, std::move(request));
      if (!asked_ok) {
        usable = false;
      } else {
        // The limit runs from the moment of asking, so the time taken to send the request is part
        // of it.
        co_await serve_flush(c, asked + config.finalize_wait, finalize);
        finalize_ok = finalize.met;
        finalize_ms = whole_ms(now() - asked);
        // A provider that finished during the wait needs no terminate message, so the next stage
        // is skipped in that case too.
        usable = finalize.connection_failed ? false : !c.finished;
      }
    }
  }
  // Whether to wait for the provider to end the session.
  const bool close_waited =
      mode == FlushMode::Stop || mode == FlushMode::QuickStop || finalize_ok != std::optional<bool>(true);
  // End of stream.
  if (usable && active) {
    const Instant ended_at = now();
    const auto wait_limit = mode == FlushMode::QuickStop ? config.end_wait_quick : config.end_wait;
    const bool sent = co_await send_message_within(*c.sender, control_message(c.provider, ControlKind::Terminate));
    // Both kinds of stop wait for the provider to end. Other modes wait only when finalize was not
    // confirmed, since otherwise the results are already in.
    if (sent && close_waited) {
      FlushWatch end;
      end.goal = Goal::ProviderEnd;
      co_await serve_flush(c, ended_at + wait_limit, end);
      close_ok = end.provider_ended;
    }
    if (close_waited) close_ms = whole_ms(now() - ended_at);
  }
  // A session that the provider ended by itself counts as closed properly, although no terminate
  // message was sent.
  if (!usable && c.finished) close_ok = true;
  // Close the socket.
  co_await close_within(*c.sender);
  // Set whatever the outcome, so another flush of this connection would find it unusable and send
  // nothing.
  c.finished = true;
  // Report.
  const std::string_view close_word = close_ok ? "ok" : close_waited ? "timed out" : "not awaited";
  OLVARN_INFO(kLogTarget, "STT {}: flushed ({}, {} ms sent, finalize {}, close {})", word(), flush_mode_word(mode),
              flushed_ms, optional_word(finalize_ok), close_word);
  record("stt.flush", ordered_json{{"channel", word()},
                                   {"reason", flush_mode_word(mode)},
                                   {"flushed_ms", flushed_ms},
                                   {"dropped_ms", dropped_ms},
                                   {"finalize_ok", optional_json(finalize_ok)},
                                   {"finalize_ms", optional_json(finalize_ms)},
                                   {"close_ok", close_ok},
                                   {"close_waited", close_waited},
                                   {"close_ms", optional_json(close_ms)},
                                   {"total_ms", whole_ms(now() - start)}});
}

// The reader task is cancelled before the sender goes away. The empty sender is also what
// end_connection tests before it tries to close.
void SttSession::release_connection(LiveConnection& c) {
  children_.cancel(c.reader_task);
  c.sender.reset();
}

// The connection's number and sent log are read for the log line, metrics and event before the
// release at the end.
asio::awaitable<void> SttSession::end_connection(LiveConnection& c, ConnectionEnd end, bool close_first) {
  if (close_first && c.sender) {
    co_await close_within(*c.sender);
  }
  const std::uint64_t sent_ms = c.sent.audio_sent_ms();
  OLVARN_DEBUG(kLogTarget, "STT {}: session {} ended ({}, {} ms of audio sent)", word(), c.number,
               connection_end_word(end), sent_ms);
  parts_.metrics->add_audio_sent_ms(parts_.channel, sent_ms);
  (void)parts_.engine.push(SttEvent{SttConnectionEnded{c.number, end, parts_.channel}});
  release_connection(c);
}

asio::awaitable<void> SttSession::discard_next_connection() {
  if (next_.state == NextSocket::State::Opening) {
    children_.cancel(next_.task);
    next_.state = NextSocket::State::None;
    // Clears a result the task may have left just before it was cancelled, so it cannot be picked
    // up later as if it were current.
    shared_->preconnect_result.reset();
    co_return;
  }
  if (next_.state != NextSocket::State::Open) co_return;
  // The state and the slot are cleared before the close is awaited, so code that runs during the
  // wait sees no next socket. The local variable keeps the connection alive until then.
  next_.state = NextSocket::State::None;
  auto connection = std::move(next_.connection);
  next_.connection.reset();
  OLVARN_INFO(kLogTarget, "STT {}: closed the next socket unused", word());
  co_await close_within(connection->sender);
}

}  // namespace olvarn::asr::detail
