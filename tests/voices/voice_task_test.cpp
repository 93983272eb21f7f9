// The voice task on real parts: espeak-ng speech of two speakers in a real voice ring, finished
// turns on a real session bus, a generated speaker model on ONNX Runtime, the real transcript
// engine writing the persons into its store, and the metrics read back from the session's file.
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "python_support.hpp"
#include "transcript/engine.hpp"
#include "voices/mod.hpp"

namespace {

using namespace olvarn;
using namespace std::chrono_literals;
using transcript::TranscriptTurn;

std::filesystem::path fixtures() {
  static const std::filesystem::path dir = [] {
    auto d = voices_test::scratch_dir("voice_task_fixtures");
    voices_test::run_script(OLVARN_MAKE_VOICE_FIXTURES, {d.string()});
    voices_test::run_script(OLVARN_MAKE_MODELS, {d.string()});
    return d;
  }();
  return dir;
}

// The generated speech and models go with the test program.
class FixtureCleanup : public ::testing::Environment {
 public:
  void TearDown() override { std::filesystem::remove_all(fixtures()); }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new FixtureCleanup);

std::vector<std::int16_t> speech(const std::string& name) {
  const auto file = fixtures() / (name + ".raw");
  std::vector<std::int16_t> samples(std::filesystem::file_size(file) / sizeof(std::int16_t));
  std::ifstream(file, std::ios::binary)
      .read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(std::int16_t)));
  return samples;
}

std::uint64_t ms_of(std::size_t samples) { return samples * 1000 / 16000; }

// Waits a bounded time for a condition another thread makes true.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TranscriptTurn them_turn(std::uint32_t connection, std::uint32_t number, std::optional<std::uint32_t> voice,
                         std::uint64_t start_ms, std::uint64_t end_ms) {
  TranscriptTurn turn;
  turn.turnId = transcript::make_turn_id(asr::Speaker::Them, connection, number);
  turn.speaker = asr::Speaker::Them;
  turn.text = "words of the turn";
  turn.isFinal = true;
  turn.startMs = start_ms;
  turn.endMs = end_ms;
  turn.voice = voice;
  return turn;
}

