// Session start, channel steps, pauses and stop in virtual time, on capture backends whose devices
// fail to start or never open, with the metrics file read back.
#include "listening/transcription.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/capture_device.hpp"
#include "commands/listening_commands.hpp"
#include "listening/pauses.hpp"
#include "listening/session_stop.hpp"
#include "runtime/clock.hpp"
#include "support/recording_app.hpp"

namespace {

using namespace olvarn;
using namespace std::chrono_literals;
using audio::Speaker;
using listening::ListeningPhase;
using listening::PauseReason;

// NoThreads returns this sentence and the tests expect it back unchanged from set_transcription,
// so a capture error reaches the caller word for word.
constexpr std::string_view kNoThread = "Could not start the audio capture thread.";

// Captures that cannot start at all.
class NoThreads final : public audio::CaptureBackend {
 public:
  // The failure comes back from the call itself, before there is any handle. With NoService the
  // start succeeds and the trouble shows later as a capture issue in the status.
  tl::expected<audio::CaptureHandle, std::string> start(Speaker, audio::CaptureTarget, audio::CaptureSender,
                                                        audio::StopFlag) const override {
    return tl::unexpected(std::string(kNoThread));
  }
  // Both channels are offered and none is listed as unavailable, so a switch gets as far as
  // start() and fails there. The session.start metrics line repeats this list.
  std::vector<Speaker> channels() const override { return {Speaker::Them, Speaker::You}; }
  bool is_replay() const override { return false; }
  std::vector<std::pair<Speaker, std::string>> unavailable() const override { return {}; }
};

// An audio service that is never there: capture threads start, report the issue and keep trying.
class NoService final : public audio::CapturePlatform {
 public:
  // The issue carries the role and target it was asked for, so it ends up on the right channel of
  // the status as NoDevice.
  tl::expected<std::unique_ptr<audio::CaptureDevices>, audio::CaptureIssue> open_devices(
      Speaker role, const audio::CaptureTarget& target) override {
    return tl::unexpected(audio::make_capture_issue(role, target, audio::CaptureIssueKind::NoDevice));
  }
};

// Drives the session code on one context that moves only when a test pumps it or advances the
// virtual clock, while blocking work runs on real threads. A test changes the services before its
// first switch, runs commands through run(), and reads the outcome from the status and from the
// metrics files on disk.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run side by side apart. metric_lines() reads every
    // file below this folder, so leftovers of an earlier run would spoil the counts.
    logs = std::filesystem::temp_directory_path() /
           ("olvarn-listening-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(logs);
    app.log_folder = logs;
    state->services.clock = &clock;
    // The flag is read at each call, so a test can leave the overlay after the state has been
    // registered.
    state->services.overlay_mode = [this] { return overlay.load(); };
    state->services.capture_backend = [] { return std::make_shared<NoThreads>(); };
    app.registry.manage(state);
  }
  void TearDown() override {
    // The runtime goes down before the folder is removed, because its tasks write their metrics
    // there.
    rt.shutdown();
    std::filesystem::remove_all(logs);
  }

  // Runs the context, with the blocking pool's work coming back, until `done` or 5 s.
  bool pump(const std::function<bool()>& done) {
    // 1000 rounds of 5 ms make the 5 s, in real time. The loop never advances the virtual clock,
    // so a test that waits for a timer must call clock.advance() itself.
    for (int i = 0; i < 1000; ++i) {
      clock.run_until_idle();
      // Checked after the context has run and before the sleep, so a condition that already holds
      // costs no waiting.
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  template <class T>
  std::optional<T> run(boost::asio::awaitable<T> body) {
    // The result lives on the heap and is shared with the task: a body that misses the 5 s limit
    // can still write to it after run() has returned. An empty result means the time ran out,
    // which is why tests check the outer value before the inner one.
    auto out = std::make_shared<std::optional<T>>();
    // Body and result are passed as parameters, which the coroutine frame keeps. Captures would
    // stay in this local lambda object, which is gone once run() returns while the task may still
    // be suspended.
    auto task = [](boost::asio::awaitable<T> b, std::shared_ptr<std::optional<T>> o) -> boost::asio::awaitable<void> {
      o->emplace(co_await std::move(b));
    };
    rt.spawn(task(std::move(body), out), "test-body");
    pump([&] { return out->has_value(); });
    return *out;
  }
  // Gives a body without a result a value that run() can hold; true means it finished in time.
  static boost::asio::awaitable<bool> done(boost::asio::awaitable<void> body) {
    co_await std::move(body);
    co_return true;
  }
  // Reads the files afresh on each call; without an event name it returns all lines. Lines of one
  // file keep their written order, but the directory listing promises no order between files, so
  // order checks need a single session.
  std::vector<nlohmann::json> metric_lines(std::string_view event = {}) {
    std::vector<nlohmann::json> out;
    // No session has written anything yet, which counts as no lines; iterating a missing folder
    // would throw.
    if (!std::filesystem::exists(logs / "sessions")) return out;
    for (const auto& file : std::filesystem::directory_iterator(logs / "sessions")) {
      std::ifstream in(file.path());
      for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line);
        if (event.empty() || j["event"] == event) out.push_back(std::move(j));
      }
    }
    return out;
  }

