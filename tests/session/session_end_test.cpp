// The one end of an overlay session, reason by reason in virtual time: what each reason ends, in
// which order, what its returned task waits for and how long at most, and that a second end
// changes nothing.
#include "session/session_life.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "chat/chat_state.hpp"
#include "listening/session_stop.hpp"
#include "meetings/meeting_queue.hpp"
#include "meetings/meeting_session.hpp"
#include "runtime/clock.hpp"
#include "screenshot/screenshot_state.hpp"
#include "support/listening_session.hpp"
#include "support/recording_app.hpp"
#include "support/session_states.hpp"
#include "voice_follow/voice_follow_state.hpp"
#include "vyrs/vyrs_state.hpp"

namespace {

using namespace olvarn;
using namespace std::chrono_literals;
using listening::StopReason;
using session::SessionEnd;

// What happens to the open meeting record at the end, before any wait.
enum class Record : std::uint8_t {
  handedOver,  // taken out and queued with the session end's 15 s deadline
  kept,        // still the open record (the wait or a later step deals with it)
};

struct EndCase {
  SessionEnd reason;
  const char* word;             // the reason as the pages get it; null: the pages hear nothing
  bool ends_session;            // the session is taken out, its shortcuts released
  StopReason stop;              // the listening session's stop reason
  bool ends_the_rest;           // voice follow, chat and screenshots (the cards stop with listening)
  Record record;
  std::optional<double> waits;  // seconds the returned task takes with a channel that never ends
                                // by itself and records that never upload; none: it ends at once
};

const EndCase kCases[] = {
    {SessionEnd::mainMode, "main-mode", true, StopReason::window, true, Record::handedOver, std::nullopt},
    {SessionEnd::windowClose, "window-close", true, StopReason::window, true, Record::handedOver, std::nullopt},
    // The exit's stop gives the channel 3 s; then the records, a second past the exit's 5 s.
    {SessionEnd::exit, "exit", true, StopReason::exit, true, Record::kept, 9.0},
    {SessionEnd::updateInstall, "update", true, StopReason::exit, true, Record::kept, 9.0},
    // The user's stop gives the channel 9 s; the record's finishing gives it up a second past its
    // 15 s, within the 15 s the quit then waits for the records.
    {SessionEnd::endAndQuit, "end-and-quit", true, StopReason::user, true, Record::handedOver, 16.0},
    // The records a second past their 8 s; the session's other parts stay until the server
    // confirms.
    {SessionEnd::signOut, nullptr, false, StopReason::signOut, false, Record::handedOver, 9.0},
    {SessionEnd::sessionGone, "session-gone", true, StopReason::signOut, true, Record::kept, std::nullopt},
};

boost::asio::awaitable<void> stuck(runtime::Clock* clock) { (void)co_await clock->sleep_for(1h); }

boost::asio::awaitable<void> run_into(boost::asio::awaitable<void> task, bool* done) {
  co_await std::move(task);
  *done = true;
}

class SessionEndTest : public ::testing::TestWithParam<EndCase> {
 protected:
  void SetUp() override {
    auto made = states.make();
    ASSERT_TRUE(made) << made.error();
    session::join_meetings_to_listening(*meetings_state, listening_state);
    states.manage_into(app.registry);
    // The desktop side's part, as the window's set-up adds it: it notes what it saw.
    overlay->on_open([this](bool) { steps.emplace_back("shortcuts registered"); });
    overlay->on_end([this](SessionEnd) {
      steps.emplace_back(emitted().empty() ? "shortcuts released" : "shortcuts released after the pages were told");
    });
  }
  void TearDown() override { rt.shutdown(); }

  // An overlay session with everything of it running: listening (stuck: its wind-down is given
  // up by its bound), voice follow, a chat run and a memory run, the card loop, a screenshot, and
  // the open meeting record in the session's slot.
  void open_everything() {
    session::open_overlay_session(app, true);
    status = test_support::install_bare_session(*listening_state, rt, clock, {.stuck = true, .settle = nullptr});
    voice_flag = std::make_shared<std::atomic<bool>>(false);
    voice_state->stop_flag = voice_flag;
    chat_task = rt.spawn(stuck(&clock), "chat");
    chat_state->chat_run = chat::RunningTask{"request-1", chat_task};
    card_loop.emplace(vyrs::install_vyr_loop(*vyrs_state->shared, nullptr));
    screenshots->generation = 4;
    record = meetings::open_meeting(*meetings_state);
    clock.run_until_idle();
  }

