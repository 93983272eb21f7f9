// A whole listening session on real parts: a private PulseAudio daemon plays generated speech into
// the speakers and the virtual microphone, the live capture carries it through echo control to
// speech-to-text sessions that talk to a scripted provider and a stand-in Olvarn server on
// 127.0.0.1, and the test reads the turns back through the transcript commands and events, then
// stops the session and reads its metrics file. A question of the other side also takes the card
// road: the card task asks the stand-in server's card endpoint and streams its answer to the page.
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "audio/pulse_daemon.hpp"
#include "commands/commands.hpp"
#include "desktop_auth/auth_state.hpp"
#include "desktop_auth/saved_session.hpp"
#include "desktop_auth/server_session.hpp"
#include "listening/session_stop.hpp"
#include "platform/credentials/memory_store.hpp"
#include "platform/pulse/pulse_capture.hpp"
#include "support/olvarn_standin.hpp"
#include "support/providers.hpp"
#include "support/net_loop.hpp"
#include "support/recording_app.hpp"
#include "support/stand_in_server.hpp"
#include "support/vyr_routes.hpp"
#include "vyrs/vyrs_state.hpp"

namespace {

using namespace olvarn;
using namespace std::chrono_literals;
using asr::testing::HttpAnswer;
using asr::testing::ProviderStandIn;
using asr::testing::SeenRequest;
using audio::Speaker;

std::string fixture(const std::string& name) { return std::string(OLVARN_AUDIO_FIXTURES) + "/" + name; }

std::vector<nlohmann::json> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// The page's side of a command call: the main window's web view of the recording application.
class MainView final : public shell::Webview {
 public:
  explicit MainView(shell::AppHandle& app) : app_(app) {}
  [[nodiscard]] std::string label() const override { return "main"; }
  [[nodiscard]] bool is_window() const override { return true; }
  [[nodiscard]] shell::AppHandle& app() const override { return app_; }
  void send_to_callback(std::uint64_t, std::string) override {}

