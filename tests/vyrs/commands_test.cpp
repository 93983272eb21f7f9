// The card state and commands: modes and the session's agent, the loop's replies and their absence,
// dismissal of kept cards, render samples, and the meeting mirror.
#include "vyrs/commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "meetings/meeting_queue.hpp"
#include "meetings/meeting_session.hpp"
#include "metrics/recorder.hpp"
#include "support/recording_app.hpp"
#include "support/run_task.hpp"
#include "vyrs/meeting_mirror.hpp"

namespace olvarn::vyrs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// set_session_agent takes its window check as a parameter, so these two let a test decide whether
// the call counts as coming from the overlay without opening a real window.
bool in_overlay(shell::AppHandle&) { return true; }
bool in_main_window(shell::AppHandle&) { return false; }

// Reads in binary so that the comparison covers the exact bytes. A file that can't be opened gives
// an empty string, which then fails the caller's comparison instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Takes the loop's next command from a test thread, waiting at most 5 s.
std::optional<VyrCommand> next_command(VyrCommandQueue& commands) {
  // 500 tries with a 10 ms pause make up the 5 s limit. The limit lets a fake loop end by itself
  // when an expected command never arrives, so that joining its thread can't hang the test run.
  for (int i = 0; i < 500; ++i) {
    if (auto got = commands.try_pop()) return std::move(*got);
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Only the id, the revision and the status vary. Tests lean on the fixed values: the dismissal
// test expects a new emission time later than 1700000000500, and the render and mirror tests build
// on the same texts.
Vyr kept_card(std::string id, std::uint64_t revision, VyrCardStatus status) {
  Vyr v;
  v.vyr_id = std::move(id);
  v.revision = revision;
  v.status = status;
  v.question = "Which plan fits?";
  v.answer = "The team plan.";
  v.trigger_turn_ids = {"them-1-4"};
  v.question_end_ms = 4000;
  v.created_at_ms = 1700000000000;
  v.emitted_at_ms = 1700000000500;
  return v;
}

// Gives each test its own folder, runtime, recording app and state. The state starts in Assist
// mode with no loop installed, so a test that needs a loop calls install_vyr_loop and plays the
// loop's part itself.
class VyrCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test processes that run side by side out of
    // each other's folder. Anything left under the same name is removed first. The folder itself
    // is not created here; tests that write into it directly create it themselves.
    dir_ = fs::temp_directory_path() / ("olvarn-vyr-commands-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    auto client = http::Client::create();
    ASSERT_TRUE(client);
    // The "settings" subfolder does not exist yet, so a successful save has to create it.
    // ModeThatCannotBeSaved uses this by putting a plain file in its place.
    state = std::make_shared<VyrsState>(dir_ / "settings" / "question-detection.json", DetectionMode::Assist, *client);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Drives a command's coroutine to its end on the test runtime. The outer result, checked here,
  // says whether the task itself completed; what is returned is the command's own result, which
  // may be an error that the test wants to compare.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto out = test_support::run_task(rt, std::move(task));
    EXPECT_TRUE(out);
    return std::move(*out);
  }
  // The "vyr:status" payloads emitted so far.
  std::vector<std::string> statuses() {
    // Copies the matching payloads under the app's mutex, so that the caller can compare them
    // after the lock is gone.
    std::lock_guard lock(app.mutex);
    std::vector<std::string> out;
    for (const auto& [event, text] : app.texts)
      if (event == "vyr:status") out.push_back(text);
    return out;
  }
  std::vector<std::string> cards_emitted() {
    std::lock_guard lock(app.mutex);
    std::vector<std::string> out;
    for (const auto& [event, text] : app.texts)
      if (event == "vyr:vyr") out.push_back(text);
    return out;
  }

  fs::path dir_;
  // The runtime must be declared before the app, which is built from it. Members are destroyed in
  // reverse order, so the runtime also outlives the app and the state.
  runtime::Runtime rt;
  test_support::RecordingApp app{rt};
  std::shared_ptr<VyrsState> state;
};

TEST_F(VyrCommands, WithoutALoop) {
  // With no loop to ask, the status is made up from the saved mode: idle, and "auto" is true only
  // for the Auto mode, as the second status below shows.
  EXPECT_EQ(run(get_vyrs(state)), R"({"vyrs":[],"status":{"state":"idle","auto":false,"detectionMode":"assist"}})");
  EXPECT_EQ(run(request_vyr(state, std::nullopt)), tl::unexpected(std::string(kNoSystemAudio)));

  // The mode is saved atomically as one JSON string and announced.
  auto status = run(set_vyr_mode(state, app, DetectionMode::Auto));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, fallback_vyr_status(DetectionMode::Auto));
  // The quotation marks belong to the file's content, since a bare word would not be valid JSON.
  EXPECT_EQ(read_file(state->settings_path), "\"auto\"");
  EXPECT_EQ(saved_detection_mode(*state), DetectionMode::Auto);
  EXPECT_EQ(statuses(), std::vector<std::string>{R"({"state":"idle","auto":true,"detectionMode":"auto"})"});
  EXPECT_EQ(settings::read_detection_mode(state->settings_path), DetectionMode::Auto);
  for (const auto& entry : fs::directory_iterator(state->settings_path.parent_path()))
    EXPECT_EQ(entry.path().filename(), "question-detection.json") << "a temporary file was left behind";
}