  bool chat_aborted() const { return !chat_state->chat_run; }
  std::vector<std::string> emitted() {
    std::lock_guard lock(app.mutex);
    std::vector<std::string> out;
    for (const auto& [event, payload] : app.events) {
      out.push_back(event + (payload.is_object() && payload.contains("reason") ? " " + payload["reason"].get<std::string>() : ""));
    }
    return out;
  }

  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1}};
  runtime::VirtualClock clock{rt.context()};
  test_support::RecordingApp app{rt};
  test_support::SessionStates states;
  std::shared_ptr<session::OverlaySessionState>& overlay = states.overlay_session;
  std::shared_ptr<listening::ListeningState>& listening_state = states.listening_state;
  std::shared_ptr<voice_follow::VoiceFollowState>& voice_state = states.voice_state;
  std::shared_ptr<screenshot::ScreenshotState>& screenshots = states.screenshots;
  std::shared_ptr<meetings::MeetingsState>& meetings_state = states.meetings_state;
  std::shared_ptr<chat::ChatState>& chat_state = states.chat_state;
  std::shared_ptr<vyrs::VyrsState>& vyrs_state = states.vyrs_state;
  std::shared_ptr<listening::StatusCell> status;
  std::shared_ptr<std::atomic<bool>> voice_flag;
  runtime::TaskHandle chat_task;
  std::optional<vyrs::LoopStart> card_loop;
  meetings::MeetingHandle record;
  std::vector<std::string> steps;
};

TEST_P(SessionEndTest, EndsWhatTheReasonEndsInOrderWithinItsBoundAndOnce) {
  const EndCase& c = GetParam();
  open_everything();
  ASSERT_TRUE(session::overlay_session_on(app));
  bool done = false;
  rt.spawn_detached(run_into(session::end_session(app, c.reason, clock), &done), "end");

  // At once, before any time passes.
  clock.run_until_idle();
  EXPECT_EQ(session::overlay_session_on(app), !c.ends_session);
  EXPECT_EQ(status->snapshot().stopReason, c.stop);
  if (c.ends_session) {
    // The session is taken out first: its shortcuts go before anything it ran is stopped.
    EXPECT_EQ(steps, (std::vector<std::string>{"shortcuts registered", "shortcuts released"}));
    EXPECT_EQ(emitted(), std::vector<std::string>{std::string("vyr:session-ended ") + c.word});
  } else {
    EXPECT_EQ(steps, std::vector<std::string>{"shortcuts registered"});
    EXPECT_TRUE(emitted().empty());
  }
  EXPECT_EQ(voice_flag->load(), c.ends_the_rest);
  EXPECT_EQ(chat_aborted(), c.ends_the_rest);
  EXPECT_TRUE(card_loop->stop.get());
  EXPECT_EQ(screenshots->generation, c.ends_the_rest ? 5u : 4u);
  if (c.record == Record::handedOver) {
    EXPECT_EQ(meetings::current_meeting(*meetings_state), nullptr);
    EXPECT_TRUE(meetings::is_pending(*meetings_state, record));
  } else {
    EXPECT_EQ(meetings::current_meeting(*meetings_state), record);
  }

  // The wait, with a channel that never ends by itself and records that never upload.
  if (!c.waits) {
    EXPECT_TRUE(done);
  } else {
    clock.advance(std::chrono::duration_cast<runtime::Clock::duration>(std::chrono::duration<double>(*c.waits)) - 1ms);
    EXPECT_FALSE(done);
    clock.advance(1ms);
    EXPECT_TRUE(done) << "still waiting after " << *c.waits << " s";
  }

  // A second end of the same kind finds nothing: no word to the pages, no shortcut touched, the
  // records as they were.
  const auto steps_before = steps;
  const auto emitted_before = emitted();
  const auto current_before = meetings::current_meeting(*meetings_state);
  const bool pending_before = meetings::is_pending(*meetings_state, record);
  const auto deadline_before = record->finish_deadline.get();
  bool again = false;
  rt.spawn_detached(run_into(session::end_session(app, c.reason, clock), &again), "end-again");
  EXPECT_EQ(steps, steps_before);
  EXPECT_EQ(emitted(), emitted_before);
  EXPECT_EQ(meetings::current_meeting(*meetings_state), current_before);
  EXPECT_EQ(meetings::is_pending(*meetings_state, record), pending_before);
  if (c.record == Record::handedOver) {
    EXPECT_EQ(record->finish_deadline.get(), deadline_before);
  }
  clock.advance(30s);
  EXPECT_TRUE(again);
}

INSTANTIATE_TEST_SUITE_P(EveryReason, SessionEndTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EndCase>& param) {
                           std::string name(session::session_end_word(param.param.reason));
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