 private:
  shell::AppHandle& app_;
};

struct Answer {
  bool ok = false;
  std::string text;
};

class ListeningSessionE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse.ready()) << pulse.failure();
    ASSERT_TRUE(pulse.load_module({"module-null-sink", "sink_name=speakers", "rate=48000", "channels=2"}));
    ASSERT_TRUE(pulse.pactl({"set-default-sink", "speakers"}));
    ASSERT_TRUE(pulse.load_module({"module-null-sink", "sink_name=mic_feed", "rate=48000", "channels=2"}));
    ASSERT_TRUE(pulse.load_module({"module-remap-source", "source_name=virtual_mic", "master=mic_feed.monitor"}));
    ASSERT_TRUE(pulse.pactl({"set-default-source", "virtual_mic"}));

    logs = std::filesystem::temp_directory_path() / ("olvarn-listening-e2e-" + std::to_string(::getpid()));
    std::filesystem::remove_all(logs);
    app.log_folder = logs;

    olvarn.set_handler([](const SeenRequest& r) {
      if (r.target == "/api/stt/token") return HttpAnswer{200, asr::testing::token_reply("soniox")};
      return HttpAnswer{200, "{}"};
    });
    state->services.overlay_mode = [] { return true; };
    state->services.capture_backend = [] {
      static const auto platform = platform::pulse::make_pulse_capture_platform();
      return audio::make_live_capture_backend(platform);
    };
    auto link = std::make_shared<asr::testing::LoopbackServerLink>(olvarn.origin());
    state->services.server_link = [link] { return link; };
    state->services.stt.soniox_url = provider.url();
    app.registry.manage(state);
  }
  void TearDown() override {
    if (HasFailure()) std::printf("daemon log:\n%s\n", pulse.log().c_str());
    rt.shutdown();
    std::filesystem::remove_all(logs);
  }

  // Registers the card state and a signed-in session whose server is the card stand-in; the
  // listening session then starts its card task, which asks that server.
  void enable_cards(settings::DetectionMode mode) {
    auto started = cards_server.start();
    ASSERT_TRUE(started) << started.error();
    http::ClientOptions options;
    options.extra_ca_file = cards_server.ca_file();
    options.connect_limit = 5s;
    auto cards_client = http::Client::create(options);
    ASSERT_TRUE(cards_client) << cards_client.error();
    auto auth_client = http::Client::create(options);
    ASSERT_TRUE(auth_client) << auth_client.error();
    const std::string origin = cards_server.base_url();
    auto store = std::make_shared<credentials::InMemoryCredentialStore>();
    store->put({"com.vyr.app", desktop_auth::session_account(origin)}, "card-token");
    auto auth = std::make_shared<desktop_auth::DesktopAuthState>(origin, "com.vyr.app", *auth_client, store);
    app.registry.manage(auth);
    app.registry.manage(std::make_shared<server_stream::ServerSession>(desktop_auth::server_session(*auth)));
    app.registry.manage(std::make_shared<vyrs::VyrsState>(logs / "question-detection.json", mode, *cards_client));
  }

  // The "vyr:vyr" payloads so far, in emission order.
  std::vector<nlohmann::json> emitted_cards() {
    std::lock_guard lock(app.mutex);
    std::vector<nlohmann::json> out;
    for (const auto& [event, text] : app.texts)
      if (event == "vyr:vyr") out.push_back(nlohmann::json::parse(text));
    return out;
  }

  // Calls a command through the program's command table, as the page does; bounded.
  std::optional<Answer> invoke(std::string name, const std::string& args, std::chrono::seconds limit = 30s) {
    auto answer = std::make_shared<std::optional<Answer>>();
    auto mutex = std::make_shared<std::mutex>();
    shell::InvokeCall call;
    call.command = std::move(name);
    call.payload = shell::ArgsPayload::parse(args);
    call.webview = view;
    call.reply = shell::Reply([answer, mutex](bool ok, std::string text) {
      std::lock_guard lock(*mutex);
      answer->emplace(Answer{ok, std::move(text)});
    });
    EXPECT_TRUE(commands::invoke_handler(std::move(call)));
    const auto answered = [&] {
      std::lock_guard lock(*mutex);
      return answer->has_value();
    };
    if (!loop.until(answered, limit)) return std::nullopt;
    std::lock_guard lock(*mutex);
    return *answer;
  }

  // The final turns emitted as "vyr:transcript", by speaker.
  std::map<std::string, std::vector<std::string>> emitted_finals() {
    std::lock_guard lock(app.mutex);
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [event, text] : app.texts) {
      if (event != "vyr:transcript") continue;
      const auto turn = nlohmann::json::parse(text);
      if (turn["isFinal"] == true && !turn["text"].get<std::string>().empty()) {
        out[turn["speaker"].get<std::string>()].push_back(turn["text"].get<std::string>());
      }
    }
    return out;
  }

  audio::testing::PulseDaemon pulse;
  asr::testing::NetLoop loop;
  ProviderStandIn provider{loop.context.get_executor(), ProviderStandIn::Protocol::Soniox};
  asr::testing::OlvarnStandIn olvarn{loop.context.get_executor(), loop.clock};
  runtime::Runtime rt;
  test_support::RecordingApp app{rt};
  std::shared_ptr<listening::ListeningState> state = std::make_shared<listening::ListeningState>();
  std::filesystem::path logs;
  std::shared_ptr<MainView> view = std::make_shared<MainView>(app);
  test_support::StandInServer cards_server;
};

