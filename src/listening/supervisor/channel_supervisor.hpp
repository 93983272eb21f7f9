// The steps of the channel supervisor (`supervise_channel` runs `ChannelSupervisor::run`), apart so
// that each can be driven on its own.
//
//   ChannelSupervisor sup(std::move(inputs));
//   auto on = sup.handle_control(Switch{clock.now(), true});    // opens a speech-to-text session
//   co_await std::move(on);
//   auto routed = sup.handle_capture_block(std::move(chunk));   // routed by its capture instant
//   co_await std::move(routed);
//   co_await sup.finish(false);                                  // the end sequence
//
// A session's life: Switch on → current sink → Switch off → pending sink for up to 200 ms (audio
// captured before the switch still reaches it) → finished: it receives the rest of its audio and
// the flushed echo output, then its input queue closes, then its stop value. A new session's task
// starts only behind the previous one, so two sessions of a channel never run at once; its audio
// waits meanwhile in its 1024-deep input queue.
//
// The microphone's frames held by the echo canceller for their system audio leave as soon as that
// audio is in the history: the main loop also waits on the history's arrivals while frames are
// held, and then lets out what is covered.
//
// Thread safety: one task owns the object; every member runs on that task. Destroying it aborts
// the latest speech-to-text task when that has not ended.
#pragma once

#include "listening/supervisor/capture_notices.hpp"
#include "listening/supervisor/echo_routing.hpp"
#include "listening/supervisor/supervisor.hpp"
#include "runtime/doorbell.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace olvarn::listening {

inline constexpr std::size_t kSttInputCapacity = 1024;
inline constexpr std::chrono::milliseconds kSwitchOffGrace{200};
inline constexpr std::chrono::milliseconds kNoticeSendLimit{1000};
inline constexpr std::chrono::milliseconds kNoticeSendPoll{10};
inline constexpr std::chrono::milliseconds kEchoFlushLimit{120};
inline constexpr std::chrono::milliseconds kEchoFlushStep{10};

// The supervisor's ends of one open speech-to-text session.
struct SttSink {
  asr::Instant start;  // audio captured at or after this instant belongs to the session
  audio::CaptureSender input;
  // Shared with the session's task, which keeps the cell open until it ends: a closed cell reads
  // as "end at once" to the session, and a normal stop must stay a normal stop.
  std::shared_ptr<runtime::Watch<asr::SttControl>> stop;
  std::uint32_t drops = 0;  // chunks lost to a full input queue since the last delivered one
};

// A session whose channel was switched off and that still takes audio captured before `until`.
struct PendingSttSink {
  SttSink sink;
  asr::Instant until;
  asr::Instant deadline;  // finished at the latest then
};

// A task handle that aborts its task when dropped before the task ended.
class SttTaskGuard {
 public:
  SttTaskGuard() = default;
  explicit SttTaskGuard(runtime::TaskHandle task) : task_(std::move(task)) {}
  SttTaskGuard(SttTaskGuard&& other) noexcept : task_(std::exchange(other.task_, std::nullopt)) {}
  SttTaskGuard& operator=(SttTaskGuard&& other) noexcept {
    if (this != &other) {
      abort();
      task_ = std::exchange(other.task_, std::nullopt);
    }
    return *this;
  }
  SttTaskGuard(const SttTaskGuard&) = delete;
  SttTaskGuard& operator=(const SttTaskGuard&) = delete;
  ~SttTaskGuard() { abort(); }

  [[nodiscard]] const std::optional<runtime::TaskHandle>& task() const { return task_; }
  // Gives the handle up without aborting (the task has ended or is awaited elsewhere).
  void release() { task_.reset(); }

 private:
  void abort() {
    if (task_) task_->abort();
  }
  std::optional<runtime::TaskHandle> task_;
};

class ChannelSupervisor {
 public:
  explicit ChannelSupervisor(SupervisorInputs inputs);
  ChannelSupervisor(const ChannelSupervisor&) = delete;
  ChannelSupervisor& operator=(const ChannelSupervisor&) = delete;
  ~ChannelSupervisor() = default;

  // The main loop, then the end sequence. Returns when the session-end watch ended it.
  asio::awaitable<void> run();