  // With no worker threads, tasks advance only on the test's own thread, through the clock.
  // Declared before the clock and the app, which are built on it, so it is also destroyed after
  // them.
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 0, .blocking_threads = 2}};
  runtime::VirtualClock clock{rt.context()};
  test_support::RecordingApp app{rt};
  std::atomic<bool> overlay{true};
  std::shared_ptr<listening::ListeningState> state = std::make_shared<listening::ListeningState>();
  std::filesystem::path logs;
};

TEST_F(Session, OutsideTheOverlayNothingStartsAndSwitchingOffNeedsNoSession) {
  overlay = false;
  auto on = run(listening::set_transcription(app, state, Speaker::Them, true, {}));
  ASSERT_TRUE(on);
  // The outer value says the call finished, the inner one that it was refused.
  ASSERT_FALSE(*on);
  EXPECT_EQ(on->error(), "Listening is available in meeting overlay mode.");
  auto off = run(listening::set_transcription(app, state, Speaker::You, false, {}));
  // Switching off succeeds even outside the overlay and answers with the idle status; no session
  // is created for it.
  ASSERT_TRUE(off && *off);
  EXPECT_EQ((*off)->state, ListeningPhase::idle);
  EXPECT_FALSE(listening::running_session_generation(*state));
  EXPECT_TRUE(metric_lines().empty());
}