// One session's worth of the task's surroundings.
class VoiceTask : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fixtures().empty());
    sessions = voices_test::scratch_dir("voice_task_metrics_" + std::string(
        ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    auto file = metrics::create_metrics_file(sessions, std::chrono::system_clock::now());
    ASSERT_TRUE(file) << file.error();
    recorder = metrics::new_metrics_recorder(std::move(*file), std::chrono::system_clock::now());
  }
  void TearDown() override {
    rt.shutdown();
    std::filesystem::remove_all(sessions);
  }

  void start(std::optional<std::filesystem::path> model) {
    task = voices::start_voices(rt, std::move(model))(bus->subscribe(), engine, ring, recorder, session_start);
  }

  // Puts the samples into the ring as 20 ms chunks captured from `at_ms` after the session start.
  void play(const std::vector<std::int16_t>& samples, std::uint64_t at_ms) {
    for (std::size_t i = 0; i < samples.size(); i += 320) {
      const std::size_t n = std::min<std::size_t>(320, samples.size() - i);
      const auto at = session_start + std::chrono::milliseconds(at_ms) + std::chrono::microseconds(i * 1000000 / 16000);
      ring->push_chunk(at, std::span(samples).subspan(i, n));
    }
  }

  void finish_turn(const TranscriptTurn& turn) { (void)bus->send(transcript::TurnClosed{{}, turn}); }

  bool ended() { return eventually([&] { return task.is_finished(); }); }

  std::vector<nlohmann::json> metrics_lines() {
    std::vector<nlohmann::json> lines;
    std::ifstream in(*recorder->path());
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
  std::vector<nlohmann::json> voices_lines(const std::string& event) {
    std::vector<nlohmann::json> out;
    for (auto& line : metrics_lines())
      if (line["event"] == event) out.push_back(line);
    return out;
  }

  runtime::Runtime rt;
  std::shared_ptr<transcript::SessionBus> bus = transcript::make_session_bus();
  asr::SttEventSender engine;
  std::shared_ptr<voices::VoiceAudioRing> ring = voices::new_voice_ring(60s);
  std::shared_ptr<metrics::MetricsRecorder> recorder;
  asr::Instant session_start = std::chrono::steady_clock::now();
  std::filesystem::path sessions;
  runtime::TaskHandle task;
};

TEST_F(VoiceTask, TwoSpeakersBecomeTwoPersonsOnTheEnginesTurns) {
  // The real engine reads the task's items; its store holds the turns the task is told about.
  auto store = std::make_shared<transcript::TranscriptStore>();
  auto watcher = bus->subscribe();
  auto engine_task = rt.spawn(transcript::run_transcript_engine(engine, bus, transcript::EngineConfig{}, session_start,
                                                                store, nullptr, voices::read_voice_assignments),
                              "transcript-engine");
  start(fixtures() / "speaker_std.onnx");

  // Connection 1 labels speaker A voice 1 and speaker B voice 2; connection 2 (after a reconnect)
  // hears speaker A again under voice 1. Turns alternate, one sentence each.
  struct Spoken {
    std::uint32_t connection, voice;
    std::string clip;
  };
  const std::vector<Spoken> spoken = {{1, 1, "A0"}, {1, 2, "B0"}, {1, 1, "A1"}, {1, 2, "B1"},
                                      {1, 1, "A2"}, {1, 2, "B2"}, {2, 1, "A3"}, {2, 1, "A0"}};
  std::vector<TranscriptTurn> turns;
  std::uint64_t at = 500;
  for (std::size_t i = 0; i < spoken.size(); ++i) {
    const auto samples = speech(spoken[i].clip);
    play(samples, at);
    turns.push_back(them_turn(spoken[i].connection, static_cast<std::uint32_t>(i + 1), spoken[i].voice, at,
                              at + ms_of(samples.size())));
    store->write()->upsert_turn(turns.back());
    at += ms_of(samples.size()) + 300;
  }
  for (const auto& turn : turns) finish_turn(turn);

  auto persons = [&] {
    std::map<std::string, std::optional<std::uint32_t>> out;
    if (auto reader = store->read())
      for (const auto& t : (*reader)->turns()) out[t.turnId] = t.person;
    return out;
  };
  ASSERT_TRUE(eventually([&] { return voices_lines("voices.print").size() == spoken.size(); }))
      << voices_lines("voices.print").size() << " prints";
  ASSERT_TRUE(eventually([&] { return persons().at(turns.back().turnId).has_value(); }));

  // Every turn of A carries A's person and every turn of B another one, across both connections.
  const auto assigned = persons();
  const auto person_a = assigned.at(turns[0].turnId);
  const auto person_b = assigned.at(turns[1].turnId);
  ASSERT_TRUE(person_a && person_b);
  EXPECT_NE(*person_a, *person_b);
  EXPECT_EQ((std::set<std::uint32_t>{*person_a, *person_b}), (std::set<std::uint32_t>{1, 2}));
  for (std::size_t i = 0; i < spoken.size(); ++i) {
    EXPECT_EQ(assigned.at(turns[i].turnId), spoken[i].clip[0] == 'A' ? person_a : person_b) << spoken[i].clip;
  }

  // The session ends as a session does: the engine's input closes, it sends End, the task sums up.
  engine.close();
  ASSERT_TRUE(ended());
  ASSERT_TRUE(eventually([&] { return engine_task.is_finished(); }));

  const auto decides = voices_lines("voices.decide");
  ASSERT_EQ(decides.size(), 3u);
  EXPECT_EQ(decides[0]["new_person"], true);  // the session's first person: nobody to compare with
  EXPECT_TRUE(decides[0]["score"].is_null());
  EXPECT_EQ(decides[1]["new_person"], true);  // the other voice of connection 1 is not alike
  EXPECT_LT(decides[1]["score"].get<double>(), 0.65);
  EXPECT_EQ(decides[2]["new_person"], false);  // A on connection 2 is matched to A's person
  EXPECT_GE(decides[2]["score"].get<double>(), 0.5);
  for (const auto& d : decides) EXPECT_EQ(d["merged"], false);
  for (const auto& p : voices_lines("voices.print")) {
    EXPECT_GE(p["speech_ms"].get<std::uint64_t>(), 1000u);
    EXPECT_LE(p["speech_ms"].get<std::uint64_t>(), 8000u);
  }

  const auto summary = voices_lines("voices.summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["people"], 2);
  EXPECT_EQ(summary[0]["tracks"], 3);
  EXPECT_EQ(summary[0]["undecided"], 0);
  EXPECT_EQ(summary[0]["decisions"], 3);
  EXPECT_EQ(summary[0]["new_people"], 2);
  EXPECT_EQ(summary[0]["merges"], 0);
  EXPECT_EQ(summary[0]["prints"], 8);
  EXPECT_EQ(summary[0]["failed"], 0);
  EXPECT_TRUE(summary[0]["print_ms_avg"].is_number_unsigned());
  EXPECT_EQ(voices_lines("voices.ready").size(), 1u);

  // A snapshot reached the bus with every print that decided something and with every fifth
  // print; the last one lists both persons with their similarities.
  std::size_t expected_snapshots = 0;
  std::size_t prints = 0;
  bool decided = false;
  for (const auto& line : metrics_lines()) {
    if (line["event"] == "voices.print") {
      if (prints > 0 && (decided || prints % 5 == 0)) ++expected_snapshots;
      ++prints;
      decided = false;
    }
    if (line["event"] == "voices.decide") decided = true;
  }
  if (prints > 0 && (decided || prints % 5 == 0)) ++expected_snapshots;
  std::vector<std::shared_ptr<const voices::PeopleSnapshot>> snapshots;
  for (auto event = watcher.try_recv(); event; event = watcher.try_recv()) {
    if (const auto* people = std::get_if<transcript::People>(&*event)) snapshots.push_back(people->snapshot);
  }
  ASSERT_EQ(snapshots.size(), expected_snapshots);
  const auto& last = *snapshots.back();
  EXPECT_EQ(last.persons, (std::vector<std::uint32_t>{1, 2}));
  ASSERT_EQ(last.scores.size(), 2u);
  EXPECT_EQ(last.scores[0][0], 1.0F);
  EXPECT_EQ(last.scores[1][1], 1.0F);
  EXPECT_EQ(last.scores[0][1], last.scores[1][0]);
  EXPECT_LT(last.scores[0][1], 0.65F);
}

// Turns the task must leave alone, and the one it tries and fails: each in a session of its own.
TEST_F(VoiceTask, TurnsItCannotUseAreSkippedAndAShortPrintFails) {
  const auto sentence = speech("A1");  // about 5 s
  const std::uint64_t length = ms_of(sentence.size());
  std::vector<std::int16_t> loud(16000);  // one second, every frame voiced
  for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = static_cast<std::int16_t>((i % 40 < 20) ? 9000 : -9000);
  std::vector<std::int16_t> mostly_silent(48000, 0);  // 3 s with 0.9 s of speech in it
  std::copy_n(sentence.begin() + 8000, 14400, mostly_silent.begin() + 16000);
  std::vector<std::int16_t> twelve_seconds;
  for (const char* clip : {"A0", "A1", "A2"}) {
    const auto s = speech(clip);
    twelve_seconds.insert(twelve_seconds.end(), s.begin(), s.end());
  }

  struct Case {
    std::string name;
    const std::vector<std::int16_t>* audio;
    std::function<void(TranscriptTurn&)> change;
    std::uint64_t prints, failed;
    std::uint64_t played_ms = 0;  // how much of the audio reaches the ring; 0: all of it
  };
  const std::vector<Case> cases = {
      {"usable", &sentence, [](TranscriptTurn&) {}, 1, 0},
      {"you", &sentence, [](TranscriptTurn& t) { t.speaker = asr::Speaker::You; }, 0, 0},
      {"partial", &sentence, [](TranscriptTurn& t) { t.isFinal = false; }, 0, 0},
      {"blank text", &sentence, [](TranscriptTurn& t) { t.text = " \u3000\t"; }, 0, 0},
      {"no voice label", &sentence, [](TranscriptTurn& t) { t.voice.reset(); }, 0, 0},
      {"no connection", &sentence, [](TranscriptTurn& t) { t.turnId = "them-x-1"; }, 0, 0},
      {"999 ms", &sentence, [](TranscriptTurn& t) { t.endMs = t.startMs + 999; }, 0, 0},
      {"85 % in the ring", &sentence, [](TranscriptTurn&) {}, 0, 0, length * 85 / 100},
      {"0.9 s voiced", &mostly_silent, [](TranscriptTurn&) {}, 0, 0},
      {"1000 ms, all voiced", &loud, [](TranscriptTurn&) {}, 0, 1},
      {"12 s", &twelve_seconds, [](TranscriptTurn& t) { t.endMs = t.startMs + 12000; }, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus = transcript::make_session_bus();
    ring = voices::new_voice_ring(60s);
    auto file = metrics::create_metrics_file(sessions / c.name, std::chrono::system_clock::now());
    ASSERT_TRUE(file) << file.error();
    recorder = metrics::new_metrics_recorder(std::move(*file), std::chrono::system_clock::now());
    start(fixtures() / "speaker_std.onnx");

    std::vector<std::int16_t> played = *c.audio;
    if (c.played_ms > 0) played.resize(c.played_ms * 16);
    play(played, 1000);
    auto turn = them_turn(3, 1, 1, 1000, 1000 + ms_of(c.audio->size()));
    c.change(turn);
    finish_turn(turn);
    (void)bus->send(transcript::End{});
    ASSERT_TRUE(ended());

    const auto summary = voices_lines("voices.summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["prints"], c.prints);
    EXPECT_EQ(summary[0]["failed"], c.failed);
    if (c.prints == 0) {
      EXPECT_TRUE(summary[0]["print_ms_avg"].is_null());
      EXPECT_EQ(summary[0]["print_ms_max"], 0);
    } else {
      // Only the turn's first 8 s are cut from the ring.
      EXPECT_LE(voices_lines("voices.print").at(0)["speech_ms"].get<std::uint64_t>(), 8000u);
    }
  }
}

TEST_F(VoiceTask, WithoutAUsableModelTheTaskSwitchesOffAndWritesNoSummary) {
  const std::vector<std::pair<std::optional<std::filesystem::path>, std::string>> cases = {
      {std::nullopt, "no_model"},
      {fixtures() / "text.onnx", "model_unreadable"},
      {fixtures() / "int_input.onnx", "model_invalid"},
      {fixtures() / "zero_warmup.onnx", "model_unrunnable"},
  };
  for (const auto& [model, reason] : cases) {
    SCOPED_TRACE(reason);
    auto file = metrics::create_metrics_file(sessions / reason, std::chrono::system_clock::now());
    ASSERT_TRUE(file) << file.error();
    recorder = metrics::new_metrics_recorder(std::move(*file), std::chrono::system_clock::now());
    start(model);
    // It ends at once, before the bus says anything.
    ASSERT_TRUE(ended());
    const auto lines = metrics_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["event"], "voices.off");
    EXPECT_EQ(lines[0]["reason"], reason);
  }
}

TEST_F(VoiceTask, AClosedBusWithoutEndStillGivesTheSummary) {
  start(fixtures() / "speaker_std.onnx");
  ASSERT_TRUE(eventually([&] { return !voices_lines("voices.ready").empty(); }));
  bus->close();
  ASSERT_TRUE(ended());
  const auto summary = voices_lines("voices.summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["prints"], 0);
  EXPECT_EQ(summary[0]["people"], 0);
}

}  // namespace