TEST_F(ListeningSessionE2e, BothSidesBecomeTurnsAndTheStopWritesTheSummary) {
  auto them = invoke("set_transcription", R"({"channel":"them","on":true,"keyterms":["Olvarn"]})");
  ASSERT_TRUE(them && them->ok) << (them ? them->text : "timed out");
  auto you = invoke("set_transcription", R"({"channel":"you","on":true})");
  ASSERT_TRUE(you && you->ok) << (you ? you->text : "timed out");
  const auto switched = nlohmann::json::parse(you->text);
  EXPECT_EQ(switched["transcribe"], (nlohmann::json{{"them", true}, {"you", true}}));
  EXPECT_GT(switched["revision"].get<std::uint64_t>(), nlohmann::json::parse(them->text)["revision"].get<std::uint64_t>());

  auto speakers = pulse.spawn({"paplay", "--device=speakers", fixture("far_speech_48k.wav")});
  auto microphone = pulse.spawn({"paplay", "--device=mic_feed", fixture("mic_speech_48k.wav")});

  // The provider answers each connection once a second of its audio has arrived: "them" (the
  // connection with speaker separation) hears a question, "you" an answer.
  std::set<std::size_t> answered;
  const bool both = loop.until(
      [&] {
        for (std::size_t n = 0; n < provider.server.peers().size(); ++n) {
          auto& peer = provider.peer(n);
          if (answered.count(n) || peer.text_count() == 0 || peer.binary_count() < 20) continue;
          const auto config = nlohmann::json::parse(peer.texts()[0]);
          const bool is_them = config.value("enable_speaker_diarization", false);
          peer.send_text(is_them ? asr::testing::soniox_segment({{" How", 0, 300}, {" would", 300, 600}, {" you", 600, 900}})
                                 : asr::testing::soniox_segment({{" Testing", 0, 500}, {" one", 500, 900}}));
          answered.insert(n);
        }
        const auto finals = emitted_finals();
        return finals.count("them") && finals.count("you");
      },
      30s);
  ASSERT_TRUE(both) << "connections: " << provider.upgraded();
  const auto finals = emitted_finals();
  EXPECT_EQ(finals.at("them"), std::vector<std::string>{"How would you"});
  EXPECT_EQ(finals.at("you"), std::vector<std::string>{"Testing one"});

  // The transcript command reads the same turns from the store.
  const auto transcript = invoke("get_transcript", "{}");
  ASSERT_TRUE(transcript && transcript->ok);
  std::map<std::string, std::string> stored;
  for (const auto& turn : nlohmann::json::parse(transcript->text)) {
    if (turn["isFinal"] == true) stored[turn["speaker"].get<std::string>()] = turn["text"].get<std::string>();
  }
  EXPECT_EQ(stored, (std::map<std::string, std::string>{{"them", "How would you"}, {"you", "Testing one"}}));
  const auto status = invoke("get_listening_status", "{}");
  ASSERT_TRUE(status && status->ok);
  EXPECT_EQ(nlohmann::json::parse(status->text)["state"], "listening");
  EXPECT_EQ(nlohmann::json::parse(status->text)["aecMode"], "software");

  // Clearing empties the store for the window; the session's counts stay in its metrics.
  const auto cleared = invoke("clear_transcript", "{}");
  ASSERT_TRUE(cleared && cleared->ok) << (cleared ? cleared->text : "timed out");
  EXPECT_EQ(cleared->text, "null");
  const auto after_clear = invoke("get_transcript", "{}");
  ASSERT_TRUE(after_clear && after_clear->ok);
  EXPECT_EQ(after_clear->text, "[]");

  // Stopping finishes within its bounds and leaves the idle status and the summary.
  const auto stop = invoke("stop_listening", "{}", 20s);
  ASSERT_TRUE(stop && stop->ok);
  EXPECT_EQ(stop->text, "null");
  EXPECT_FALSE(listening::is_listening_busy(*state));
  const auto idle = listening::listening_status_snapshot(*state);
  EXPECT_EQ(idle.state, listening::ListeningPhase::idle);
  EXPECT_EQ(idle.stopReason, listening::StopReason::user);
  ASSERT_TRUE(idle.session.has_value());
  EXPECT_EQ(idle.session->turns_them, 1u);
  EXPECT_EQ(idle.session->turns_you, 1u);
  const auto emptied = invoke("get_transcript", "{}");  // the wind-down emptied the slot
  ASSERT_TRUE(emptied && emptied->ok);
  EXPECT_EQ(emptied->text, "[]");

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(logs / "sessions")) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  const auto lines = read_lines(files[0]);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front()["event"], "session.start");
  EXPECT_EQ(lines.front()["keyterms"], 1);
  const auto& summary = lines.back();
  EXPECT_EQ(summary["event"], "session.stop");
  EXPECT_EQ(summary["reason"], "user");
  EXPECT_EQ(summary["provider"], "soniox");
  EXPECT_EQ(summary["turns_them"], 1);
  EXPECT_EQ(summary["turns_you"], 1);
  EXPECT_EQ(summary["aec_mode"], "software");
  std::map<std::string, int> events;
  for (const auto& line : lines) ++events[line["event"].get<std::string>()];
  EXPECT_EQ(events["stt.turn"], 2);
  EXPECT_EQ(events["listen.switch"], 2);
  EXPECT_GE(events["capture.open"], 2);

  // The server heard the end of the session's use once, after the tokens.
  loop.until([&] { return olvarn.answered() == olvarn.requests().size(); }, 5s);
  std::vector<std::string> settles;
  for (const auto& request : olvarn.requests()) {
    if (request.target.find("/settle") != std::string::npos) settles.push_back(request.body);
  }
  EXPECT_EQ(settles, std::vector<std::string>{R"({"reason":"end"})"});
}