TEST_F(Session, ACaptureThatCannotStartUndoesTheSwitchAndPausesTheSession) {
  auto on = run(listening::set_transcription(app, state, Speaker::Them, true, {"a", "b", "c"}));
  ASSERT_TRUE(on);
  ASSERT_FALSE(*on);
  EXPECT_EQ(on->error(), kNoThread);
  // Generations count from 1, and the failed switch does not take the session away.
  EXPECT_EQ(listening::running_session_generation(*state), 1u);  // the session stays, paused
  const auto status = listening::listening_status_snapshot(*state);
  EXPECT_EQ(status.state, ListeningPhase::paused);
  // The undo leaves no channel on, and the pause that follows carries the reason user although a
  // device failed.
  EXPECT_EQ(status.pauseReason, PauseReason::user);

  const auto start = metric_lines("session.start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["keyterms"], 3);
  EXPECT_EQ(start[0]["silence_pause_min"], 5);
  EXPECT_EQ(start[0]["replay"], false);
  EXPECT_EQ(start[0]["channels"], nlohmann::json::array({"them", "you"}));
  // No application was chosen, so the source is logged as an endpoint; a chosen one is logged as a
  // process.
  EXPECT_EQ(start[0]["source"], "endpoint");
  std::vector<std::string> events;
  for (const auto& line : metric_lines()) {
    // The channel's speech-to-text session had opened on the switch; its own lines are not
    // counted, nor those of the voice task (tested below).
    const std::string event = line["event"];
    if (!event.starts_with("stt.") && !event.starts_with("voices.")) events.push_back(event);
  }
  // The first switch is the request, the second its undo after the device failure; with no channel
  // left on, the pause comes last.
  EXPECT_EQ(events, (std::vector<std::string>{"session.start", "listen.switch", "listen.device_failed",
                                              "listen.switch", "listen.pause"}));
  EXPECT_EQ(metric_lines("listen.device_failed")[0]["undo"], true);
  // Index 1 is the undo, told apart from the user's own switch by its "by" field.
  EXPECT_EQ(metric_lines("listen.switch")[1]["by"], "failure");

  // A second session after a stop gets the next generation and its own file.
  ASSERT_TRUE(run(done(listening::stop_listening(state, rt, &app))));
  EXPECT_EQ(listening::listening_status_snapshot(*state).stopReason, listening::StopReason::user);
  auto again = run(listening::set_transcription(app, state, Speaker::You, true, {}));
  // Only the answer is checked, not success: the backend still refuses to start, yet a new session
  // is opened.
  ASSERT_TRUE(again);
  EXPECT_EQ(listening::running_session_generation(*state), 2u);
  EXPECT_EQ(metric_lines("session.start").size(), 2u);
  // Two starts but one stop, since the second session is still there and is left to TearDown.
  EXPECT_EQ(metric_lines("session.stop").size(), 1u);
}

TEST_F(Session, AStopThatComesWhileACallWaitsForTheLockWins) {
  std::optional<listening::AsyncLock::Guard> held;
  auto hold = [](listening::ListeningState* s, std::optional<listening::AsyncLock::Guard>* out)
      -> boost::asio::awaitable<void> { out->emplace(co_await s->listening_lock.acquire()); };
  rt.spawn(hold(state.get(), &held), "hold");
  // Lets the holder get the lock before the call is spawned; otherwise the call would not have to
  // wait.
  clock.run_until_idle();
  ASSERT_TRUE(held);
  auto reply = std::make_shared<std::optional<tl::expected<listening::ListeningStatus, std::string>>>();
  auto call = [](shell::AppHandle* a, std::shared_ptr<listening::ListeningState> s, decltype(reply) r)
      -> boost::asio::awaitable<void> { r->emplace(co_await listening::set_transcription(*a, s, Speaker::Them, true, {})); };
  rt.spawn(call(&app, state, reply), "call");
  clock.run_until_idle();
  // The call is now suspended in the lock's queue, so the stop below falls between its request and
  // its turn.
  EXPECT_FALSE(reply->has_value());
  listening::end_listening_session(app, listening::StopReason::user);  // no session: only the epoch moves
  held.reset();
  ASSERT_TRUE(pump([&] { return reply->has_value(); }));
  // The overtaken call is answered with a plain idle status, not an error, and it starts no
  // session.
  ASSERT_TRUE(**reply);
  EXPECT_EQ((**reply)->state, ListeningPhase::idle);
  EXPECT_FALSE(listening::running_session_generation(*state));
  EXPECT_EQ(state->stop_epoch.load(), 1u);
}

TEST_F(Session, TheListeningLockPassesToItsWaitersInArrivalOrder) {
  // Waiters a, b, c, d queue behind a holder; b is cancelled while it waits. The holder lets go
  // and at once asks again: it comes after every earlier waiter, and b's turn passes on.
  auto& lock = state->listening_lock;
  std::vector<std::string> order;
  std::optional<listening::AsyncLock::Guard> held;
  auto hold = [](listening::AsyncLock* l, std::optional<listening::AsyncLock::Guard>* out)
      -> boost::asio::awaitable<void> { out->emplace(co_await l->acquire()); };
  auto take = [](listening::AsyncLock* l, std::vector<std::string>* seen, std::string name)
      -> boost::asio::awaitable<void> {
    auto guard = co_await l->acquire();
    seen->push_back(std::move(name));
  };
  rt.spawn(hold(&lock, &held), "hold");
  clock.run_until_idle();
  ASSERT_TRUE(held);
  std::vector<runtime::TaskHandle> waiters;
  for (const char* name : {"a", "b", "c", "d"}) {
    waiters.push_back(rt.spawn(take(&lock, &order, name), name));
    // Running to idle after each spawn puts every waiter in the queue before the next one asks,
    // which fixes the order as a, b, c, d.
    clock.run_until_idle();
  }
  waiters[1].abort();
  // The cancelled waiter unwinds here, while the lock is still held, so b leaves the queue before
  // any turn is handed on.
  clock.run_until_idle();
  ASSERT_TRUE(waiters[1].is_finished());
  EXPECT_TRUE(order.empty());
  auto again = [](std::optional<listening::AsyncLock::Guard>* guard, listening::AsyncLock* l,
                  std::vector<std::string>* seen) -> boost::asio::awaitable<void> {
    // There is no suspension between letting go and asking again, so a lock that let a quick
    // caller overtake would put "again" first.
    guard->reset();
    auto next = co_await l->acquire();
    seen->push_back("again");
  };
  rt.spawn(again(&held, &lock, &order), "again");
  // Four names are a, c, d and again; b was cancelled before its turn and never writes one.
  ASSERT_TRUE(pump([&] { return order.size() == 4; }));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "d", "again"}));
  // Nothing is left holding it.
  rt.spawn(hold(&lock, &held), "hold again");
  // The task "again" emptied this guard, so a value in it now proves a fresh acquire, which a turn
  // lost on the cancelled waiter would block.
  ASSERT_TRUE(pump([&] { return held.has_value(); }));
}