TEST_F(VyrCommands, ModeThatCannotBeSaved) {
  fs::create_directories(dir_);
  // A plain file now has the name of the parent folder, so the folder can't be created and the
  // save must fail. The temporary stream closes at the end of the statement, before the command
  // runs.
  std::ofstream(dir_ / "settings") << "a file where the folder should be";
  EXPECT_EQ(run(set_vyr_mode(state, app, DetectionMode::Off)), tl::unexpected(std::string(VyrsState::save_failed_text)));
  // A failed save leaves the old mode in force and announces nothing, so the interface is never
  // told of a mode that was not kept.
  EXPECT_EQ(saved_detection_mode(*state), DetectionMode::Assist);
  EXPECT_TRUE(statuses().empty());
}

TEST_F(VyrCommands, SessionAgentAndModeRules) {
  // Both ids have the accepted form: lower-case hex in five hyphenated groups, with a third group
  // that starts with 4 and a fourth that starts with 9 or a.
  const std::string a = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  EXPECT_EQ(run(set_session_agent(state, app, a, DetectionMode::Auto, in_main_window)),
            tl::unexpected(std::string(kNoSession)));
  // Each bad id breaks one rule: empty, upper case, a version digit of 3 instead of 4, a variant
  // digit of c, and no hyphens.
  for (const std::string bad : {"", "0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5b-d9cb-369f-a165-70867728950e",
                                "0f8fad5b-d9cb-469f-c165-70867728950e", "0f8fad5bd9cb469fa16570867728950e"})
    EXPECT_EQ(run(set_session_agent(state, app, bad, DetectionMode::Auto, in_overlay)),
              tl::unexpected(std::string(kBadAgent)))
        << bad;
  // None of the refused calls began a session or changed the mode.
  EXPECT_EQ(effective_detection_mode(*state), DetectionMode::Assist);

  ASSERT_TRUE(run(set_session_agent(state, app, a, DetectionMode::Auto, in_overlay)));
  // The session's mode now hides the saved one, which is still Assist.
  EXPECT_EQ(effective_detection_mode(*state), DetectionMode::Auto);
  // A mode change during the session lasts for the session only.
  ASSERT_TRUE(run(set_vyr_mode(state, app, DetectionMode::Off)));
  // The file was never written, because the change above stayed in the session and did not go
  // through the settings.
  EXPECT_FALSE(fs::exists(state->settings_path));
  EXPECT_EQ(effective_detection_mode(*state), DetectionMode::Off);
  // The same agent again keeps the session's mode; another agent takes the one given.
  ASSERT_TRUE(run(set_session_agent(state, app, a, DetectionMode::Auto, in_overlay)));
  EXPECT_EQ(effective_detection_mode(*state), DetectionMode::Off);
  // This is the fourth successful call, after agent a, the mode change and agent a again. The
  // refused calls at the top sent no status, which is why four are counted below.
  auto status = run(set_session_agent(state, app, b, DetectionMode::Auto, in_overlay));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->detection_mode, DetectionMode::Auto);
  {
    // The agent and its mode are guarded by their own mutex, so direct reads of these fields have
    // to take it. The block frees it before the next command runs.
    std::lock_guard lock(state->session_agent->mutex);
    EXPECT_EQ(state->session_agent->agent_id, b);
  }
  // Every call announces its status.
  EXPECT_EQ(statuses().size(), 4u);
  // A reset forgets the agent and the session's mode together. Assist comes back because neither
  // Auto nor Off was ever saved.
  reset_vyr_session(*state);
  EXPECT_EQ(effective_detection_mode(*state), DetectionMode::Assist);
  {
    std::lock_guard lock(state->session_agent->mutex);
    EXPECT_FALSE(state->session_agent->agent_id);
  }
  // No mode given: the saved one applies; a null agent in overlay mode clears the agent.
  ASSERT_TRUE(run(set_session_agent(state, app, std::nullopt, std::nullopt, in_overlay)));
  EXPECT_EQ(effective_detection_mode(*state), DetectionMode::Assist);
}

