// A whole listening session on real parts: a private PulseAudio daemon plays generated speech into
// the speakers and the virtual microphone, the live capture carries it through echo control to
// speech-to-text sessions that talk to a scripted provider and a stand-in Olvarn server on
// 127.0.0.1, and the test reads the turns back through the transcript commands and events, then
// stops the session and reads its metrics file. A question of the other side also takes the card
// road: the card task asks the stand-in server's card endpoint and streams its answer to the page.
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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
#include "meetings/meetings_state.hpp"
#include "platform/credentials/memory_store.hpp"
#include "platform/pulse/pulse_capture.hpp"
#include "support/olvarn_standin.hpp"
#include "support/providers.hpp"
#include "support/net_loop.hpp"
#include "support/recording_app.hpp"
#include "support/stand_in_server.hpp"
#include "session/session_life.hpp"
#include "support/meeting_routes.hpp"
#include "support/vyr_routes.hpp"
#include "vyrs/vyrs_state.hpp"
#include "window/window_states.hpp"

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

// Two listening sessions inside one overlay session, with a question, its card and a chat exchange
// in the first and a turn still open when the overlay is left in the second: the stand-in server's
// meeting receives every final turn, the card and the exchange exactly once, and then its end.
TEST_F(ListeningSessionE2e, TwoListeningSessionsOfOneOverlaySessionReachTheMeetingOnceEach) {
  using test_support::sse_event;
  constexpr const char* kSession = "6fa459ea-ee8a-4ca4-894e-db77e160355f";
  constexpr const char* kExchange = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  test_support::VyrReply reply;
  reply.pieces = {sse_event("detected", R"({"question":"What does the team plan cost?","kind":"pricing",)"
                                        R"("turn_ids":[],"detection":"ok"})"),
                  sse_event("delta", R"({"text":"Forty dollars a seat."})"),
                  sse_event("done", R"({"timing":{"total_ms":900},"usage":{"detect_input_tokens":11,)"
                                    R"("detect_output_tokens":3,"answer_input_tokens":200,"answer_output_tokens":20}})")};
  test_support::serve_vyrs(cards_server, reply);
  test_support::MeetingRoutes meeting_routes(cards_server);
  enable_cards(settings::DetectionMode::Auto);
  ASSERT_FALSE(HasFatalFailure());
  http::ClientOptions options;
  options.extra_ca_file = cards_server.ca_file();
  options.connect_limit = 5s;
  auto meetings_client = http::Client::create(options);
  ASSERT_TRUE(meetings_client) << meetings_client.error();
  auto meetings_state = std::make_shared<meetings::MeetingsState>(*meetings_client);
  session::join_meetings_to_listening(*meetings_state, state);
  app.registry.manage(meetings_state);
  app.registry.manage(std::make_shared<session::OverlaySessionState>());

  // The overlay session opens and saving is switched on.
  session::open_overlay_session(app, true);
  const auto saving = invoke("set_meeting", std::string(R"({"sessionId":")") + kSession + R"("})");
  ASSERT_TRUE(saving && saving->ok) << (saving ? saving->text : "timed out");

  // Each listening session speaks once a second of its audio has reached its new connection.
  auto listen = [&](std::size_t connection, const std::string& said) {
    auto on = invoke("set_transcription", R"({"channel":"them","on":true})");
    ASSERT_TRUE(on && on->ok) << (on ? on->text : "timed out");
    auto speakers = pulse.spawn({"paplay", "--device=speakers", fixture("far_speech_48k.wav")});
    const bool heard = loop.until(
        [&] {
          if (provider.server.peers().size() <= connection) return false;
          auto& peer = provider.peer(connection);
          if (peer.text_count() == 0 || peer.binary_count() < 20) return false;
          peer.send_text(said);
          return true;
        },
        30s);
    ASSERT_TRUE(heard) << "connections: " << provider.upgraded();
  };
  auto finals_of = [&] { return emitted_finals()["them"]; };

  // The first session: a question, its card, and a chat exchange about it.
  listen(0, asr::testing::soniox_segment({{" What", 0, 200}, {" does", 200, 400}, {" the", 400, 500},
                                          {" team", 500, 700}, {" plan", 700, 900}, {" cost?", 900, 1200}}));
  ASSERT_FALSE(HasFatalFailure());
  const bool answered = loop.until(
      [&] {
        for (const auto& card : emitted_cards())
          if (card["status"] == "done") return true;
        return false;
      },
      30s);
  ASSERT_TRUE(answered) << "card requests: " << cards_server.requests().size();
  const auto exchange = invoke("record_chat_exchange",
                               std::string(R"({"sessionId":")") + kSession + R"(","conversationId":")" + kExchange +
                                   R"(","exchange":{"id":")" + kExchange +
                                   R"(","question":"And per year?","answer":"Four hundred.","status":"done","askedAtMs":7}})");
  ASSERT_TRUE(exchange && exchange->ok) << (exchange ? exchange->text : "timed out");
  const auto stop = invoke("stop_listening", "{}", 20s);
  ASSERT_TRUE(stop && stop->ok);

  // The second session: one turn that ends, and one still open when the overlay is left.
  listen(1, asr::testing::soniox_segment({{" We", 0, 200}, {" moved", 200, 500}, {" the", 500, 600},
                                          {" launch", 600, 900}}));
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(loop.until([&] { return finals_of().size() == 2; }, 30s));
  provider.peer(1).send_text(asr::testing::soniox_tokens({{" To", 1500, 1700}, {" Friday", 1700, 2100}}, 2100));
  const auto open_turn_shown = [&] {
    std::lock_guard lock(app.mutex);
    for (const auto& [event, text] : app.texts) {
      if (event != "vyr:transcript") continue;
      const auto turn = nlohmann::json::parse(text);
      if (turn["isFinal"] == false && turn["text"] == "To Friday") return true;
    }
    return false;
  };
  ASSERT_TRUE(loop.until(open_turn_shown, 10s));
  (void)session::end_session(app, session::SessionEnd::mainMode);

  // The final upload follows the wind-down and ends the meeting.
  ASSERT_TRUE(meeting_routes.wait_for(test_support::MeetingCall::End, 1, 40s));
  std::map<std::string, std::vector<std::string>> turns;  // by id, every text sent
  std::map<std::string, int> cards;
  std::map<std::string, int> messages;
  for (const auto& body : meeting_routes.bodies(test_support::MeetingCall::Records)) {
    const auto records = nlohmann::json::parse(body);
    EXPECT_TRUE(records["removedTurnIds"].empty()) << body;
    for (const auto& turn : records["turns"]) turns[turn["turnId"].get<std::string>()].push_back(turn["text"]);
    for (const auto& card : records["vyrs"]) ++cards[card["status"].get<std::string>()];
    for (const auto& message : records["messages"]) ++messages[message["answer"].get<std::string>()];
  }
  std::vector<std::string> texts;
  for (const auto& [id, sent] : turns) {
    EXPECT_EQ(sent.size(), 1u) << id << " was sent " << sent.size() << " times";
    texts.insert(texts.end(), sent.begin(), sent.end());
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"To Friday", "We moved the launch", "What does the team plan cost?"}));
  EXPECT_EQ(cards, (std::map<std::string, int>{{"done", 1}}));
  EXPECT_EQ(messages, (std::map<std::string, int>{{"Four hundred.", 1}}));
  EXPECT_EQ(meeting_routes.requests(test_support::MeetingCall::Create).size(), 1u);
}