TEST_F(Session, FiveMinutesWithoutSpeechPauseTheSessionAndAUserSwitchResumesIt) {
  // These captures start and keep trying, so the switch succeeds and the session runs on without
  // any audio.
  state->services.capture_backend = [] { return audio::make_live_capture_backend(std::make_shared<NoService>()); };
  auto on = run(listening::set_transcription(app, state, Speaker::You, true, {}));
  ASSERT_TRUE(on && *on) << (on && !*on ? on->error() : "");
  auto status = listening::listening_status_snapshot(*state);
  EXPECT_TRUE(status.transcribe.you);
  EXPECT_EQ(status.channel(Speaker::You).captureIssue, audio::CaptureIssueKind::NoDevice);

  // 290 s is 10 s short of the five minutes and must not pause; the next 20 s bring the total to
  // 310 s, just past them.
  clock.advance(290s);
  EXPECT_TRUE(metric_lines("listen.pause").empty());
  clock.advance(20s);
  ASSERT_TRUE(pump([&] { return metric_lines("listen.pause").size() == 1; }));
  const auto pause = metric_lines("listen.pause")[0];
  EXPECT_EQ(pause["reason"], "silence");
  // The pause line records which channels were on when it struck, here only "you".
  EXPECT_EQ(pause["them"], false);
  EXPECT_EQ(pause["you"], true);
  // The pause switches the channel off with a logged switch of its own, marked as made by silence
  // and not by the user.
  EXPECT_EQ(metric_lines("listen.switch").back()["by"], "silence");
  status = listening::listening_status_snapshot(*state);
  EXPECT_EQ(status.state, ListeningPhase::paused);
  EXPECT_EQ(status.pauseReason, PauseReason::silence);

  // Paused: further silence changes nothing; the user's switch resumes the same session.
  clock.advance(600s);
  EXPECT_EQ(metric_lines("listen.pause").size(), 1u);
  // The other channel is switched on this time: any user switch resumes, not just the one that was
  // paused.
  auto resumed = run(listening::set_transcription(app, state, Speaker::Them, true, {}));
  ASSERT_TRUE(resumed && *resumed);
  EXPECT_EQ(listening::running_session_generation(*state), 1u);
  EXPECT_FALSE((*resumed)->pauseReason);
  EXPECT_EQ(metric_lines("listen.resume").size(), 1u);
  ASSERT_TRUE(run(done(listening::stop_listening(state, rt, &app))));
}

TEST_F(Session, ALimitRefusedByTheServerPausesWithItsSentence) {
  state->services.capture_backend = [] { return audio::make_live_capture_backend(std::make_shared<NoService>()); };
  auto on = run(listening::set_transcription(app, state, Speaker::Them, true, {}));
  ASSERT_TRUE(on && *on);
  std::optional<asr::StreamStateSender> queue;
  {
    std::lock_guard lock(state->session_mutex);
    // The sender is copied out under the mutex and used after its release, so the session code is
    // free to take the mutex while it handles the update.
    queue = state->session->stream_state;
  }
  ASSERT_TRUE(queue);
  // Stands for the update a speech-to-text stream sends when its limit is reached, so the test
  // needs no server.
  queue->push(asr::StreamStateUpdate{Speaker::Them, asr::TranscriptionLimit::SpendingCapReached});
  ASSERT_TRUE(pump([&] { return metric_lines("listen.pause").size() == 1; }));
  EXPECT_EQ(metric_lines("listen.pause")[0]["reason"], "limit");
  const auto status = listening::listening_status_snapshot(*state);
  EXPECT_EQ(status.pauseReason, PauseReason::limit);
  EXPECT_EQ(status.limit, asr::TranscriptionLimit::SpendingCapReached);
  EXPECT_EQ(status.message,
            "You've reached your extra-usage limit. Raise it in Plan and usage, or wait for your hours to reset.");
  ASSERT_TRUE(run(done(listening::stop_listening(state, rt, &app))));
  EXPECT_FALSE(listening::is_listening_busy(*state));
}