TEST_F(VyrCommands, LoopRepliesAndRefusals) {
  // The second argument is the metrics recorder; a null one is enough for tests that look only at
  // commands and replies.
  auto loop = install_vyr_loop(*state->shared, nullptr);
  EXPECT_EQ(loop.generation, 1u);
  // Plays the loop for the four commands that the test sends: two answer requests, one listing and
  // one mode change. It has to run on its own thread, because each run() call below blocks until
  // its reply arrives. The thread holds its own handle to the queue.
  std::thread fake_loop([commands = loop.commands]() mutable {
    for (int n = 0; n < 4; ++n) {
      auto command = next_command(commands);
      if (!command) return;
      // The two answers tell the test whether a retry id reached the loop: without one the request
      // succeeds, with one it is refused.
      if (auto* answer = std::get_if<RequestAnswerCommand>(&*command)) {
        if (!answer->retry_of)
          answer->reply.send(AnswerResult("vyr-1-1"));
        else
          answer->reply.send(tl::unexpected(std::string("Nothing to answer yet. Olvarn answers what the other side says.")));
      } else if (auto* list = std::get_if<ListVyrsCommand>(&*command)) {
        VyrStatus status;
        status.state = VyrStatusState::Ready;
        // The status is Ready on purpose. The fallback status would say idle, so the check below
        // can tell that the loop's own reply was used.
        list->reply.send(ListedVyrs{status, {kept_card("vyr-1-1", 3, VyrCardStatus::Answering)}});
      } else if (auto* mode = std::get_if<SetDetectionModeCommand>(&*command)) {
        mode->reply.reset();  // the loop went away without answering
      }
    }
  });
  EXPECT_EQ(run(request_vyr(state, std::string("abc"))), AnswerResult("vyr-1-1"));  // malformed: as absent
  // A well-formed id is passed on as retry_of, and the loop's refusal comes back to the caller
  // word for word.
  EXPECT_EQ(run(request_vyr(state, std::string("vyr-1-7"))),
            tl::unexpected(std::string("Nothing to answer yet. Olvarn answers what the other side says.")));
  const auto listed = nlohmann::json::parse(run(get_vyrs(state)));
  EXPECT_EQ(listed["vyrs"][0]["vyrId"], "vyr-1-1");
  EXPECT_EQ(listed["status"]["state"], "ready");
  // A dropped reply counts as no loop: the status falls back and is announced.
  auto status = run(set_vyr_mode(state, app, DetectionMode::Auto));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, VyrStatusState::Idle);
  // The thread ends after its fourth command. It must be joined before the std::thread object is
  // destroyed, as destroying a joinable thread ends the program.
  fake_loop.join();
}

TEST_F(VyrCommands, SilentLoopKeepsTheNewMode) {
  // The loop counts as running, but nobody takes commands from its queue, so the reply is neither
  // sent nor dropped. A dropped reply would give the fallback status instead of the error expected
  // here.
  auto loop = install_vyr_loop(*state->shared, nullptr);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(run(set_vyr_mode(state, app, DetectionMode::Off)), tl::unexpected(std::string(kModeNotConfirmed)));
  // The lower bound shows that the call really waited for the reply and did not give up early; 4.9
  // s leaves a little room below 5 s. The steady clock keeps changes to the system time out of the
  // measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 4900ms);
  // The error concerns only the confirmation. The new mode is in force and on disk, yet no status
  // is announced.
  EXPECT_EQ(effective_detection_mode(*state), DetectionMode::Off);
  EXPECT_EQ(read_file(state->settings_path), "\"off\"");
  EXPECT_TRUE(statuses().empty());
}