  // One control message (Switch on or off, Attach, Detach), handled to its end.
  asio::awaitable<void> handle_control(ChannelControl message);
  // One event of the capture queue: audio is routed, notices become status, metrics and input.
  asio::awaitable<void> handle_capture_block(audio::CaptureEvent event);
  // One event of the reference queue: audio into the history, notices into metrics and status.
  void handle_reference_event(const audio::CaptureEvent& event);
  // The reference queue ended while attached: drops it and shows the echo warning.
  void on_reference_lost();
  // Takes what waits in both queues (without waiting for more), drops them, then on_capture_stopped.
  asio::awaitable<void> drain_capture_queues();
  // The capture is gone: pending sessions finished, echo flushed into the current one and reset,
  // notices and capture issues cleared.
  asio::awaitable<void> on_capture_stopped();
  // Finishes the oldest pending session when its deadline has passed; returns whether it did.
  asio::awaitable<bool> finish_due_pending();
  // The end sequence: what the capture queue holds is handled, every session finished with
  // stop (0) or, when `fast`, quick stop (1), the latest session task awaited, echo stats written.
  asio::awaitable<void> finish(bool fast);

  [[nodiscard]] Speaker channel() const { return channel_; }
  [[nodiscard]] bool has_current_sink() const { return current_.has_value(); }
  [[nodiscard]] std::size_t pending_sinks() const { return pending_.size(); }
  [[nodiscard]] std::optional<asr::Instant> pending_deadline() const;
  [[nodiscard]] bool holds_capture() const { return capture_.has_value(); }
  [[nodiscard]] bool holds_reference() const { return reference_.has_value(); }
  [[nodiscard]] const std::optional<CaptureNotice>& last_notice() const { return last_notice_; }
  [[nodiscard]] const CaptureTracker& voice_tracker() const { return voice_tracker_; }
  [[nodiscard]] const CaptureTracker& reference_tracker() const { return reference_tracker_; }
  // The microphone's echo control; null for "them".
  [[nodiscard]] const EchoRouting* echo() const { return echo_ ? &*echo_ : nullptr; }
  // The latest speech-to-text task, while the supervisor holds it.
  [[nodiscard]] const std::optional<runtime::TaskHandle>& latest_stt_task() const { return latest_.task(); }

 private:
  // What one pass found first, in the fixed order of the main loop.
  enum class Ready : std::uint8_t { none, control, control_closed, deadline, echo_reference, capture, capture_closed,
                                    reference, reference_closed };

  void open_stt_session(asr::Instant at);
  void switch_off(asr::Instant at);
  asio::awaitable<void> attach(Attach message);
  // Sends one audio chunk without waiting (counted as lost when the queue is full).
  void forward_audio(audio::AudioChunk chunk, SttSink& sink);
  // Sends one notice, waiting up to 1 s for room.
  asio::awaitable<void> forward_notice(audio::CaptureEvent event, SttSink& sink);
  asio::awaitable<void> finish_stt_sink(SttSink sink, asr::SttControl value);
  asio::awaitable<void> flush_echo_for_sink(SttSink& sink);
  asio::awaitable<void> handle_notice(CaptureNotice notice);
  asio::awaitable<void> handle_audio(audio::AudioChunk chunk);
  // The session the echo canceller's held frames belong to: the oldest one still taking audio.
  SttSink* echo_sink();
  // Whether held frames could leave with new system audio (and have a session to go to).
  [[nodiscard]] bool echo_waits_for_render() const;
  // New system audio arrived: the held frames it covers go to their session.
  void release_echo_frames();

  // The main loop's inputs.
  std::optional<bool> session_end_due();
  Ready next_ready();
  asio::awaitable<void> wait_any();

  const Speaker channel_;
  ControlQueue control_;
  runtime::WatchReader<std::uint8_t> session_end_;
  asr::SttSessionBuilder build_stt_;
  std::shared_ptr<StatusCell> status_;
  std::shared_ptr<metrics::MetricsRecorder> metrics_;
  std::shared_ptr<SystemAudioHistory> history_;
  std::optional<EchoRouting> echo_;
  // "you" only: the history's arrivals as the loop has seen them.
  std::optional<runtime::WatchReader<std::uint64_t>> render_arrivals_;
  std::shared_ptr<voices::VoiceAudioRing> voices_;
  runtime::Runtime& runtime_;
  runtime::Clock& clock_;

  std::optional<audio::CaptureReceiver> capture_;
  std::optional<audio::CaptureReceiver> reference_;
  std::optional<SttSink> current_;
  std::deque<PendingSttSink> pending_;
  std::optional<CaptureNotice> last_notice_;
  CaptureTracker voice_tracker_;
  CaptureTracker reference_tracker_;
  SttTaskGuard latest_;

  // The loop's one wake-up: the control queue, the session end, both capture queues, the
  // pending sessions' deadline and, while held frames wait for it, the system audio ring it.
  runtime::Doorbell bell_;
  std::optional<runtime::Alarm> alarm_;
  bool rings_on_render_ = false;
  // The control queue ended: only the session-end watch is served from then on.
  bool control_closed_ = false;
  // The item of the pass's Ready answer.
  std::optional<ChannelControl> control_item_;
  std::optional<audio::CaptureEvent> event_item_;
};

}  // namespace olvarn::listening