TEST_F(Session, ChoosingAnApplicationRestartsTheThemCaptureWithAnEchoReference) {
  state->services.capture_backend = [] { return audio::make_live_capture_backend(std::make_shared<NoService>()); };
  // A full path is not an id the session accepts, and the refusal comes before any session exists.
  auto refused = run(listening::set_capture_source(app, state, std::string("C:\\apps\\zoom.exe")));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error(), "Olvarn doesn't know that app. Pick one from the list.");

  auto on = run(listening::set_transcription(app, state, Speaker::You, true, {}));
  ASSERT_TRUE(on && *on);
  {
    std::lock_guard lock(state->session_mutex);
    EXPECT_FALSE(state->session->slot(Speaker::Them).reference);  // all system audio: no reference
  }
  // Blanks around the id and its letter case do not matter: "  Zoom.EXE " becomes "zoom.exe".
  auto chosen = run(listening::set_capture_source(app, state, std::string("  Zoom.EXE ")));
  ASSERT_TRUE(chosen && *chosen) << (chosen && !*chosen ? chosen->error() : "");
  EXPECT_EQ((*chosen)->source.kind, listening::StatusSource::Kind::app);
  EXPECT_EQ((*chosen)->source.id, "zoom.exe");
  EXPECT_EQ((*chosen)->source.name, "Zoom");  // not running here: the name comes from the id
  {
    std::lock_guard lock(state->session_mutex);
    EXPECT_EQ(state->session->capture_source, (listening::CaptureSource{{"zoom.exe", "Zoom"}}));
    // Only "you" was switched on, yet the "them" side has a capture: the switches govern
    // transcription, not whether a side is captured.
    EXPECT_TRUE(state->session->slot(Speaker::Them).capture);
    EXPECT_TRUE(state->session->slot(Speaker::Them).reference);  // the system audio as echo reference
  }
  const auto sources = metric_lines("listen.source");
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0]["kind"], "process");
  // The one line is from switching "you" on above.
  EXPECT_EQ(metric_lines("listen.switch").size(), 1u);  // the restart switched nothing

  // The same choice again changes nothing but is still answered and emitted.
  const auto emitted = [&] {
    std::lock_guard lock(app.mutex);
    return std::count_if(app.texts.begin(), app.texts.end(),
                         [](const auto& t) { return t.first == "vyr:listening-status"; });
  };
  // Counted just before the repeated choice, because the earlier steps emitted statuses too.
  const auto before = emitted();
  auto again = run(listening::set_capture_source(app, state, std::string("zoom.exe")));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(metric_lines("listen.source").size(), 1u);
  EXPECT_EQ(emitted(), before + 1);
  ASSERT_TRUE(run(done(listening::stop_listening(state, rt, &app))));
}

// The session's voice task, found among its bus consumers.
runtime::TaskHandle voice_task(listening::ListeningState& state) {
  // The handle is returned by value, so tests can still query the task after the stop has taken
  // the session away. Without a session or a voice task the handle is empty, so callers check its
  // name first.
  std::lock_guard lock(state.session_mutex);
  if (!state.session) return {};
  for (const auto& task : state.session->consumers)
    if (task.name() == "voices") return task;
  return {};
}

TEST_F(Session, WithoutASpeakerModelTheVoiceTaskStartsWithTheSessionAndSwitchesOff) {
  auto on = run(listening::set_transcription(app, state, Speaker::Them, true, {}));
  // The default backend refuses the capture, so the switch itself fails; the session it opened
  // stays, and its voice task with it.
  ASSERT_TRUE(on);
  const auto task = voice_task(*state);
  ASSERT_EQ(task.name(), "voices");
  ASSERT_TRUE(pump([&] { return task.is_finished(); }));
  const auto off = metric_lines("voices.off");
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0]["reason"], "no_model");
  ASSERT_TRUE(run(done(listening::stop_listening(state, rt, &app))));
  // A task that switched itself off has nothing to sum up, so the later stop adds no summary line.
  EXPECT_TRUE(metric_lines("voices.summary").empty());
}

