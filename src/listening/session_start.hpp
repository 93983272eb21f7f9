// Starting a listening session. `prepare_listening_session` gathers what does not touch the
// listening state (the metrics file and recorder, the session id, the capture backend, the
// speech-to-text factory and the starters of the session's tasks); `start_listening_session`
// then, under the session lock, creates the session's shared state (status cell, transcript
// store, queues, session bus), starts every task in a fixed order and installs the session.
// Nothing is switched on by the start: `set_transcription` switches the channel on afterwards.
//
//   auto setup = prepare_listening_session(app, state, key_terms);       // blocking file work
//   auto started = start_listening_session(state, std::move(setup), epoch, app);
//
// Thread safety: the caller holds the listening lock; the start takes the session lock and starts
// tasks without waiting for them.
#pragma once

#include "listening/listening_state.hpp"
#include "transcript/turn.hpp"
#include "voices/mod.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace olvarn::shell {
class AppHandle;
}

namespace olvarn::listening {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

struct SessionSetup {
  StatusCell::Sink status_sink;
  std::shared_ptr<metrics::MetricsRecorder> recorder;
  std::shared_ptr<const audio::CaptureBackend> backend;
  asr::SttSessionFactory stt_factory;
  std::function<std::vector<runtime::TaskHandle>(std::shared_ptr<transcript::SessionBus>, std::shared_ptr<StatusCell>,
                                                 std::shared_ptr<transcript::TranscriptStore>,
                                                 std::shared_ptr<metrics::MetricsRecorder>)>
      spawn_consumers;
  SettleHook::SettleCall settle_call;
  std::shared_ptr<std::atomic<bool>> owed = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t keyterm_count = 0;
  std::function<runtime::TaskHandle(std::uint64_t, runtime::WatchReader<std::uint8_t>,
                                    std::shared_ptr<transcript::ActivityClock>)>
      silence_starter;
  std::function<runtime::TaskHandle(std::uint64_t, asr::StreamStateSender, runtime::WatchReader<std::uint8_t>)>
      limit_starter;
  voices::VoiceStarter voice_starter;  // starts the voice task with the speaker model found, if any
  std::string session_id;
};

// A random version-4 UUID in its 36-character lower-case form.
[[nodiscard]] std::string new_session_id();

// Never fails: a metrics file that cannot be made switches metrics off (one warning).
[[nodiscard]] SessionSetup prepare_listening_session(shell::AppHandle& app, const std::shared_ptr<ListeningState>& state,
                                                     std::vector<std::string> key_terms);

struct StartOutcome {
  enum class Kind : std::uint8_t { started, not_started, failed } kind = Kind::not_started;
  std::uint64_t generation = 0;
  std::string error;
};

[[nodiscard]] StartOutcome start_listening_session(const std::shared_ptr<ListeningState>& state, SessionSetup setup,
                                                   std::uint64_t expected_stop_epoch, shell::AppHandle& app);

// The consumers of the session bus besides the metrics task: the transcript forwarder (later
// subsystems add theirs here). In start order.
[[nodiscard]] std::vector<runtime::TaskHandle> spawn_bus_consumers(shell::AppHandle& app,
                                                                  std::shared_ptr<transcript::SessionBus> bus,
                                                                  std::shared_ptr<StatusCell> status,
                                                                  std::shared_ptr<transcript::TranscriptStore> store,
                                                                  std::shared_ptr<metrics::MetricsRecorder> recorder);

// Emits the record as "vyr:listening-status"; failures are dropped.
void emit_listening_status(shell::AppHandle& app, const ListeningStatus& status);

}  // namespace olvarn::listening