TEST_F(VyrCommands, LoopLifecycle) {
  auto first = install_vyr_loop(*state->shared, nullptr);
  // Installing a loop replaces the running one: the earlier loop gets its stop signal, its queue
  // is closed, and the generation moves from 1 to 2.
  auto second = install_vyr_loop(*state->shared, nullptr);
  EXPECT_TRUE(first.stop.get());  // the earlier loop is told to end
  EXPECT_TRUE(first.commands.is_closed());
  EXPECT_EQ(second.generation, 2u);
  // A loop hands in its last cards together with its own generation. Generation 1 no longer
  // matches the current 2, so both its cards and its claim to have ended are ignored.
  finish_vyr_loop(*state->shared, first.generation, {kept_card("vyr-1-1", 1, VyrCardStatus::Done)});
  EXPECT_TRUE(state->shared->running);  // a stale loop leaves the newer one alone
  EXPECT_TRUE(state->shared->cards.empty());
  stop_vyr_tasks(*state);
  EXPECT_TRUE(second.stop.get());
  // Stopping did not change the generation, so the stopped loop can still hand in its cards, and
  // this time they are kept.
  finish_vyr_loop(*state->shared, second.generation, {kept_card("vyr-2-1", 1, VyrCardStatus::Done)});
  EXPECT_FALSE(state->shared->running);
  ASSERT_EQ(state->shared->cards.size(), 1u);
  // With no loop running, the list is answered from the kept cards.
  EXPECT_EQ(nlohmann::json::parse(run(get_vyrs(state)))["vyrs"][0]["vyrId"], "vyr-2-1");
  reset_vyr_session(*state);
  EXPECT_EQ(nlohmann::json::parse(run(get_vyrs(state)))["vyrs"].size(), 0u);
  // Generations skip 0 after wrapping.
  state->shared->loop_generation = UINT32_MAX;
  // UINT32_MAX plus one wraps to 0, which is passed over, so the next loop gets 1.
  EXPECT_EQ(install_vyr_loop(*state->shared, nullptr).generation, 1u);
}

TEST_F(VyrCommands, DismissingKeptCards) {
  auto meetings_client = http::Client::create();
  ASSERT_TRUE(meetings_client);
  auto meetings_state = std::make_shared<meetings::MeetingsState>(*meetings_client);
  // dismiss_vyr is given only the app, so the meetings state must be registered there for the
  // dismissal to reach the open meeting.
  app.registry.manage(meetings_state);
  const auto meeting = meetings::open_meeting(*meetings_state);
  // The second card has the higher revision, so that the test can tell "highest of all cards plus
  // one" from "this card's revision plus one".
  state->shared->cards = {kept_card("vyr-1-1", 7, VyrCardStatus::Done), kept_card("vyr-1-2", 12, VyrCardStatus::Error)};

  dismiss_vyr(*state, app, "vyr-1-9");    // no such card
  dismiss_vyr(*state, app, "vyr-1-1-1");  // not a card id
  EXPECT_TRUE(cards_emitted().empty());
  dismiss_vyr(*state, app, "vyr-1-1");
  ASSERT_EQ(cards_emitted().size(), 1u);
  const auto card = nlohmann::json::parse(cards_emitted()[0]);
  // 13 is 12 + 1, taken from the other card's revision; counting on from this card's own 7 would
  // have given 8.
  EXPECT_EQ(card["revision"], 13);
  EXPECT_EQ(card["status"], "dismissed");
  // The dismissed card is sent out whole, with a fresh emission time and its old answer.
  EXPECT_GT(card["emittedAtMs"].get<std::uint64_t>(), 1700000000500u);
  EXPECT_EQ(card["answer"], "The team plan.");
  {
    std::lock_guard lock(meeting->mutex);
    ASSERT_TRUE(meeting->vyr_changes.contains("vyr-1-1"));
    EXPECT_FALSE(meeting->vyr_changes["vyr-1-1"].vyr);  // recorded as removed
  }
  // Dismissing the same card again changes nothing, so the count of emitted cards stays at one.
  dismiss_vyr(*state, app, "vyr-1-1");
  EXPECT_EQ(cards_emitted().size(), 1u);

  // With a running loop the dismissal goes to the loop and nothing is emitted here.
  auto loop = install_vyr_loop(*state->shared, nullptr);
  // No kept card has this id. It is passed on all the same, since only the running loop knows its
  // own cards.
  dismiss_vyr(*state, app, "vyr-2-4");
  refresh_usage_limits(*state);
  // Commands leave the queue in the order they were sent, so the dismissal comes before the
  // refresh.
  auto dismissal = loop.commands.try_pop();
  ASSERT_TRUE(dismissal);
  EXPECT_EQ(std::get<DismissVyrCommand>(*dismissal).vyr_id, "vyr-2-4");
  auto refresh = loop.commands.try_pop();
  ASSERT_TRUE(refresh);
  EXPECT_TRUE(std::holds_alternative<RefreshUsageLimitsCommand>(*refresh));
  EXPECT_EQ(cards_emitted().size(), 1u);
}

