// The channel supervisor: one task per channel ("them", "you") for the whole listening session. It
// is the only reader of the channel's capture queue and the only writer of its speech-to-text
// input queue. It opens a speech-to-text session when the channel is switched on, lets it finish
// when the channel is switched off (audio captured before the switch still reaches it for up to
// 200 ms), routes each audio chunk to the session whose time span holds the chunk's capture
// instant, keeps the system audio for the microphone's echo canceller and the "them" audio for
// voice identification, runs the microphone's echo control, and turns capture notices into status
// changes and metrics. It ends, after draining and finishing its sessions, on the session-end watch.
//
//   ControlQueue control;                                        // the channel steps keep a copy
//   runtime::Watch<std::uint8_t> session_end(2);
//   SupervisorInputs in{Speaker::You, control, session_end.reader(), build_stt, status, metrics,
//                       history, audio::create_echo_processor(), {}, nullptr, &rt, &clock};
//   auto task = rt.spawn(supervise_channel(std::move(in)), "supervisor-you");
//   control.push(Switch{clock.now(), true});
//   control.push(Attach{std::move(capture_receiver), std::nullopt});
//   ...
//   session_end.set(0);                                          // finish sessions normally
//   co_await task.join();
//
// Aborting the supervisor task (or destroying it unstarted) also aborts its latest speech-to-text
// task, and through it any older one still running.
//
// Thread safety: the supervisor runs as one task and owns its state. `ControlQueue` may be pushed
// from any thread. `SystemAudioHistory` and the voice ring are shared with other tasks and guarded
// by their own mutexes, held only for one append, clear or copy.
#pragma once

#include "runtime/asio.hpp"

#include "asr/session.hpp"
#include "asr/types.hpp"
#include "audio/capture.hpp"
#include "audio/echo.hpp"
#include "listening/status/status.hpp"
#include "metrics/recorder.hpp"
#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "voices/ring.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace olvarn::listening {

namespace asio = boost::asio;

// The recent system audio, shared by both supervisors of a session: "them" fills it, the
// microphone's echo canceller reads it.
using SystemAudioHistory = audio::RenderHistory;

// Empties the history (every Attach of "them"). Takes its mutex briefly.
void clear_system_audio(SystemAudioHistory& history);

// The channel was switched on or off at `at` (monotonic).
struct Switch {
  asr::Instant at;
  bool on = false;
};
// A started capture's queue, and for "them" with one application the echo-reference queue.
struct Attach {
  audio::CaptureReceiver capture;
  std::optional<audio::CaptureReceiver> reference;
};
// The channel's capture threads have been stopped.
struct Detach {};

using ChannelControl = std::variant<Switch, Attach, Detach>;
using ControlQueue = runtime::UnboundedQueue<ChannelControl>;

// What one supervisor is given at creation.
struct SupervisorInputs {
  Speaker channel = Speaker::Them;
  ControlQueue control;                            // the receiving side
  runtime::WatchReader<std::uint8_t> session_end;  // 2 running, 0 end, 1 end at once; closed: sender gone
  asr::SttSessionBuilder build_stt;
  std::shared_ptr<StatusCell> status;
  std::shared_ptr<metrics::MetricsRecorder> metrics;
  std::shared_ptr<SystemAudioHistory> history;
  std::unique_ptr<audio::EchoProcessor> echo;  // "you" only (null for "them")
  // Makes the processor that replaces the old one when the microphone's capture stops (default:
  // audio::create_echo_processor).
  std::function<std::unique_ptr<audio::EchoProcessor>()> make_echo;
  std::shared_ptr<voices::VoiceAudioRing> voices;  // "them" only, optional: every routed chunk goes in
  runtime::Runtime* runtime = nullptr;  // spawns the speech-to-text tasks
  runtime::Clock* clock = nullptr;      // now() and the supervisor's timers
};

// The supervisor task; returns when the session-end watch says so and every session it opened has
// ended. Never fails.
asio::awaitable<void> supervise_channel(SupervisorInputs inputs);

}  // namespace olvarn::listening
