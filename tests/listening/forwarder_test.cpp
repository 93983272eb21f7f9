// The transcript forwarder in virtual time: the partial throttle, finals at once, latencies into
// the status, the resynchronisation after a lag, and the end.
#include "listening/forwarder.hpp"

#include <gtest/gtest.h>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/recording_app.hpp"

namespace {

using namespace olvarn;
using namespace std::chrono_literals;
using transcript::TranscriptTurn;
using transcript::TurnUpdated;
using audio::Speaker;

// Runs the forwarder against a recording app and a virtual clock, so throttling can be checked to
// the millisecond without waiting. The fixture starts the forwarder on a bus subscription; tests
// build turns with turn(), put events on the bus and move the clock, and sent() reads back the
// transcript texts that reached the app. Other results are read from the shared status cell or
// from the recorded events. Nothing is delivered until the clock is advanced or run until idle, so
// each check follows one of those calls.
TranscriptTurn turn(const char* id, Speaker speaker, const char* text, bool final_turn) {
  TranscriptTurn t;
  t.turnId = id;
  t.speaker = speaker;
  t.text = text;
  t.isFinal = final_turn;
  return t;
}

class Forwarder : public ::testing::Test {
 protected:
  // The subscription is made before a test sends anything, and running until idle lets the
  // forwarder start and wait for events.
  void SetUp() override {
    rt.spawn(listening::forward_transcript(&app, bus->subscribe(), status, store, recorder), "forwarder");
    clock.run_until_idle();
  }
  // The forwarder holds a plain pointer to app, so it is ended here, before the members are
  // destroyed.
  void TearDown() override { rt.shutdown(); }

  // The texts sent as "vyr:transcript", in order.
  std::vector<std::string> sent() {
    // app.texts is shared with the app's sending side and is read under its mutex.
    std::lock_guard lock(app.mutex);
    std::vector<std::string> out;
    for (const auto& [event, text] : app.texts) {
      if (event == "vyr:transcript") out.push_back(nlohmann::json::parse(text)["text"].get<std::string>());
    }
    return out;
  }
  void send_at(runtime::Clock::duration at, TranscriptTurn t) {
    // The time is an offset from the start, not from the last call: after 30 ms, send_at(60ms)
    // advances 30 ms. Offsets must therefore not go backwards within a test.
    clock.advance(at - (clock.now() - start));
    bus->send(TurnUpdated{std::move(t)});
    clock.run_until_idle();
  }

  // Declared first because the clock and app are built from it, and members are initialised in
  // order of declaration.
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1}};
  runtime::VirtualClock clock{rt.context()};
  runtime::Clock::time_point start = clock.now();
  test_support::RecordingApp app{rt};
  std::shared_ptr<transcript::SessionBus> bus = transcript::make_session_bus();
  std::shared_ptr<listening::StatusCell> status = std::make_shared<listening::StatusCell>(nullptr);
  std::shared_ptr<transcript::TranscriptStore> store = std::make_shared<transcript::TranscriptStore>();
  std::shared_ptr<metrics::MetricsRecorder> recorder =
      metrics::new_metrics_recorder(std::nullopt, std::chrono::system_clock::now(), clock);
};

