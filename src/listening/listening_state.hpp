// The process-wide record of live listening and the record of the running session.
//
//   auto state = std::make_shared<ListeningState>();        // once, at start-up
//   state->services.capture_backend = [...] { return make_live_capture_backend(platform); };
//   registry.manage(state);
//   ...
//   if (auto g = running_session_generation(*state)) ...     // the running session, if any
//
// At most one session runs at a time. Operations that change channels (the transcription switch,
// the capture-source choice, the automatic pauses) run one after another under the asynchronous
// listening lock, which is held across waits; stop requests never take it: they raise the stop
// epoch and take the session out under the short session lock, so every holder of the listening
// lock compares the stop epoch after obtaining it and re-checks the generation before each change.
//
// Lock order: the listening lock before the session lock; the session lock before the capture
// source, status, transcript and settle-hook slot locks and a status cell's lock, taken one at a
// time.
//
// Thread safety: every member is safe from any thread under the lock named beside it; the plain
// mutexes are held only for short sections that never wait.
#pragma once

#include "runtime/asio.hpp"

#include "asr/server_link.hpp"
#include "asr/session.hpp"
#include "audio/capture.hpp"
#include "audio/echo.hpp"
#include "listening/plan.hpp"
#include "listening/settle.hpp"
#include "listening/status/status.hpp"
#include "listening/supervisor/supervisor.hpp"
#include "metrics/recorder.hpp"
#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wait_point.hpp"
#include "runtime/watch.hpp"
#include "transcript/engine.hpp"
#include "transcript/store.hpp"
#include "transcript/wer.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace olvarn::shell {
class AppHandle;
}

namespace olvarn::listening {

namespace asio = boost::asio;

// A lock for tasks: acquiring suspends instead of blocking a thread; held across waits. Each
// acquirer draws a ticket on arrival and the lock passes from ticket to ticket, so waiters get it
// in arrival order and a newcomer never overtakes one already waiting.
class AsyncLock {
 public:
  class Guard {
   public:
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (lock_) lock_->release();
    }

   private:
    AsyncLock* lock_;
  };
  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;
  // Completes once the lock is held, after every acquirer that arrived earlier. Throws
  // operation_aborted when the awaiting task is cancelled; its turn then passes on.
  asio::awaitable<Guard> acquire();

 private:
  void release();
  // Gives up the turn of `ticket`, held or still to come (mutex held).
  void pass_turn_locked(std::uint64_t ticket, runtime::detail::Wakeups& wake);

  runtime::detail::WaitPoint wait_;  // its mutex guards the members below
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;              // the ticket that holds the lock or may take it
  std::vector<std::uint64_t> abandoned_;  // tickets after serving_ whose waiters were cancelled
};

// Source of the "them" channel: none is all system audio, else (app id, display name).
using CaptureSource = std::optional<std::pair<std::string, std::string>>;

// What a session needs of the rest of the program, supplied at start-up (tests supply their own).
struct ListeningServices {
  runtime::Clock* clock = &runtime::system_clock();
  // The capture backend of a new session (live devices in the program).
  std::function<std::shared_ptr<const audio::CaptureBackend>()> capture_backend;
  // The server link for tokens and settle notices; null when the program has none.
  std::function<std::shared_ptr<asr::SttServerLink>()> server_link;
  asr::SttSessionSettings stt;
  // The echo processor of the microphone (AEC3 unless replaced).
  std::function<std::unique_ptr<audio::EchoProcessor>()> make_echo = [] { return audio::create_echo_processor(); };
  // Whether the main window is in meeting-overlay mode; unset reads the window-controls state.
  std::function<bool()> overlay_mode;
};

// The capture of one channel.
struct ChannelSlot {
  audio::StopFlag stop;                         // fresh for every capture start
  std::optional<audio::CaptureHandle> capture;  // the channel's capture thread
  std::optional<audio::CaptureHandle> reference;  // "them" of one application: all system audio
};

// The running session; lives in the session slot until a stop takes it out.
struct RunningSession {
  TranscriptionPlan plan;
  std::vector<runtime::TaskHandle> supervisors;  // them, you
  std::vector<runtime::TaskHandle> consumers;    // forwarder, cards, meeting recorder, metrics, voices
  std::vector<transcript::WerReference> references;  // what replayed audio says; none for live capture
  CaptureSource capture_source;
  asr::Instant started_at{};
  std::shared_ptr<const audio::CaptureBackend> backend;
  std::array<std::optional<ControlQueue>, 2> control;          // senders, by speaker byte
  std::unique_ptr<runtime::Watch<std::uint8_t>> session_end;  // 2 running, 0 end, 1 end at once
  runtime::TaskHandle engine;
  std::optional<asr::SttEventSender> engine_queue;           // closed by the wind-down
  std::optional<asr::StreamStateSender> stream_state;        // closed by the wind-down
  std::shared_ptr<StatusCell> status;
  std::shared_ptr<metrics::MetricsRecorder> metrics;
  std::shared_ptr<transcript::TranscriptStore> store;
  std::shared_ptr<transcript::ActivityClock> activity;
  std::shared_ptr<SettleHook> settle;
  std::uint64_t generation = 0;
  std::array<ChannelSlot, 2> slots;
  std::optional<runtime::TaskHandle> silence_task;
  std::optional<runtime::TaskHandle> limit_task;
  std::optional<LimitReason> stored_limit;
  runtime::Clock* clock = &runtime::system_clock();

  [[nodiscard]] ChannelSlot& slot(Speaker s) { return slots[static_cast<std::size_t>(s)]; }
  // Milliseconds since the session's start (0 when the clock reads earlier).
  [[nodiscard]] std::uint64_t elapsed_ms() const;
};

struct ListeningState {
  ListeningServices services;

  std::shared_ptr<std::atomic<std::uint64_t>> current_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  runtime::Watch<std::uint64_t> wind_downs{0};  // stopped sessions not yet wound down
  AsyncLock listening_lock;
  AsyncLock listing_lock;

  std::mutex session_mutex;  // the session lock
  std::unique_ptr<RunningSession> session;

  std::mutex status_mutex;
  std::shared_ptr<StatusCell> status;  // the newest session's cell; kept after it stops

  std::mutex transcript_mutex;
  std::shared_ptr<transcript::TranscriptStore> transcript;  // until the newest session's wind-down ends

  std::atomic<std::uint64_t> generation_counter{0};
  std::atomic<std::uint64_t> stop_epoch{0};

  std::mutex source_mutex;
  CaptureSource capture_source;

  std::mutex settle_mutex;
  std::shared_ptr<SettleHook> settle_hook;  // the newest session's; kept after it stops

  // Counted on across the listening sessions of the program, so that no two turns of one meeting
  // share an id (unless the services bring their own).
  std::shared_ptr<asr::ConnectionNumbers> connection_numbers = std::make_shared<asr::ConnectionNumbers>();
};

// Whether the main window is in meeting-overlay mode (the services' answer when set, else the
// window-controls state; false when neither exists).
[[nodiscard]] bool is_overlay_mode(shell::AppHandle& app, const ListeningState& state);

// Makes `session` the running session (with a new generation) and its status cell, store and
// settle hook the newest ones. The caller holds the session lock.
void install_listening_session_locked(ListeningState& state, std::unique_ptr<RunningSession> session);

// The generation of the running session; none when no session runs.
[[nodiscard]] std::optional<std::uint64_t> running_session_generation(ListeningState& state);
// The current status: the newest session's record, or the default record before any session.
[[nodiscard]] ListeningStatus listening_status_snapshot(ListeningState& state);

}  // namespace olvarn::listening