TEST_F(VyrCommands, RenderSamples) {
  fs::create_directories(dir_);
  // The recorder writes to the descriptor opened here, and the test later reads the same file back
  // through its path.
  const fs::path metrics_path = dir_ / "session.jsonl";
  const int fd = ::open(metrics_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto recorder = metrics::new_metrics_recorder(metrics::MetricsFile(fd, metrics_path), std::chrono::system_clock::now());
  // Sets the timings by hand that a request's records would otherwise leave behind. The cards
  // differ only in "auto", so any difference in their output comes from that flag.
  recorder->with_stats([](metrics::RecorderStats& s) {
    s.vyr_card_timings["vyr-1-1"] = {{"detected_ms", 500}, {"first_delta_ms", 840}, {"auto", true}};
    s.vyr_card_timings["vyr-1-2"] = {{"detected_ms", 500}, {"first_delta_ms", 840}, {"auto", false}};
  });
  // The last two numbers are the IPC time and the render time, in that order.
  const VyrRenderSample first_answer{"vyr-1-1", VyrRenderStage::FirstAnswer, 3.21, 12.34};
  // Without a running loop nothing is recorded.
  ASSERT_TRUE(record_vyr_render(*state, {first_answer}));
  (void)install_vyr_loop(*state->shared, recorder);
  // Six of these ten samples are written. The last four are dropped: a negative time, a time above
  // 60000, a card without timings and an id with a capital letter. Both limits, 0 and 60000, are
  // themselves allowed, as the automatic card's Shown sample proves.
  ASSERT_TRUE(record_vyr_render(*state, {first_answer, first_answer,
                                         {"vyr-1-2", VyrRenderStage::FirstAnswer, 3.21, 12.34},
                                         {"vyr-1-2", VyrRenderStage::Shown, 1, 1},
                                         {"vyr-1-1", VyrRenderStage::Shown, 0, 60000},
                                         {"vyr-1-1", VyrRenderStage::Done, 1, 1},
                                         {"vyr-1-1", VyrRenderStage::Done, -1, 1},
                                         {"vyr-1-1", VyrRenderStage::Done, 1, 60000.5},
                                         {"vyr-9-9", VyrRenderStage::Done, 1, 1},
                                         {"Vyr-1-1", VyrRenderStage::Done, 1, 1}}));
  // A batch above 50 samples is refused as a whole, so none of these otherwise valid samples adds
  // a line.
  EXPECT_EQ(record_vyr_render(*state, std::vector<VyrRenderSample>(51, first_answer)),
            tl::unexpected(std::string(kTooManyRenderSamples)));
  // Exactly 50 is accepted. The card is unknown, so the file still doesn't grow and the count
  // below stays at six.
  EXPECT_TRUE(record_vyr_render(*state, std::vector<VyrRenderSample>(50, {"vyr-9-9", VyrRenderStage::Done, 1, 1})));

  std::vector<nlohmann::json> lines;
  std::istringstream in(read_file(metrics_path));
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0]["event"], "vyr.render");
  EXPECT_EQ(lines[0]["stage"], "first_answer");
  // A first answer counts from first_delta_ms: 840 + 3.21 + 12.34 = 855.55, rounded to 856.
  EXPECT_EQ(lines[0]["question_end_to_paint_ms"], 856);
  // The two times are written with one decimal place, so 12.34 becomes 12.3 and 3.21 becomes 3.2.
  EXPECT_DOUBLE_EQ(lines[0]["render_ms"].get<double>(), 12.3);
  EXPECT_DOUBLE_EQ(lines[0]["ipc_ms"].get<double>(), 3.2);
  EXPECT_EQ(lines[1]["question_end_to_paint_ms"], 856);  // a repeat is written again
  EXPECT_EQ(lines[2]["question_end_to_paint_ms"], 856);  // a manual card's first answer
  EXPECT_TRUE(lines[3]["question_end_to_paint_ms"].is_null());  // a manual card shown
  // An automatic card that is shown counts from detected_ms: 500 + 0 + 60000. The manual card has
  // no such figure, as its line above is null.
  EXPECT_EQ(lines[4]["question_end_to_paint_ms"], 60500);       // an automatic card shown
  EXPECT_TRUE(lines[5]["question_end_to_paint_ms"].is_null());  // done
  // The summary takes one paint per automatic card, from its first answer. The repeat, the manual
  // card and the 60500 of the Shown stage are left out, though each has a line in the file.
  const auto paints = recorder->with_stats([](metrics::RecorderStats& s) { return s.vyr_question_end_to_paint_ms; });
  EXPECT_EQ(paints, std::vector<std::uint64_t>{856});
}

