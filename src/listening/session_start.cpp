/*
 * Builds a session in two phases: the first fills a SessionSetup with values and closures, the
 * second consumes it under the session lock and leaves a running session in the state. Speech
 * events go from the two channel supervisors through the engine queue to the transcript engine,
 * which feeds the session bus; forwarder, metrics, voice and meeting tasks read from that bus.
 * Their subscriptions are therefore taken before the engine is spawned. A generation number ties
 * status output and watcher tasks to one session, and a single session-end watch is shared by
 * supervisors and watchers.
 */
#include "listening/session_start.hpp"

#include <openssl/rand.h>

#include "asr/settle.hpp"
#include "listening/forwarder.hpp"
#include "listening/pauses.hpp"
#include "logging/log.hpp"
#include "meetings/meeting_session.hpp"
#include "shell/ipc.hpp"
#include "vyrs/vyr_task.hpp"

#include <array>
#include <chrono>
#include <random>

namespace olvarn::listening {
namespace {

constexpr std::string_view kTarget = "vyr_lib::listening";

std::array<unsigned char, 16> random_bytes16() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes reports success only as 1; both 0 and -1 are failures, so the test compares with 1
  // and not with zero.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The system's random source failing is not recoverable in a meaningful way; fall back to the
    // C++ source so the session still gets a unique identifier.
    std::random_device device;
    // Each call gives an unsigned int of which the low eight bits are kept, so sixteen calls fill
    // the array.
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  return bytes;
}

// A missing log folder and a file that cannot be created both end at the single warning and a
// recorder built without a file, so callers need no branch of their own.
std::shared_ptr<metrics::MetricsRecorder> make_recorder(shell::AppHandle& app, runtime::Clock& clock) {
  // Read once and given to both the file and its recorder, so that the two agree on the start
  // time.
  const auto started = std::chrono::system_clock::now();
  std::string failure;
  auto folder = app.log_dir();
  if (!folder) {
    failure = folder.error();
  } else {
    auto file = metrics::create_metrics_file(*folder / "sessions", started);
    if (file) return metrics::new_metrics_recorder(std::move(*file), started, clock);
    failure = file.error();
  }
  OLVARN_WARN(kTarget, "Metrics are off for this session ({})", failure);
  return metrics::new_metrics_recorder(std::nullopt, std::chrono::system_clock::now(), clock);
}

}  // namespace

