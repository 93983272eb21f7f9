// The voice task: one per listening session. It loads the speaker model, then follows the session
// bus: every finished "them" turn with a voice label is cut from the voice audio ring (its first
// 8 s), its voiced frames become a print on the blocking pool, the registry decides persons, and
// the decisions go to the transcript engine with a snapshot of the persons. Without a usable model
// it switches itself off for the session and records why ("voices.off").
//
//   auto starter = voices::start_voices(rt, model_path);           // at session set-up
//   auto task = starter(bus->subscribe(), engine_queue, ring, recorder, session_start);
//   ...                                                             // it ends on End or a closed bus
//
// Thread safety: the task owns its registry and counters; the model load and each print run on the
// blocking pool, one print at a time; the ring's mutex is held only while one window is copied.
#pragma once

#include "runtime/asio.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "asr/timeline.hpp"
#include "metrics/recorder.hpp"
#include "runtime/runtime.hpp"
#include "transcript/engine.hpp"
#include "transcript/turn.hpp"
#include "voices/registry.hpp"
#include "voices/ring.hpp"

namespace olvarn::voices {

// The samples of every 10 ms frame (160 samples; a final partial frame is dropped) whose RMS is at
// least max(0.1 × the 95th-percentile frame RMS, 0.002), in order, joined.
[[nodiscard]] std::vector<float> select_voiced_frames(std::span<const float> samples);

// What a session gives its voice task.
struct VoiceTaskInputs {
  std::optional<std::filesystem::path> model_path;  // none: the task only reports "voices.off"
  transcript::SessionReceiver bus;
  asr::SttEventSender engine;
  std::shared_ptr<VoiceAudioRing> ring;
  std::shared_ptr<metrics::MetricsRecorder> metrics;
  asr::Instant session_start;  // origin of the turns' startMs and endMs
  runtime::Runtime* runtime = nullptr;  // its blocking pool loads the model and prints
};

// The task body; ends by itself on the bus's End event or when the bus closes.
boost::asio::awaitable<void> run_voices(VoiceTaskInputs inputs);

// Session start calls the starter once; it spawns the task and returns its handle at once.
using VoiceStarter = std::function<runtime::TaskHandle(transcript::SessionReceiver, asr::SttEventSender,
                                                       std::shared_ptr<VoiceAudioRing>,
                                                       std::shared_ptr<metrics::MetricsRecorder>, asr::Instant)>;
[[nodiscard]] VoiceStarter start_voices(runtime::Runtime& rt, std::optional<std::filesystem::path> model_path);

// The model file below the resource folder, only when it exists as a regular file.
[[nodiscard]] std::optional<std::filesystem::path> resolve_speaker_model(const std::filesystem::path& resource_dir);
inline constexpr std::string_view kSpeakerModelResource = "voices/speaker-embedding.onnx";

// What the transcript engine reads of the task's item (the engine is given this as its reader).
[[nodiscard]] transcript::VoiceAssignmentList read_voice_assignments(const VoiceAssignmentBatch& batch);

}  // namespace olvarn::voices