TEST(VyrMeetingMirror, CardsAsTheMeetingKeepsThem) {
  Vyr done = kept_card("vyr-1-1", 1, VyrCardStatus::Done);
  done.question = "  Which plan fits?\n";
  done.kind = std::string(50, 'k');
  // The answer is cut but, unlike the question, not trimmed: the leading space stays and counts
  // towards the 8000 characters.
  done.answer = " " + std::string(9000, 'a') + " ";
  // 3000000000 doesn't fit a signed 32-bit integer, so it is lowered to the largest one,
  // 2147483647.
  done.question_end_ms = 3000000000;
  // Both ids are malformed, one a number short and one a number over. They are dropped before the
  // limit of 20 is applied, so the ids kept are 0 to 19 of the 23 good ones.
  done.trigger_turn_ids = {"them-3", "you-1-2-3"};
  for (int i = 0; i < 23; ++i) done.trigger_turn_ids.push_back("them-1-" + std::to_string(i));
  auto action = meeting_action(done);
  // "record" says that the meeting has to change at all, and "vyr" holds the card to store. A
  // record without a card means removal.
  ASSERT_TRUE(action.record && action.vyr);
  EXPECT_EQ(action.vyr->status, "done");
  EXPECT_EQ(action.vyr->question, "Which plan fits?");
  EXPECT_EQ(action.vyr->kind, std::string(40, 'k'));
  EXPECT_EQ(action.vyr->answer.size(), 8000u);
  EXPECT_EQ(action.vyr->answer[0], ' ');
  EXPECT_EQ(action.vyr->question_end_ms, 2147483647u);
  ASSERT_EQ(action.vyr->trigger_turn_ids.size(), 20u);
  EXPECT_EQ(action.vyr->trigger_turn_ids.front(), "them-1-0");
  EXPECT_EQ(action.vyr->trigger_turn_ids.back(), "them-1-19");

  Vyr long_question = done;
  // The emoji takes two UTF-16 units, which makes 501. Cutting at 500 would split it, so it goes
  // entirely and 499 letters remain.
  long_question.question = std::string(499, 'q') + "😀";
  // A kind of only white space and a question end of 0 both count as absent.
  long_question.kind = " \t ";
  long_question.question_end_ms = 0;
  action = meeting_action(long_question);
  EXPECT_EQ(action.vyr->question, std::string(499, 'q'));
  EXPECT_EQ(action.vyr->kind, std::nullopt);
  EXPECT_EQ(action.vyr->question_end_ms, std::nullopt);
  long_question.question = std::string(600, 'q');
  EXPECT_EQ(meeting_action(long_question).vyr->question, std::string(500, 'q'));

  Vyr answering = done;
  answering.status = VyrCardStatus::Answering;
  // A card still being answered is not mirrored; the meeting waits for its final state.
  EXPECT_FALSE(meeting_action(answering).record);
  // A cancelled card with neither question nor answer has nothing worth keeping, so it is recorded
  // as a removal. One that still has text is stored below as "stopped".
  Vyr empty_cancelled = done;
  empty_cancelled.status = VyrCardStatus::Cancelled;
  empty_cancelled.question.reset();
  empty_cancelled.answer = "   ";
  action = meeting_action(empty_cancelled);
  EXPECT_TRUE(action.record);
  EXPECT_FALSE(action.vyr);
  Vyr stopped = done;
  stopped.status = VyrCardStatus::Cancelled;
  EXPECT_EQ(meeting_action(stopped).vyr->status, "stopped");

  // The emoji fills units 3 and 4, so a limit of 3 leaves it out whole and a limit of 4 just takes
  // it in.
  EXPECT_EQ(truncate_utf16("ab😀c", 3), "ab");
  EXPECT_EQ(truncate_utf16("ab😀c", 4), "ab😀");
  // The letter is two bytes in UTF-8 but one UTF-16 unit, which shows that the limit doesn't count
  // bytes.
  EXPECT_EQ(truncate_utf16("éé", 1), "é");
}