TEST_F(ListeningSessionE2e, SpokenQuestionBecomesAStreamedCard) {
  using test_support::sse_event;
  test_support::VyrReply reply;
  reply.pieces = {sse_event("detected", R"({"question":"What does the team plan cost?","kind":"pricing",)"
                                        R"("turn_ids":["them-1-1"],"detection":"ok"})"),
                  sse_event("delta", R"({"text":"Forty dollars "})"), sse_event("delta", R"({"text":"a seat."})"),
                  sse_event("done", R"({"timing":{"total_ms":900},"usage":{"detect_input_tokens":11,)"
                                    R"("detect_output_tokens":3,"answer_input_tokens":200,"answer_output_tokens":20}})")};
  reply.pause_between = 150ms;  // past the card's emission throttle, so each delta shows
  test_support::serve_vyrs(cards_server, reply);
  enable_cards(settings::DetectionMode::Auto);
  ASSERT_FALSE(HasFatalFailure());

  auto them = invoke("set_transcription", R"({"channel":"them","on":true})");
  ASSERT_TRUE(them && them->ok) << (them ? them->text : "timed out");
  auto speakers = pulse.spawn({"paplay", "--device=speakers", fixture("far_speech_48k.wav")});

  // Once a second of the far side's audio has reached the provider, it hears a question.
  bool asked = false;
  const bool done = loop.until(
      [&] {
        if (!asked && !provider.server.peers().empty()) {
          auto& peer = provider.peer(0);
          if (peer.text_count() > 0 && peer.binary_count() >= 20) {
            peer.send_text(asr::testing::soniox_segment(
                {{" What", 0, 200}, {" does", 200, 400}, {" the", 400, 500}, {" team", 500, 700},
                 {" plan", 700, 900}, {" cost?", 900, 1200}}));
            asked = true;
          }
        }
        for (const auto& card : emitted_cards())
          if (card["status"] == "done") return true;
        return false;
      },
      30s);
  ASSERT_TRUE(done) << "connections: " << provider.upgraded() << ", card requests: " << cards_server.requests().size();
  EXPECT_EQ(emitted_finals().at("them"), std::vector<std::string>{"What does the team plan cost?"});

  // The card endpoint heard the spoken question as the trigger of one automatic request.
  const auto requests = cards_server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/agents/vyrs");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer card-token");
  const auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["mode"], "auto");
  ASSERT_FALSE(body["turns"].empty());
  EXPECT_EQ(body["turns"].back()["text"], "What does the team plan cost?");
  EXPECT_EQ(body["turns"].back()["speaker"], "them");
  EXPECT_EQ(body["triggerTurnId"], body["turns"].back()["id"]);

  // One card, its revisions rising, answering while the answer grows, done with all of it.
  const auto cards = emitted_cards();
  ASSERT_GE(cards.size(), 2u);
  std::uint64_t last_revision = 0;
  std::vector<std::string> statuses;
  for (const auto& card : cards) {
    EXPECT_EQ(card["vyrId"], cards.front()["vyrId"]);
    EXPECT_GT(card["revision"].get<std::uint64_t>(), last_revision) << card.dump();
    last_revision = card["revision"].get<std::uint64_t>();
    if (statuses.empty() || statuses.back() != card["status"]) statuses.push_back(card["status"]);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"answering", "done"}));
  EXPECT_EQ(cards.back()["question"], "What does the team plan cost?");
  EXPECT_EQ(cards.back()["answer"], "Forty dollars a seat.");
  bool partial = false;
  for (const auto& card : cards) partial = partial || card.value("answer", "") == "Forty dollars ";
  EXPECT_TRUE(partial) << "the first delta was never shown on its own";

  const auto stop = invoke("stop_listening", "{}", 20s);
  ASSERT_TRUE(stop && stop->ok);
}

}  // namespace
