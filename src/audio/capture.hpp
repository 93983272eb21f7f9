// Audio capture: one operating-system thread per channel delivers 16 kHz mono chunks, device
// notices and issues on a bounded queue that never makes the capture wait.
//
//   auto platform = pulse::make_pulse_capture_platform();          // the device layer
//   auto backend = make_live_capture_backend(platform);             // at session start
//   auto [sender, receiver] = make_capture_queue(kListeningQueueCapacity);
//   auto stop = make_stop_flag();
//   auto handle = backend->start(Speaker::You, {}, std::move(sender), stop);   // blocks up to 5 s
//   if (!handle) return fail(handle.error());                      // the thread could not start
//   if (!handle->start()) show(handle->start().error().message);   // it keeps retrying anyway
//   for (;;) {                                                     // in a task
//     auto event = co_await receiver.pop();
//     if (!event) break;                                           // the capture has ended
//     if (auto* chunk = std::get_if<AudioChunk>(&*event)) feed(*chunk);
//   }
//   stop_capture(*handle);                                         // blocks up to 1 s
//
// Queue discipline: notices (issues and "opened") wait in a list of at most 8 on the capture side
// (a ninth pushes out the oldest) and enter the queue oldest first while it has room. Audio goes in
// only when no notice is waiting and the queue has room; otherwise the chunk is discarded and
// counted, and the next delivered chunk says how many were lost (`dropped_before`). Closing or
// destroying the receiver ends the capture at its next delivery; the receiver sees the end of the
// queue once the capture thread has released its sender.
//
// Thread safety: the value types are plain values. A sender and a receiver may live on different
// threads; each is used by one thread at a time. `start_capture_thread` and `stop_capture` block
// (up to 5 s and 1 s): call them on the blocking pool, never on an asynchronous task's thread.
// A `CaptureBackend` is immutable and may be shared between threads.
#pragma once

#include "runtime/queue.hpp"
#include <tl/expected.hpp>

#include "audio/speaker.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace olvarn::audio {

class CapturePlatform;  // the device layer, capture_device.hpp

using SteadyTime = std::chrono::steady_clock::time_point;

// Converted audio: 16,000 Hz, one channel, signed 16-bit.
struct AudioChunk {
  std::vector<std::int16_t> samples;  // never empty when delivered by a capture thread
  SteadyTime captured_at{};           // when the first sample was captured
  std::uint32_t dropped_before = 0;   // chunks discarded since the previous delivered chunk (saturates)
  // System audio only: when the output plays the first sample, where the device tells. The echo
  // of this audio reaches the microphone from then on, so the echo reference is placed there.
  std::optional<SteadyTime> played_at = std::nullopt;
};

inline constexpr std::uint32_t kOutputRate = 16'000;

// The format of an opened device stream, before conversion.
struct CaptureFormat {
  std::uint32_t sample_rate = 0;  // Hz
  std::uint16_t channels = 0;
  bool is_i16 = false;  // 16-bit integer PCM; otherwise 32-bit float
  friend bool operator==(const CaptureFormat&, const CaptureFormat&) = default;
};

// "i16" or "f32".
[[nodiscard]] std::string_view sample_type_word(const CaptureFormat& format);

// Why a stream was opened.
enum class OpenCause : std::uint8_t {
  Opened = 0,               // first open, or reopen after a failure
  DefaultDeviceChanged = 1,  // the default device changed or the device went away
  AecReferenceChanged = 2,  // the microphone's echo-cancellation reference followed a new playback device
  Resumed = 3,              // not produced by a capture; used by the listening session's metrics
};

// "opened", "default_device_changed", "aec_reference_changed", "resumed".
[[nodiscard]] std::string_view open_cause_word(OpenCause cause);

enum class CaptureIssueKind : std::uint8_t {
  PermissionDenied = 0,
  NoDevice = 1,
  InUse = 2,
  Disconnected = 3,
  AppNotRunning = 4,
  Other = 5,
};

// The camelCase word used in JSON: "permissionDenied", "noDevice", "inUse", "disconnected",
// "appNotRunning", "other".
[[nodiscard]] std::string_view json_word(CaptureIssueKind kind);
// The snake_case word used in logs and metrics: "permission_denied", "no_device", ...
[[nodiscard]] std::string_view log_word(CaptureIssueKind kind);
// The kind named by a JSON word; none for any other text.
[[nodiscard]] std::optional<CaptureIssueKind> capture_issue_kind_from_json(std::string_view word);

