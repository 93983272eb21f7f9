/*
 * Runs the task that tells the other side's speakers apart during a session. It loads the
 * embedding model, then takes closed turns off the session bus one at a time, cuts their voiced
 * audio from the ring, has an embedding computed on the blocking pool and gives it to a registry
 * that decides who is speaking. Decisions go to the engine as a batch with a snapshot of the
 * people known so far. The registry and counters belong to the one coroutine and need no lock.
 * Without a usable model the task records the reason and ends, leaving the session otherwise
 * alone.
 */
#include "voices/mod.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <system_error>
#include <variant>

#include "logging/log.hpp"
#include "runtime/clock.hpp"
#include "transcript/store.hpp"
#include "transcript/text.hpp"
#include "voices/embedder.hpp"
#include "voices/fbank.hpp"

namespace olvarn::voices {
namespace {

constexpr std::string_view kTarget = "vyr_lib::voices";
constexpr std::uint64_t kShortestTurnMs = 1000;
constexpr std::uint64_t kLongestWindowMs = 8000;
constexpr std::size_t kLeastVoicedSamples = 16000;
constexpr float kLeastCoverage = 0.9F;

// Limits handed to the registry. run_voices also reads track_full_ms back, to stop printing a
// voice that already has 30 s of speech.
RegistryConfig task_registry_config() {
  return RegistryConfig{.decide_speech_ms = 4000,
                        .handover_speech_ms = 1500,
                        .track_full_ms = 30000,
                        .threshold_apart = 0.5F,
                        .threshold_shared = 0.65F};
}

// Totals for one session, reported by write_summary. A turn counts under prints when it gave an
// embedding and under failed when it was tried without one; skipped turns count nowhere.
struct VoiceCounters {
  std::uint64_t prints = 0;
  std::uint64_t failed = 0;
  std::uint64_t print_ms_total = 0;
  std::uint64_t print_ms_max = 0;
  std::uint64_t decisions = 0;
  std::uint64_t new_people = 0;
  std::uint64_t merges = 0;
};

// The score as the metrics write it: hundredths, rounded half away from zero in f32; null when
// absent or not finite.
nlohmann::ordered_json score_json(const VoiceDecision& decision) {
  // Null also covers a decision made without any comparison score. A score of 0.456 is written as
  // 0.46.
  if (!decision.has_score) return nullptr;
  const float rounded = std::round(100.0F * decision.score) / 100.0F;
  if (!std::isfinite(rounded)) return nullptr;
  return static_cast<double>(rounded);
}

// The key of a turn the task prints, or none for a turn it skips.
std::optional<TrackKey> printable_key(const transcript::TranscriptTurn& turn) {
  // Only finished turns of the other side that carry a voice label are printed; text and times of
  // an unfinished turn could still change.
  if (turn.speaker != asr::Speaker::Them || !turn.isFinal || !turn.voice) return std::nullopt;
  if (transcript::text::is_blank(turn.text)) return std::nullopt;
  const auto connection = transcript::connection_from_turn_id(turn.turnId);
  if (!connection) return std::nullopt;
  // The voice label is paired with its connection, so the same label on two connections makes two
  // separate tracks.
  return TrackKey{*connection, *turn.voice};
}

// The voiced samples of the turn's first 8 s, or none when the ring lacks its audio or less than
// one second of it is voiced.
std::optional<std::vector<float>> voiced_audio(const VoiceAudioRing& ring, asr::Instant session_start,
                                               const transcript::TranscriptTurn& turn) {
  // Adding to the start instead of subtracting it from the end avoids unsigned wrap-around when
  // endMs is before startMs.
  if (turn.endMs < turn.startMs + kShortestTurnMs) return std::nullopt;
  // A turn from 5,000 to 20,000 ms is read only up to 13,000 ms, which bounds the cost of one
  // print.
  const std::uint64_t end_ms = std::min(turn.endMs, turn.startMs + kLongestWindowMs);
  const auto from = session_start + std::chrono::milliseconds(turn.startMs);
  const auto to = session_start + std::chrono::milliseconds(end_ms);
  auto window = ring.read_window(from, to);
  if (!window) return std::nullopt;
  // Refuses a window with too much audio missing: of 100,000 samples at least 90,000 must have
  // been copied from the ring.
  if (static_cast<float>(window->copied) < kLeastCoverage * static_cast<float>(window->samples.size())) {
    return std::nullopt;
  }
  auto voiced = select_voiced_frames(window->samples);
  if (voiced.size() < kLeastVoicedSamples) return std::nullopt;
  return voiced;
}

// Takes the model and samples by value, so the job on the blocking pool owns what it works on and
// does not reach into the coroutine's variables.
std::optional<Embedding> print_samples(std::shared_ptr<SpeakerEmbedder> model, std::vector<float> voiced) {
  return model->embed_samples(voiced);
}

// Sends the item; an engine that has gone drops it.
void send_assignments(asr::SttEventSender& engine, const std::vector<VoiceDecision>& decisions,
                      const VoiceRegistry& registry) {
  // The batch may carry no assignments: run_voices also sends one now and then just to refresh the
  // snapshot.
  auto batch = std::make_shared<VoiceAssignmentBatch>();
  batch->assignments.reserve(decisions.size());
  for (const auto& decision : decisions) batch->assignments.push_back(assignment_of(decision));
  batch->snapshot = std::make_shared<const PeopleSnapshot>(registry.people_snapshot());
  (void)engine.push(asr::SttEvent{asr::SttVoiceAssignments{std::move(batch)}});
}

void write_summary(metrics::MetricsRecorder& metrics, const VoiceRegistry& registry, const VoiceCounters& counters) {
  const std::size_t people = registry.people();
  const std::size_t tracks = registry.tracks();
  const std::size_t undecided = registry.undecided();
  OLVARN_INFO(kTarget, "voices.summary people={} tracks={} undecided={} prints={} failed={}", people, tracks, undecided,
              counters.prints, counters.failed);
  // The average stays null when nothing was printed, which also avoids dividing by zero. The
  // division is whole-number: 100 ms over 3 prints gives 33.
  nlohmann::ordered_json average = nullptr;
  if (counters.prints > 0) average = counters.print_ms_total / counters.prints;
  metrics.record_metric("voices.summary", {{"people", people},
                                           {"tracks", tracks},
                                           {"undecided", undecided},
                                           {"decisions", counters.decisions},
                                           {"new_people", counters.new_people},
                                           {"merges", counters.merges},
                                           {"prints", counters.prints},
                                           {"failed", counters.failed},
                                           {"print_ms_avg", std::move(average)},
                                           {"print_ms_max", counters.print_ms_max}});
}

// Only reports the reason; the caller has to end the task itself.
void switch_off(metrics::MetricsRecorder& metrics, std::string_view reason) {
  OLVARN_WARN(kTarget, "voices.off reason={}", reason);
  metrics.record_metric("voices.off", {{"reason", reason}});
}

using LoadResult = tl::expected<std::shared_ptr<SpeakerEmbedder>, std::string_view>;

LoadResult load_model(std::filesystem::path path) { return load_shared_embedding_model(path); }

}  // namespace

// Keeps the 10 ms frames that are loud enough compared with the rest of the turn and joins them in
// order, so pauses vanish from the result.
std::vector<float> select_voiced_frames(std::span<const float> samples) {
  // Samples after the last whole frame are dropped: 1,000 samples make 6 frames and leave 40 out.
  const std::size_t n = samples.size() / kFrameShift;
  std::vector<float> voiced;
  if (n == 0) {
    return voiced;
  }
  std::vector<float> rms(n);
  for (std::size_t f = 0; f < n; ++f) {
    float sum = 0.0F;
    for (const float x : samples.subspan(f * kFrameShift, kFrameShift)) {
      sum += x * x;
    }
    rms[f] = std::sqrt(sum / static_cast<float>(kFrameShift));
  }
  std::vector<float> sorted = rms;
  std::sort(sorted.begin(), sorted.end(), [](float a, float b) { return std::isless(a, b); });
  // The level near the top of the sorted list stands for speech, so a few loud clicks do not set
  // it. With 100 frames this is index 94, which ignores the five loudest.
  const float p95 = sorted[95 * (n - 1) / 100];
  // A frame must reach a tenth of that level, and at least 0.002. A level of 0.1 gives a threshold
  // of 0.01, while 0.01 falls back to 0.002, so near-silence yields nothing.
  const float threshold = std::max(0.1F * p95, 0.002F);
  for (std::size_t f = 0; f < n; ++f) {
    if (rms[f] >= threshold) {
      const auto frame = samples.subspan(f * kFrameShift, kFrameShift);
      voiced.insert(voiced.end(), frame.begin(), frame.end());
    }
  }
  return voiced;
}

boost::asio::awaitable<void> run_voices(VoiceTaskInputs inputs) {
  metrics::MetricsRecorder& metrics = *inputs.metrics;
  runtime::Runtime& rt = *inputs.runtime;
  if (!inputs.model_path) {
    switch_off(metrics, "no_model");
    co_return;
  }

  const auto load_started = std::chrono::steady_clock::now();
  // Two layers of failure: the optional stays empty when the job threw, while the result inside
  // carries a tag when the loader itself refused the model.
  std::optional<LoadResult> loaded;
  try {
    // Loading blocks, so it runs on the blocking pool and leaves the task runtime free for other
    // coroutines.
    loaded = co_await rt.run_blocking(load_model, *inputs.model_path);
  } catch (const boost::system::system_error& e) {
    // An aborted operation means the task is being cancelled and must travel on. Any other
    // exception is swallowed and leaves loaded empty, which is reported just below.
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  if (!loaded) {
    switch_off(metrics, "load_panicked");
    co_return;
  }
  if (!*loaded) {
    switch_off(metrics, loaded->error());
    co_return;
  }
  const std::shared_ptr<SpeakerEmbedder> model = std::move(**loaded);
  const std::uint64_t load_ms = runtime::ms_since(load_started);
  OLVARN_INFO(kTarget, "voices.ready ms={}", load_ms);
  metrics.record_metric("voices.ready", {{"ms", load_ms}});

  VoiceRegistry registry(task_registry_config());
  VoiceCounters counters;
  for (;;) {
    auto event = co_await inputs.bus.recv();
    if (!event) {
      // Falling behind loses some turns but does not end the task; it carries on with the next
      // event it can get.
      if (std::holds_alternative<runtime::Lagged>(event.error())) continue;
      break;  // the bus closed
    }
    if (std::holds_alternative<transcript::End>(*event)) break;
    const auto* closed = std::get_if<transcript::TurnClosed>(&*event);
    if (!closed) continue;
    const auto& turn = closed->turn;
    const auto key = printable_key(turn);
    if (!key) continue;
    // Checked before the audio is read, so a voice with enough speech costs neither a copy nor a
    // model run.
    if (const auto speech = registry.track_speech_ms(*key); speech && *speech >= registry.config().track_full_ms) {
      continue;
    }
    // The audio is copied out of the ring before the next wait, so the print no longer depends on
    // what the ring still holds.
    auto voiced = voiced_audio(*inputs.ring, inputs.session_start, turn);
    if (!voiced) continue;
    // Must be worked out before the samples are moved into the job below. It counts voiced time
    // only, not the length of the turn.
    const std::uint64_t speech_ms = voiced->size() * 1000 / kRingSampleRate;

    const auto print_started = std::chrono::steady_clock::now();
    std::optional<Embedding> embedding;
    try {
      // Waiting here handles one print at a time, so the registry sees prints in turn order.
      // Events arriving meanwhile wait on the bus, which is how the task can fall behind.
      embedding = co_await rt.run_blocking(print_samples, model, std::move(*voiced));
    } catch (const boost::system::system_error& e) {
      // As with loading, only cancellation leaves the task; any other error counts as a failed
      // print.
      if (e.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
    // Reached both when the model gave no embedding and when the job threw. The turn is given up
    // without another try, and the registry is not touched.
    if (!embedding) {
      ++counters.failed;
      continue;
    }
    ++counters.prints;
    const std::uint64_t ms = runtime::ms_since(print_started);
    counters.print_ms_total += ms;
    counters.print_ms_max = std::max(counters.print_ms_max, ms);
    metrics.record_metric("voices.print", {{"ms", ms}, {"speech_ms", speech_ms}});

    // One print can lead to no decision or to several, so each is counted and recorded separately.
    const auto decisions = registry.add_print(*key, *embedding, speech_ms);
    for (const auto& decision : decisions) {
      ++counters.decisions;
      if (decision.new_person) ++counters.new_people;
      if (decision.merged) ++counters.merges;
      metrics.record_metric("voices.decide",
                            {{"new_person", decision.new_person}, {"merged", decision.merged}, {"score", score_json(decision)}});
    }
    // Every fifth successful print sends a batch even without a decision, so the engine's picture
    // of the people does not grow stale.
    if (!decisions.empty() || counters.prints % 5 == 0) send_assignments(inputs.engine, decisions, registry);
  }
  // Reached when the session ends or the bus closes. A cancelled task leaves by exception and
  // writes no summary.
  write_summary(metrics, registry, counters);
}

VoiceStarter start_voices(runtime::Runtime& rt, std::optional<std::filesystem::path> model_path) {
  // The runtime is captured by reference and has to outlive the returned function. The model path
  // is copied on each call, so one starter can serve several sessions.
  return [&rt, model_path = std::move(model_path)](transcript::SessionReceiver bus, asr::SttEventSender engine,
                                                   std::shared_ptr<VoiceAudioRing> ring,
                                                   std::shared_ptr<metrics::MetricsRecorder> recorder,
                                                   asr::Instant session_start) {
    VoiceTaskInputs inputs{.model_path = model_path,
                           .bus = std::move(bus),
                           .engine = std::move(engine),
                           .ring = std::move(ring),
                           .metrics = std::move(recorder),
                           .session_start = session_start,
                           .runtime = &rt};
    return rt.spawn(run_voices(std::move(inputs)), "voices");
  };
}

std::optional<std::filesystem::path> resolve_speaker_model(const std::filesystem::path& resource_dir) {
  const auto path = resource_dir / kSpeakerModelResource;
  std::error_code error;
  // The error_code form does not throw: a missing file or one that cannot be examined both give
  // none, which run_voices reports as "no_model".
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  return path;
}

// Converts a batch as built by send_assignments into the transcript's own list type, keeping the
// order of the assignments.
transcript::VoiceAssignmentList read_voice_assignments(const VoiceAssignmentBatch& batch) {
  transcript::VoiceAssignmentList list;
  list.assignments.reserve(batch.assignments.size());
  for (const auto& a : batch.assignments) list.assignments.push_back({a.connection, a.voice, a.person});
  list.people = batch.snapshot;
  return list;
}

}  // namespace olvarn::voices