#ifdef OLVARN_MAKE_MODELS
// With a speaker model in the resource folder, the far side's labelled turns are cut from the
// captured audio, printed and assigned to a person, which the transcript command then shows.
TEST_F(ListeningSessionE2e, TheFarSidesLabelledTurnsGetAPersonFromTheirCapturedAudio) {
  const auto models = logs / "models";
  std::filesystem::create_directories(models);
  const std::string make = std::string("'") + OLVARN_VOICES_PYTHON + "' '" + OLVARN_MAKE_MODELS + "' '" +
                           models.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  app.resource_folder = logs / "resources";
  std::filesystem::create_directories(app.resource_folder / "voices");
  std::filesystem::copy_file(models / "bias_1x192.onnx", app.resource_folder / "voices" / "speaker-embedding.onnx");

  // About 30 s of speech: the far and the near sentence in turn, the far one three times.
  const auto played = logs / "far_side.wav";
  const std::string far = "'" + fixture("far_speech_48k.wav") + "' ";
  const std::string near = "'" + fixture("near_speech_48k.wav") + "' ";
  const std::string join = "sox " + far + near + far + near + far + "'" + played.string() + "'";
  ASSERT_EQ(std::system(join.c_str()), 0) << join;

  auto them = invoke("set_transcription", R"({"channel":"them","on":true})");
  ASSERT_TRUE(them && them->ok) << (them ? them->text : "timed out");
  auto speakers = pulse.spawn({"paplay", "--device=speakers", played.string()});

  // Once 30 s of the far side's audio have reached the provider (so the ring holds all of the
  // turns' audio), it hears fourteen 2 s turns of voice 1. Any three prints of them make the 4 s of
  // speech that decide a voice, and the decision gives the person to every turn of the voice. (A
  // turn is not printed when less than 90 % of its time span is covered by captured audio; the
  // capture's timestamps jitter enough on a loaded machine for that to happen to some turns.)
  bool answered = false;
  const auto voice_one_segment = [](std::uint64_t from, std::uint64_t to) {
    std::vector<asr::testing::ScriptedWord> words;
    for (std::uint64_t at = from; at < to; at += 500) words.push_back({" word", at, at + 450, true});
    auto reply = nlohmann::json::parse(asr::testing::soniox_segment(words));
    for (auto& token : reply["tokens"])
      if (token["text"] != "<end>") token["speaker"] = "1";
    return reply.dump();
  };
  const auto stored_persons = [&] {
    std::vector<std::optional<std::uint32_t>> out;
    std::shared_ptr<transcript::TranscriptStore> store;
    {
      std::lock_guard lock(state->transcript_mutex);
      store = state->transcript;
    }
    if (!store) return out;
    if (auto reader = store->read()) {
      for (const auto& turn : (*reader)->turns())
        if (turn.speaker == Speaker::Them && turn.isFinal) out.push_back(turn.person);
    }
    return out;
  };
  const auto persons = [&] {
    std::vector<std::optional<std::uint32_t>> out;
    const auto transcript = invoke("get_transcript", "{}");
    if (!transcript || !transcript->ok) return out;
    for (const auto& turn : nlohmann::json::parse(transcript->text)) {
      if (turn["speaker"] == "them" && turn["isFinal"] == true) {
        out.push_back(turn.contains("person") ? std::optional(turn["person"].get<std::uint32_t>()) : std::nullopt);
      }
    }
    return out;
  };
  const bool assigned = loop.until(
      [&] {
        if (!answered && !provider.server.peers().empty()) {
          auto& peer = provider.peer(0);
          if (peer.text_count() > 0 && peer.binary_count() >= 600) {
            for (std::uint64_t from = 1000; from < 29000; from += 2000) peer.send_text(voice_one_segment(from, from + 2000));
            answered = true;
          }
        }
        if (!answered) return false;
        const auto now = stored_persons();
        return now.size() == 14 && std::all_of(now.begin(), now.end(), [](const auto& p) { return p.has_value(); });
      },
      90s);
  std::string seen;
  for (const auto& p : stored_persons()) seen += p ? std::to_string(*p) + " " : "none ";
  if (!assigned) {
    for (const auto& entry : std::filesystem::directory_iterator(logs / "sessions"))
      for (const auto& line : read_lines(entry.path()))
        if (line["event"].get<std::string>().starts_with("voices.")) std::printf("%s\n", line.dump().c_str());
    const auto transcript = invoke("get_transcript", "{}");
    if (transcript) std::printf("%s\n", transcript->text.c_str());
  }
  ASSERT_TRUE(assigned) << "answered: " << answered << ", persons: " << seen;
  EXPECT_EQ(persons(), std::vector<std::optional<std::uint32_t>>(14, 1u));

  const auto stop = invoke("stop_listening", "{}", 20s);
  ASSERT_TRUE(stop && stop->ok);
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(logs / "sessions")) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  std::map<std::string, std::vector<nlohmann::json>> voices;
  for (const auto& line : read_lines(files[0])) {
    const std::string event = line["event"];
    if (event.starts_with("voices.")) voices[event].push_back(line);
  }
  EXPECT_EQ(voices["voices.ready"].size(), 1u);
  EXPECT_GE(voices["voices.print"].size(), 3u);
  ASSERT_EQ(voices["voices.decide"].size(), 1u);
  EXPECT_EQ(voices["voices.decide"][0]["new_person"], true);
  ASSERT_EQ(voices["voices.summary"].size(), 1u);
  EXPECT_EQ(voices["voices.summary"][0]["people"], 1);
}
#endif

}  // namespace