// Why a capture cannot run right now, in the user's words.
struct CaptureIssue {
  CaptureIssueKind kind = CaptureIssueKind::Other;
  std::string message;
  friend bool operator==(const CaptureIssue&, const CaptureIssue&) = default;
};

// One application chosen as the "them" source.
struct CaptureApp {
  std::string exe_name;      // executable file name, ASCII lower case, as the capture-source list names it
  std::string display_name;  // carried along; the capture does not read it
};

// What a "them" capture listens to: all system audio (no app) or one application. Always all
// system audio for "you".
struct CaptureTarget {
  std::optional<CaptureApp> app;
};

// The user sentence for an issue of this kind while capturing this role and target.
[[nodiscard]] std::string_view capture_issue_text(Speaker role, bool one_app, CaptureIssueKind kind);
// The issue with the sentence for this role and target.
[[nodiscard]] CaptureIssue make_capture_issue(Speaker role, const CaptureTarget& target, CaptureIssueKind kind);

// The sentence of a capture whose thread did not report within 5 s.
inline constexpr std::string_view kDeviceDidNotRespond = "The audio device did not respond. Olvarn keeps trying.";
// The failure of `start_capture_thread` when no thread could be created.
inline constexpr std::string_view kCaptureThreadNotStarted = "Could not start the audio capture thread.";

// A stream was opened (or the microphone's echo-cancellation reference moved without reopening).
struct CaptureOpened {
  CaptureFormat format;
  OpenCause cause = OpenCause::Opened;
  bool native_echo_cancellation = false;  // the microphone stream cancels echo itself; always false for "them"
  friend bool operator==(const CaptureOpened&, const CaptureOpened&) = default;
};

// An item of the capture queue: audio, an issue (the capture keeps retrying), or an opened stream.
using CaptureEvent = std::variant<AudioChunk, CaptureIssue, CaptureOpened>;

inline constexpr std::size_t kListeningQueueCapacity = 256;
inline constexpr std::size_t kVoiceFollowQueueCapacity = 32;

struct CaptureQueue;
CaptureQueue make_capture_queue(std::size_t capacity);

// The producing end of a capture queue, held by the capture thread. Destroying it ends the queue
// for the receiver (after what was queued). Never blocks.
class CaptureSender {
 public:
  CaptureSender(CaptureSender&& other) noexcept;
  CaptureSender& operator=(CaptureSender&& other) noexcept;
  CaptureSender(const CaptureSender&) = delete;
  CaptureSender& operator=(const CaptureSender&) = delete;
  ~CaptureSender();

  // Queues the event, drops it when the queue is full, or refuses it once the receiver is gone.
  runtime::PushResult try_send(CaptureEvent event);
  // Whether one more event would fit now. Only this sender adds items, so room seen stays room.
  [[nodiscard]] bool has_room() const;
  // Whether the receiver has gone (or this sender was released).
  [[nodiscard]] bool is_closed() const;
  // Ends the queue for the receiver now (what is queued can still be taken). Idempotent.
  void release();

 private:
  friend CaptureQueue make_capture_queue(std::size_t capacity);
  explicit CaptureSender(runtime::BoundedQueue<CaptureEvent> queue) : queue_(std::move(queue)) {}
  std::optional<runtime::BoundedQueue<CaptureEvent>> queue_;
};

// The consuming end, held by the caller. Destroying or closing it tells the capture to end.
class CaptureReceiver {
 public:
  CaptureReceiver(CaptureReceiver&& other) noexcept;
  CaptureReceiver& operator=(CaptureReceiver&& other) noexcept;
  CaptureReceiver(const CaptureReceiver&) = delete;
  CaptureReceiver& operator=(const CaptureReceiver&) = delete;
  ~CaptureReceiver();

  // The oldest event; Closed once the sender is gone and everything queued was taken. Suspends
  // while empty. Throws operation_aborted when the awaiting task is cancelled.
  runtime::asio::awaitable<tl::expected<CaptureEvent, runtime::Closed>> pop();
  // The same, but a cancelled wait returns Cancelled instead of throwing.
  runtime::asio::awaitable<tl::expected<CaptureEvent, runtime::WaitEnd>> pop_quietly();
  // The same without waiting: Empty, or Closed.
  tl::expected<CaptureEvent, runtime::TryPopError> try_pop();
  // Refuses further events: the capture ends at its next delivery. Idempotent.
  void close();
  // Events waiting now.
  [[nodiscard]] std::size_t size() const;
  // Rings `bell` on every event that gets in and when the queue ends.
  void ring_on_change(const runtime::Doorbell& bell);