TEST(VyrMeetingMirror, ChangesAndSavingOff) {
  auto client = http::Client::create();
  ASSERT_TRUE(client);
  meetings::MeetingsState meetings_state(*client);
  Vyr card = kept_card("vyr-1-1", 1, VyrCardStatus::Done);
  record_vyr_in_meeting(meetings_state, nullptr, card);  // no open meeting: nothing
  const auto meeting = meetings::open_meeting(meetings_state);
  record_vyr_in_meeting(meetings_state, nullptr, card);
  // The dismissal replaces the card's entry with an empty one and takes the next change number, 2.
  // The entry stays in the map, so the removal is itself a recorded change.
  card.status = VyrCardStatus::Dismissed;
  record_vyr_in_meeting(meetings_state, nullptr, card);
  {
    std::lock_guard lock(meeting->mutex);
    EXPECT_EQ(meeting->change_seq, 2u);
    EXPECT_FALSE(meeting->vyr_changes.at("vyr-1-1").vyr);
    EXPECT_EQ(meeting->vyr_changes.at("vyr-1-1").change_seq, 2u);
    meeting->saving_off = true;
  }
  // With saving off, a new card neither enters the map nor uses up a change number.
  record_vyr_in_meeting(meetings_state, nullptr, kept_card("vyr-1-2", 1, VyrCardStatus::Done));
  std::lock_guard lock(meeting->mutex);
  EXPECT_EQ(meeting->change_seq, 2u);
  EXPECT_FALSE(meeting->vyr_changes.contains("vyr-1-2"));
}

TEST(VyrMeetingMirror, ACardThatFinishesAfterTheOverlaySessionEndedReachesThatSessionsRecord) {
  auto client = http::Client::create();
  ASSERT_TRUE(client);
  meetings::MeetingsState meetings_state(*client);
  // The slot is taken before the meeting is opened, and opening the meeting ties it to the slot.
  // That tie outlasts end_current_meeting, so a late card can still find its record.
  const auto slot = meetings::session_slot(meetings_state);  // as the listening session started
  const auto meeting = meetings::open_meeting(meetings_state);
  meetings::end_current_meeting(meetings_state);
  record_vyr_in_meeting(meetings_state, slot, kept_card("vyr-1-1", 1, VyrCardStatus::Done));
  // A null slot means the meeting open at this moment, and there is none any more.
  record_vyr_in_meeting(meetings_state, nullptr, kept_card("vyr-1-2", 1, VyrCardStatus::Done));
  std::lock_guard lock(meeting->mutex);
  EXPECT_TRUE(meeting->vyr_changes.contains("vyr-1-1"));
  EXPECT_FALSE(meeting->vyr_changes.contains("vyr-1-2")) << "a card of no session went to an ended record";
}

}  // namespace
}  // namespace olvarn::vyrs