#ifdef OLVARN_MAKE_MODELS
// A session whose resource folder holds a speaker model; each test generates its own.
class VoiceSession : public Session {
 protected:
  void SetUp() override {
    // Must come first: it empties the log folder, and the models are then written below it, so
    // TearDown removes them as well.
    Session::SetUp();
    const auto models = logs / "models";
    std::filesystem::create_directories(models);
    const std::string cmd = std::string("'") + OLVARN_VOICES_PYTHON + "' '" + OLVARN_MAKE_MODELS + "' '" +
                            models.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    app.resource_folder = logs / "resources";
    std::filesystem::create_directories(app.resource_folder / "voices");
    std::filesystem::copy_file(models / "bias_1x192.onnx", app.resource_folder / "voices" / "speaker-embedding.onnx");
  }

  // Starts a session and waits until its voice task has its model.
  runtime::TaskHandle start_with_model() {
    // EXPECT is used because ASSERT cannot be used in a function that returns a value. Callers
    // therefore check HasFailure() before they go on.
    auto on = run(listening::set_transcription(app, state, Speaker::Them, true, {}));
    EXPECT_TRUE(on);
    const auto task = voice_task(*state);
    EXPECT_EQ(task.name(), "voices");
    EXPECT_TRUE(pump([&] { return !metric_lines("voices.ready").empty(); }));
    EXPECT_FALSE(task.is_finished());
    return task;
  }
};

TEST_F(VoiceSession, TheStopEndsTheVoiceTaskBeforeTheSummaryAndLeavesNoTask) {
  const auto task = start_with_model();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(run(done(listening::stop_listening(state, rt, &app))));
  EXPECT_TRUE(task.is_finished());
  // Completed shows that the task ran to its own end and was not aborted by the stop.
  EXPECT_EQ(task.end(), runtime::TaskEnd::Completed);
  std::vector<std::string> order;
  for (const auto& line : metric_lines()) {
    const std::string event = line["event"];
    if (event.starts_with("voices.") || event == "session.stop") order.push_back(event);
  }
  // The stop waits for the voice task's summary before it writes session.stop, so that line closes
  // the file.
  EXPECT_EQ(order, (std::vector<std::string>{"voices.ready", "voices.summary", "session.stop"}));
  EXPECT_EQ(rt.live_tasks(), 0u);
}

TEST_F(VoiceSession, ASessionWhoseEngineIsCancelledEndsTheVoiceTaskToo) {
  const auto task = start_with_model();
  ASSERT_FALSE(HasFailure());
  {
    std::lock_guard lock(state->session_mutex);
    // Only the engine is cancelled; the voice task must notice the closed bus by itself, as no
    // stop has been asked for yet.
    state->session->engine.abort();  // the engine closes the bus as it unwinds
  }
  ASSERT_TRUE(pump([&] { return task.is_finished(); }));
  EXPECT_EQ(task.end(), runtime::TaskEnd::Completed);
  EXPECT_EQ(metric_lines("voices.summary").size(), 1u);
  // A stop must still finish when the engine is already gone.
  ASSERT_TRUE(run(done(listening::stop_listening(state, rt, &app))));
}
#endif

TEST(RenderSamples, OnlyWellFormedTurnsAndLatenciesInRangeAreKept) {
  using commands::is_valid_turn_id;
  // A valid id is "them" or "you" and two numbers joined by single dashes; ten digits are still
  // accepted for the first number.
  for (const char* good : {"them-1-2", "you-0-0", "you-1234567890-1"}) EXPECT_TRUE(is_valid_turn_id(good)) << good;
  // In turn: a number missing, an unknown side, eleven digits, an empty last number, a number too
  // many, an empty first number, and a letter for a digit.
  for (const char* bad : {"them-1", "they-1-2", "you-12345678901-1", "you-1-", "you-1-2-3", "you--1", "you-a-1"}) {
    EXPECT_FALSE(is_valid_turn_id(bad)) << bad;
  }
  // The first sample sits on both bounds, 0 and 60000, and is kept. The others fall to a negative
  // latency, a malformed id, and 60000.5, just over the upper bound.
  const auto kept = commands::accepted_render_samples(
      {{"them-1-1", true, 0, 60000}, {"them-1-2", true, -1, 5}, {"bad", true, 1, 1}, {"you-2-1", false, 1, 60000.5}});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].turnId, "them-1-1");
}

}  // namespace