TEST_F(Forwarder, PartialsAreThrottledPerSpeakerAndFinalsGoAtOnce) {
  // The first partial of a speaker goes out at once and opens a 100 ms window. Those at 30, 60 and
  // 90 ms are held, each replacing the one before, so "a b" and "a b c" are never sent.
  send_at(0ms, turn("them-1-1", Speaker::Them, "a", false));
  send_at(30ms, turn("them-1-1", Speaker::Them, "a b", false));
  send_at(60ms, turn("them-1-1", Speaker::Them, "a b c", false));
  send_at(70ms, turn("you-1-1", Speaker::You, "x", false));  // another speaker is not held up
  send_at(90ms, turn("them-1-1", Speaker::Them, "a b c d", false));
  EXPECT_EQ(sent(), (std::vector<std::string>{"a", "x"}));
  clock.advance(10ms);  // the tick at 100 ms: 100 ms since the first "them" partial
  EXPECT_EQ(sent(), (std::vector<std::string>{"a", "x", "a b c d"}));

  // A held partial is dropped when its final arrives first.
  send_at(120ms, turn("you-1-1", Speaker::You, "x y", false));
  // The partial at 120 ms is held because "x" went out at 70 ms. The final doesn't wait for that
  // window, and the long advance shows that the held text doesn't follow it.
  send_at(140ms, turn("you-1-1", Speaker::You, "x y z", true));
  clock.advance(200ms);
  EXPECT_EQ(sent(), (std::vector<std::string>{"a", "x", "a b c d", "x y z"}));

  // The payload carries the turn's fields and the emission time.
  std::lock_guard lock(app.mutex);
  const auto last = nlohmann::json::parse(app.texts.back().second);
  EXPECT_EQ(last["turnId"], "you-1-1");
  EXPECT_EQ(last["isFinal"], true);
  EXPECT_FALSE(last.contains("confidence"));
  // The emission time changes from run to run, so only a lower bound is checked.
  EXPECT_GT(last["emittedAtMs"].get<std::uint64_t>(), 1'600'000'000'000u);
}

TEST_F(Forwarder, ANewerPartialReplacesTheHeldOneAndTheEndDropsIt) {
  send_at(0ms, turn("them-1-1", Speaker::Them, "one", false));
  send_at(20ms, turn("them-1-1", Speaker::Them, "one two", false));
  // The window belongs to the speaker, not the turn: a partial of the next turn takes the place of
  // the held "one two", and at 100 ms only "next" goes out.
  send_at(40ms, turn("them-1-2", Speaker::Them, "next", false));
  clock.advance(60ms);
  EXPECT_EQ(sent(), (std::vector<std::string>{"one", "next"}));
  send_at(130ms, turn("them-1-2", Speaker::Them, "next turn", false));
  // "next turn" is still held here, 30 ms after the last send, and the end discards it instead of
  // flushing it.
  bus->send(transcript::End{});
  clock.advance(200ms);
  EXPECT_EQ(sent(), (std::vector<std::string>{"one", "next"}));
}

TEST_F(Forwarder, LatenciesReachTheStatusOnlyForTranscribedChannels) {
  // Switches on transcription for one channel only. The 300 sent for the other must then leave its
  // latency unset.
  status->update([](listening::ListeningStatus& s, listening::StatusCell::Internals&) { s.transcribe.them = true; });
  bus->send(transcript::Latency{420, Speaker::Them});
  bus->send(transcript::Latency{300, Speaker::You});
  bus->send(transcript::Speech{Speaker::You, true});
  clock.run_until_idle();
  const auto s = status->snapshot();
  EXPECT_EQ(s.channel(Speaker::Them).latencyMs, 420u);
  EXPECT_FALSE(s.channel(Speaker::You).latencyMs);
  std::lock_guard lock(app.mutex);
  ASSERT_FALSE(app.texts.empty());
  // Speech events are passed on even for a channel that isn't transcribed.
  EXPECT_EQ(app.texts.back(), (std::pair<std::string, std::string>{"vyr:speech", R"({"speaker":"you","started":true})"}));
}

TEST_F(Forwarder, AfterFallingBehindTheRecentTurnsAreSentAgain) {
  // These turns go into the store and not onto the bus, so the texts found below can only come
  // from the resynchronisation.
  for (int i = 0; i < 3; ++i) {
    (void)store->write()->upsert_turn(turn(("them-1-" + std::to_string(i)).c_str(), Speaker::Them, "stored", true));
  }
  // 1024 + 37 events before the forwarder reads any: it missed 37.
  for (int i = 0; i < 1024 + 37; ++i) bus->send(transcript::Speech{Speaker::Them, true});
  clock.run_until_idle();
  EXPECT_EQ(sent(), (std::vector<std::string>{"stored", "stored", "stored"}));
}

}  // namespace