 private:
  friend CaptureQueue make_capture_queue(std::size_t capacity);
  explicit CaptureReceiver(runtime::BoundedQueue<CaptureEvent> queue) : queue_(std::move(queue)) {}
  std::optional<runtime::BoundedQueue<CaptureEvent>> queue_;
};

struct CaptureQueue {
  CaptureSender sender;
  CaptureReceiver receiver;
};

// A queue of at most `capacity` events (256 for listening, 32 for voice follow; at least 1).
[[nodiscard]] CaptureQueue make_capture_queue(std::size_t capacity);

// The flag that tells a capture thread to end; shared by the caller and the thread.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
[[nodiscard]] StopFlag make_stop_flag();

// The thread's first report: the first stream started (with its echo-cancellation flag).
struct CaptureStarted {
  bool native_echo_cancellation = false;
  friend bool operator==(const CaptureStarted&, const CaptureStarted&) = default;
};
using StartReport = tl::expected<CaptureStarted, CaptureIssue>;

namespace detail {
struct ThreadEnd;
}

// A running capture. Destroying it stops the capture (up to 1 s); see `stop_capture`.
class CaptureHandle {
 public:
  CaptureHandle(CaptureHandle&&) noexcept;
  CaptureHandle& operator=(CaptureHandle&&) noexcept;
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;
  ~CaptureHandle();

  // The first report, or the issue that stood in for it (kDeviceDidNotRespond). Never changes.
  [[nodiscard]] const StartReport& start() const { return start_; }
  // The flag shared with the thread.
  [[nodiscard]] const StopFlag& stop_flag() const { return stop_; }
  // Whether the handle still holds its thread (false once `stop_capture` ran).
  [[nodiscard]] bool holds_thread() const { return thread_.has_value(); }

 private:
  friend class CaptureThreadStarter;
  friend void stop_capture(CaptureHandle& handle);
  CaptureHandle(StartReport start, StopFlag stop, std::thread thread, std::shared_ptr<detail::ThreadEnd> end,
                std::chrono::milliseconds join_limit);

  StartReport start_;
  StopFlag stop_;
  std::optional<std::thread> thread_;
  std::shared_ptr<detail::ThreadEnd> end_;
  std::chrono::milliseconds join_limit_{1000};
};

// Limits of `start_capture_thread` (tests shorten them; the program keeps the defaults).
struct CaptureThreadOptions {
  std::chrono::milliseconds report_limit{5000};  // wait for the first report
  std::chrono::milliseconds join_limit{1000};    // wait for the thread in stop_capture
};

// Starts the capture thread ("vyr-audio-them" or "vyr-audio-you") on `platform` and waits up to
// 5 s for its first report. Blocks. Fails only when no thread could be created
// (kCaptureThreadNotStarted); a handle whose start is an issue still runs and keeps retrying.
[[nodiscard]] tl::expected<CaptureHandle, std::string> start_capture_thread(std::shared_ptr<CapturePlatform> platform,
                                                                            Speaker role, CaptureTarget target,
                                                                            CaptureSender sender, StopFlag stop,
                                                                            CaptureThreadOptions options = {});

// Sets the stop flag and waits up to 1 s for the thread; joins it when it ended, otherwise leaves
// it to end by itself (it notices the flag within about 100 ms of its own loop and touches nothing
// of the caller's). Blocks. A second call does nothing more.
void stop_capture(CaptureHandle& handle);

// How the listening session starts its captures: live devices, or a replay of recorded audio.
class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // Starts one capture (exactly `start_capture_thread` for the live backend). Blocks up to 5 s.
  [[nodiscard]] virtual tl::expected<CaptureHandle, std::string> start(Speaker role, CaptureTarget target,
                                                                       CaptureSender sender, StopFlag stop) const = 0;
  // The channels that can be captured: them, then you.
  [[nodiscard]] virtual std::vector<Speaker> channels() const = 0;
  // Whether this backend replays recorded audio (written as "replay" in the session-start metric).
  [[nodiscard]] virtual bool is_replay() const = 0;
  // Channels that cannot be captured, with the reason in the user's words.
  [[nodiscard]] virtual std::vector<std::pair<Speaker, std::string>> unavailable() const = 0;
};

// The backend that captures live audio through `platform`: channels them and you, none unavailable.
[[nodiscard]] std::shared_ptr<const CaptureBackend> make_live_capture_backend(std::shared_ptr<CapturePlatform> platform);

}  // namespace olvarn::audio