std::string new_session_id() {
  auto b = random_bytes16();
  // The high half of byte 6 becomes the version digit 4 and the low half stays random: 0xB7 turns
  // into 0x47.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The two top bits of byte 8 become 10, the variant mark: 0xF3 turns into 0xB3, so this digit is
  // one of 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits; 32 digits and 4
    // dashes fill the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

void emit_listening_status(shell::AppHandle& app, const ListeningStatus& status) {
  app.emit_text("vyr:listening-status", listening_status_json(status));
}

SessionSetup prepare_listening_session(shell::AppHandle& app, const std::shared_ptr<ListeningState>& state,
                                       std::vector<std::string> key_terms) {
  // services.clock must be set. It is borrowed here and later kept as a plain pointer in the
  // running session, so it has to outlive both.
  runtime::Clock& clock = *state->services.clock;
  SessionSetup setup;
  setup.recorder = make_recorder(app, clock);
  setup.session_id = new_session_id();
  std::shared_ptr<asr::SttServerLink> link;
  // The link may stay null. The token source is built even then, but the setup gets no settle
  // call.
  if (state->services.server_link) link = state->services.server_link();
  // The owed flag is shared: the token source gets it here and the SettleHook gets the same atomic
  // in start_listening_session, so a change by one is seen by the other.
  auto tokens = std::make_shared<asr::SttTokenSource>(link, setup.session_id, setup.owed);
  // Must be read before key_terms is moved into the factory below, after which its size is
  // unspecified.
  setup.keyterm_count = key_terms.size();
  // The closures below capture this plain pointer, so the app handle must outlive the setup and
  // the tasks started from it.
  shell::AppHandle* handle = &app;
  setup.status_sink = [handle](const ListeningStatus& s) { emit_listening_status(*handle, s); };
  if (state->services.capture_backend) setup.backend = state->services.capture_backend();
  // Works on a copy, so filling in the connection numbers leaves the state's settings as they
  // were. Sessions without numbers of their own share those of the state.
  asr::SttSessionSettings stt = state->services.stt;
  if (!stt.connection_numbers) stt.connection_numbers = state->connection_numbers;
  setup.stt_factory = asr::make_stt_session(std::move(key_terms), setup.recorder, tokens, std::move(stt));
  setup.spawn_consumers = [handle](std::shared_ptr<transcript::SessionBus> bus, std::shared_ptr<StatusCell> status,
                                   std::shared_ptr<transcript::TranscriptStore> store,
                                   std::shared_ptr<metrics::MetricsRecorder> recorder) {
    return spawn_bus_consumers(*handle, std::move(bus), std::move(status), std::move(store), std::move(recorder));
  };
  if (link) setup.settle_call = asr::make_settle_hook(link, setup.session_id, clock);
  std::optional<std::filesystem::path> speaker_model;
  // Without a resource folder the model stays empty; the voice starter is made all the same.
  if (auto resources = app.resource_dir()) speaker_model = voices::resolve_speaker_model(*resources);
  setup.voice_starter = voices::start_voices(app.runtime(), std::move(speaker_model));
  // The generation is a parameter because it is assigned only in start_listening_session.
  // Capturing the state by shared pointer keeps it alive for as long as the starter exists.
  setup.silence_starter = [handle, state](std::uint64_t generation, runtime::WatchReader<std::uint8_t> end,
                                          std::shared_ptr<transcript::ActivityClock> activity) {
    return handle->runtime().spawn(watch_silence(handle, state, generation, std::move(activity), std::move(end)),
                                   "listening-silence");
  };
  setup.limit_starter = [handle, state](std::uint64_t generation, asr::StreamStateSender queue,
                                        runtime::WatchReader<std::uint8_t> end) {
    return handle->runtime().spawn(
        watch_transcription_limits(handle, state, generation, std::move(queue), std::move(end)), "listening-limits");
  };
  return setup;
}

std::vector<runtime::TaskHandle> spawn_bus_consumers(shell::AppHandle& app, std::shared_ptr<transcript::SessionBus> bus,
                                                    std::shared_ptr<StatusCell> status,
                                                    std::shared_ptr<transcript::TranscriptStore> store,
                                                    std::shared_ptr<metrics::MetricsRecorder> recorder) {
  std::vector<runtime::TaskHandle> tasks;
  // Store and recorder are passed as copies because the forwarder and the meeting recorder below
  // need them too.
  vyrs::start_vyr_loop(app, *bus, store, recorder);  // nothing waits for the card task
  auto rx = bus->subscribe();
  tasks.push_back(app.runtime().spawn(
      forward_transcript(&app, std::move(rx), std::move(status), store, recorder),
      "transcript-forwarder"));
  // The meeting recorder joins only a session that starts while the overlay session has its slot.
  if (auto meetings_state = app.states().try_get<meetings::MeetingsState>()) {
    std::shared_ptr<meetings::MeetingSlot> slot;
    {
      // The lock covers only the copy of the slot pointer; that copy keeps the slot alive while
      // the task is spawned without the lock.
      std::lock_guard lock(meetings_state->mutex);
      slot = meetings_state->slot;
    }
    if (slot) {
      // Set before the spawn, so the flag is already true if the task has not run yet, and before
      // slot is moved away in the next statement.
      slot->recorder_attached.store(true);
      tasks.push_back(app.runtime().spawn(
          meetings::meeting_recorder_task(meetings_state, std::move(slot), bus->subscribe(), std::move(store), std::move(recorder)),
          "meeting-recorder"));
    }
  }
  return tasks;
}

StartOutcome start_listening_session(const std::shared_ptr<ListeningState>& state, SessionSetup setup,
                                     std::uint64_t expected_stop_epoch, shell::AppHandle& app) {
  runtime::Runtime& rt = app.runtime();
  runtime::Clock& clock = *state->services.clock;
  // Held until the session is installed, so other holders of this lock see either no new session
  // or a complete one.
  std::lock_guard session_lock(state->session_mutex);
  // A stop raises the epoch before it takes the session lock. If it does so before this check, the
  // start is refused: with 4 expected and 5 found, the outcome is not_started. If it does so
  // later, it waits for the lock and then finds the installed session to stop.
  if (state->stop_epoch.load() != expected_stop_epoch || !is_overlay_mode(app, *state)) return {};
  // Checked before a generation is taken, so a failed start leaves the current generation
  // unchanged.
  if (!setup.backend) {
    return {StartOutcome::Kind::failed, 0, "Audio capture could not start."};
  }

  // fetch_add returns the old value, so a counter at 6 gives generation 7.
  const std::uint64_t generation = state->generation_counter.fetch_add(1) + 1;
  state->current_generation->store(generation);

  auto current = state->current_generation;
  auto inner = std::move(setup.status_sink);
  // The sink compares generations on each call: once generation 8 is current, late updates of
  // session 7 still change its own cell but no longer reach the app.
  auto status = std::make_shared<StatusCell>([current, generation, inner](const ListeningStatus& s) {
    if (current->load() == generation && inner) inner(s);
  });

  auto session = std::make_unique<RunningSession>();
  session->clock = &clock;
  session->generation = generation;
  // This one instant is the common zero for the activity clock, the voice task and the engine;
  // separate readings would shift their times against each other.
  session->started_at = clock.now();
  session->activity = std::make_shared<transcript::ActivityClock>(clock, session->started_at);
  session->store = std::make_shared<transcript::TranscriptStore>();
  session->status = status;
  session->metrics = setup.recorder;
  session->backend = setup.backend;

  {
    // Nested inside the session lock. Code that needs both must take them in this order, or two
    // threads could block each other.
    std::lock_guard lock(state->source_mutex);
    session->capture_source = state->capture_source;
  }
  set_status_source(*status, session->capture_source);

  nlohmann::ordered_json channels = nlohmann::ordered_json::array();
  for (Speaker s : setup.backend->channels()) channels.push_back(audio::speaker_word(s));
  // Recorded before the first task below is spawned, so none of them can write a metric ahead of
  // it.
  setup.recorder->record_metric("session.start", {{"keyterms", setup.keyterm_count},
                                                  {"silence_pause_min", 5},
                                                  {"replay", setup.backend->is_replay()},
                                                  {"channels", channels},
                                                  {"source", session->capture_source ? "process" : "endpoint"}});

  // The initial 2 differs from what the wind-down sets, 1 for an exit and 0 for other stops, so a
  // reader can tell a running session from both.
  session->session_end = std::make_unique<runtime::Watch<std::uint8_t>>(2);
  asr::SttEventSender engine_queue;
  auto bus = transcript::make_session_bus();

  // These handles are kept in the session because the wind-down waits for them.
  session->consumers = setup.spawn_consumers(bus, status, session->store, setup.recorder);
  {
    auto rx = bus->subscribe();
    auto publish = [status](const metrics::SessionStats& stats) { set_session_stats(*status, stats); };
    session->consumers.push_back(
        rt.spawn(metrics::record_bus_metrics(std::move(rx), setup.recorder, std::move(publish)), "metrics-task"));
  }

  // The voice task gets its own receiver and a sender of the engine queue; the "them" supervisor
  // fills its ring for the whole session.
  std::shared_ptr<voices::VoiceAudioRing> voice_ring;
  // Without a voice starter the ring stays null, and the "them" supervisor is given that null.
  if (setup.voice_starter) {
    voice_ring = voices::new_voice_ring(std::chrono::seconds(60));
    session->consumers.push_back(
        setup.voice_starter(bus->subscribe(), engine_queue, voice_ring, setup.recorder, session->started_at));
  }

  // Spawned after the bus subscriptions above; a consumer added below this point could miss the
  // first items.
  session->engine = rt.spawn(transcript::run_transcript_engine(engine_queue, bus, transcript::EngineConfig{},
                                                               session->started_at, session->store, session->activity,
                                                               voices::read_voice_assignments),
                             "transcript-engine");

  // One history object serves both supervisors, which is how "you" can get at the audio of the
  // "them" channel.
  auto history = std::make_shared<SystemAudioHistory>();
  asr::StreamStateSender stream_state;
  for (Speaker channel : {Speaker::Them, Speaker::You}) {
    ControlQueue control;
    // The channels differ in two inputs: only "you" gets a ready echo object, and only "them" gets
    // the voice ring. The control queue is passed as a copy, since the session keeps its own
    // handle to send and close.
    SupervisorInputs inputs{.channel = channel,
                            .control = control,
                            .session_end = session->session_end->reader(),
                            .build_stt = setup.stt_factory(channel, engine_queue, stream_state),
                            .status = status,
                            .metrics = setup.recorder,
                            .history = history,
                            .echo = channel == Speaker::You ? state->services.make_echo() : nullptr,
                            .make_echo = state->services.make_echo,
                            .voices = channel == Speaker::Them ? voice_ring : nullptr,
                            .runtime = &rt,
                            .clock = &clock};
    session->supervisors.push_back(rt.spawn(supervise_channel(std::move(inputs)),
                                            channel == Speaker::Them ? "supervisor-them" : "supervisor-you"));
    // The enum value is the index, so the Speaker values must stay within the bounds of the
    // control array.
    session->control[static_cast<std::size_t>(channel)] = std::move(control);
  }
  // Kept so that the wind-down can close both queues once the supervisors have ended.
  session->engine_queue = engine_queue;
  session->stream_state = stream_state;

  if (setup.limit_starter) {
    session->limit_task = setup.limit_starter(generation, stream_state, session->session_end->reader());
  }
  if (setup.silence_starter) {
    session->silence_task = setup.silence_starter(generation, session->session_end->reader(), session->activity);
  }
  // Made even when settle_call is empty, so the stop path has a hook to announce to and wait on.
  session->settle = std::make_shared<SettleHook>(std::move(setup.settle_call), setup.owed);

  // Comes last because it gives up ownership: from here the state owns the session, and a stop may
  // take it as soon as the lock is released.
  install_listening_session_locked(*state, std::move(session));
  return {StartOutcome::Kind::started, generation, {}};
}

}  // namespace olvarn::listening
