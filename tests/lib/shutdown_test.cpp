// The orderly end of the program in virtual time: window close, exit requests, the graceful
// shutdown's bounds, and end session and quit.
#include "lib/shutdown.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>

#include <thread>

#include "chat/chat_state.hpp"
#include "desktop_auth/auth_state.hpp"
#include "desktop_auth/saved_session.hpp"
#include "desktop_auth/sign_out.hpp"
#include "platform/credentials/memory_store.hpp"
#include "lib/handlers.hpp"
#include "listening/session_stop.hpp"
#include "session_state/overlay_session.hpp"
#include "support/listening_session.hpp"
#include "support/session_states.hpp"
#include "logging/log.hpp"
#include "meetings/meeting_queue.hpp"
#include "meetings/meeting_session.hpp"
#include "runtime/clock.hpp"
#include "session_quit/close_question.hpp"
#include "session_quit/end_session_and_quit.hpp"
#include "shell/gtk/shell.hpp"
#include "voice_follow/voice_follow_state.hpp"
#include "vyrs/vyrs_state.hpp"
#include "window/window_states.hpp"

namespace {

using namespace olvarn;
using namespace std::chrono_literals;
using listening::StopReason;
namespace gtk = shell::gtk;

// The two fakes refer to each other: the window holds a reference to its shell and the shell holds
// the window by value, so the shell is only declared here.
class FakeShell;

// Keeps just enough state for the checks: show and present set `visible`, hide clears it, and
// close is counted. Nothing here raises a window event, so a test that wants the handler to see a
// close calls it directly.
class FakeWindow final : public gtk::Window {
 public:
  explicit FakeWindow(FakeShell& shell) : shell_(shell) {}
  gtk::Shell& shell() override;
  [[nodiscard]] std::string label() const override { return "main"; }
  void show() override { visible = true; }
  void hide() override { visible = false; }
  void present() override { visible = true; }
  void set_title(std::string_view) override {}
  // The window stays as it was. A test plays the resulting close request by calling the handler
  // again and checking that it passes this time.
  void close() override { ++closes; }
  [[nodiscard]] bool is_visible() const override { return visible; }
  [[nodiscard]] bool is_focused() const override { return false; }
  [[nodiscard]] bool is_maximized() const override { return false; }
  [[nodiscard]] std::string title() const override { return {}; }
  [[nodiscard]] std::pair<int, int> inner_size() const override { return {0, 0}; }
  [[nodiscard]] double scale_factor() const override { return 1.0; }
  void set_size(int, int) override {}
  void toggle_maximize() override {}
  void start_dragging() override {}
  [[nodiscard]] std::string url() const override { return {}; }
  bool visible = true;
  int closes = 0;

 private:
  FakeShell& shell_;
};

// The shell as the shutdown sees it: states, the runtime, posted closures and exit requests, the
// latter stamped with the virtual time they came at.
class FakeShell final : public gtk::Shell {
 public:
  // window_ receives *this while the shell is still being built, which works because the window's
  // constructor only stores the reference and calls nothing on it.
  FakeShell(runtime::Runtime& rt, runtime::Clock& clock) : rt_(rt), clock_(clock), window_(*this) {}
  shell::StateRegistry& states() override { return registry; }
  boost::asio::any_io_executor task_executor() override { return rt_.executor(); }
  runtime::Runtime& runtime() override { return rt_; }
  void present_window(std::string_view) override {}
  // Only the event's name is kept; the payload is dropped, so tests can count events but not look
  // into them.
  void emit(std::string_view event, const shell::Json&) override {
    std::lock_guard lock(mutex_);
    emitted.emplace_back(event);
  }
  [[nodiscard]] tl::expected<std::filesystem::path, std::string> log_dir() const override { return {}; }
  tl::expected<void, std::string> open_path(const std::filesystem::path&) override { return {}; }
  tl::expected<void, std::string> open_url(std::string_view) override { return {}; }
  // Records the request and ends nothing. The run-event handler is not called from here either: a
  // test plays the shell's follow-up by calling exit_request itself.
  void request_exit(int code) override {
    std::lock_guard lock(mutex_);
    exits.emplace_back(code, clock_.now());
  }
  gtk::Window* window(std::string_view label) override { return label == "main" ? &window_ : nullptr; }
  shell::EventHub& events() override { return events_; }
  // Nothing runs until the test calls run_posted, so the effect of a posted closure, such as a
  // window close, is not visible before then.
  void post(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
  }
  [[nodiscard]] const gtk::ShellContext& context() const override { return context_; }
  int run(gtk::RunEventHandler) override { return 0; }
  [[nodiscard]] const std::vector<std::string>& args() const override { return args_; }
  void set_restart_args(std::vector<std::string> args) override { restart_args = std::move(args); }
  gtk::Plugin* plugin(std::string_view) override { return nullptr; }

  // Runs the closures posted to the main thread so far.
  void run_posted() {
    // The queue is swapped out under the lock and run without it, because a closure may call post,
    // emit or request_exit, which take the same non-recursive mutex. What a closure posts while
    // running waits for the next run_posted.
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mutex_);
      now.swap(posted_);
    }
    for (auto& fn : now) fn();
  }
  // Returns a copy made under the lock, so callers can index the result without holding the mutex.
  [[nodiscard]] std::vector<std::pair<int, runtime::Clock::time_point>> exit_requests() {
    std::lock_guard lock(mutex_);
    return exits;
  }

  [[nodiscard]] std::size_t emitted_count(std::string_view event) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(emitted.begin(), emitted.end(), event));
  }

  shell::StateRegistry registry;
  std::vector<std::string> restart_args;
  FakeWindow& main() { return window_; }

 private:
  runtime::Runtime& rt_;
  runtime::Clock& clock_;
  FakeWindow window_;
  shell::EventHub events_;
  gtk::ShellContext context_;
  std::vector<std::string> args_;
  // Guards posted_, exits and emitted. The registry, the restart arguments and the window are used
  // without it.
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
  std::vector<std::pair<int, runtime::Clock::time_point>> exits;
  std::vector<std::string> emitted;
};

// Defined after FakeShell because turning a FakeShell& into a gtk::Shell& needs the complete
// class.
gtk::Shell& FakeWindow::shell() { return shell_; }

// A task that never ends by itself: it sleeps far past every limit.
boost::asio::awaitable<void> stuck_channel(runtime::Clock* clock) { (void)co_await clock->sleep_for(1h); }

// A file that cannot be opened gives an empty string, so a search for an expected log line then
// fails instead of stopping the test.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the shutdown code against the fake shell and a virtual clock. A test installs work that is
// stuck or pending, asks for an exit or a close, then advances the clock to just before and
// exactly onto a limit, so the bounds are checked to the millisecond without real waiting.
class Shutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = states.make();
    ASSERT_TRUE(made) << made.error();
    // The code under test finds its states through the shell's registry. Registering the same
    // shared objects here means that what a test changes through its own references is what that
    // code sees.
    states.manage_into(shell.registry);

    log_file_ = std::filesystem::temp_directory_path() /
                ("olvarn-shutdown-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log");
    // Text left by an earlier run must not satisfy a search for an expected line.
    std::filesystem::remove(log_file_);
    log::Settings settings;
    settings.to_stderr = false;
    settings.file = log_file_;
    settings.rules = {{"vyr_lib", log::Level::Info}};
    ASSERT_TRUE(log::init(settings));
  }
  void TearDown() override {
    rt.shutdown();  // every task ends before the clock it sleeps on goes
    // Closed after the tasks, which may still log while they end, and before the file is removed.
    log::shutdown();
    std::filesystem::remove(log_file_);
  }

  // Installs a session with one channel, stuck or ending when told.
  std::shared_ptr<listening::StatusCell> start_session(bool stuck) {
    // A stuck session's channel outlasts every limit, so only an abort ends it; otherwise it ends
    // once it is told to stop. Running until idle afterwards gets the channel task going before
    // the test notes its start time.
    auto status = test_support::install_bare_session(*listening_state, rt, clock, {.stuck = stuck, .settle = nullptr});
    clock.run_until_idle();
    return status;
  }
  // A stop that began elsewhere and never finishes its wind-down.
  void hung_wind_down() {
    // Adds one to the count of wind-downs with nothing to take it off again, so listening stays
    // busy for the rest of the test and only the waiter's own limit ends the wait.
    listening_state->wind_downs.update([](std::uint64_t& n) { ++n; });
  }
  // Puts a record straight on the pending list, as if a session had already ended and handed it
  // over. It stays there until the test calls final_upload_done or a wait gives up on it.
  meetings::MeetingHandle pending_meeting() {
    auto meeting = std::make_shared<meetings::MeetingRecord>(0);
    meetings::push_pending_meeting(*meetings_state, meeting);
    return meeting;
  }
  // Plays the shell's part in an exit: the handler sets `prevent` to hold the exit back, and true
  // is returned in that case. Running until idle lets the shutdown task reach its first wait, or
  // finish when there is nothing to wait for.
  bool exit_request(int code) {
    bool prevent = false;
    lib::handle_exit_request(shell, code, prevent, control, clock);
    clock.run_until_idle();
    return prevent;
  }
  // Seconds of virtual time between `start` and the first exit request, or -1 without one.
  double exit_after(runtime::Clock::time_point start) {
    const auto exits = shell.exit_requests();
    if (exits.empty()) return -1;
    return std::chrono::duration<double>(exits.front().second - start).count();
  }
  std::string logged() { return read_file(log_file_); }

  // With no worker threads, tasks move on only while the test drives the clock, which makes their
  // order repeatable. The single blocking thread is a real one and does not follow virtual time.
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1}};
  // Declared after the runtime and before the shell, since each is built on the ones before it.
  // Members are destroyed in reverse, so the clock goes before the runtime; that is why TearDown
  // shuts the runtime down first.
  runtime::VirtualClock clock{rt.context()};
  FakeShell shell{rt, clock};
  session_quit::ExitControl control;
  test_support::SessionStates states;
  // References to the shared pointers inside `states`, so they show what make() puts there in
  // SetUp even though they are bound earlier. `states` has to be declared above them.
  std::shared_ptr<listening::ListeningState>& listening_state = states.listening_state;
  std::shared_ptr<voice_follow::VoiceFollowState>& voice_state = states.voice_state;
  std::shared_ptr<session::OverlaySessionState>& overlay_session = states.overlay_session;
  std::shared_ptr<meetings::MeetingsState>& meetings_state = states.meetings_state;
  std::shared_ptr<chat::ChatState>& chat_state = states.chat_state;
  std::shared_ptr<vyrs::VyrsState>& vyrs_state = states.vyrs_state;

 private:
  std::filesystem::path log_file_;
};

TEST_F(Shutdown, NothingPendingExitsAtOnce) {
  EXPECT_FALSE(exit_request(0));
  EXPECT_EQ(rt.live_tasks(), 0u);
  EXPECT_TRUE(shell.exit_requests().empty());  // the shell's own request simply passes
}

TEST_F(Shutdown, ClosingTheWindowStopsEverythingAndDoesNotHoldTheCloseBack) {
  auto session = start_session(false);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The test keeps its own copy of the flag, so it can still read it once the voice state has let
  // go of its pointer.
  voice_state->stop_flag = flag;
  // The task sleeps for an hour and this test never advances the clock, so finding it finished
  // below shows that it was cancelled and did not run out.
  auto memory_task = rt.spawn(stuck_channel(&clock), "chat-memory");
  chat_state->memory_run = chat::RunningTask{"memory-1", memory_task};
  auto card_loop = vyrs::install_vyr_loop(*vyrs_state->shared, nullptr);
  bool prevent_close = false;
  // The last member is the way back to the shell: a handler that wants to keep the window open
  // sets the bool it points to.
  gtk::WindowEvent close{gtk::WindowEventKind::CloseRequested, false, &prevent_close};
  lib::on_window_event(shell.main(), close);
  EXPECT_FALSE(prevent_close);
  EXPECT_EQ(session->snapshot().stopReason, StopReason::window);
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(card_loop.stop.get());
  EXPECT_FALSE(chat_state->chat_run);
  // The slot is emptied at once, but the task itself ends only when the runtime next runs, hence
  // the separate check after run_until_idle.
  EXPECT_FALSE(chat_state->memory_run);
  clock.run_until_idle();
  EXPECT_TRUE(memory_task.is_finished());
  EXPECT_FALSE(listening::is_listening_busy(*listening_state));
  EXPECT_NE(logged().find("Listening: stopped"), std::string::npos);

  // The destroyed event repeats the stops and finds nothing.
  gtk::WindowEvent destroyed{gtk::WindowEventKind::Destroyed, false, nullptr};
  lib::on_window_event(shell.main(), destroyed);
  gtk::WindowEvent focus{gtk::WindowEventKind::Focused, true, nullptr};
  lib::on_window_event(shell.main(), focus);
  clock.run_until_idle();
  // One stop came from the close request and one from the destroyed event; the focus event added
  // none.
  EXPECT_EQ(voice_state->stop_count, 2u);
  EXPECT_FALSE(exit_request(0));
}

TEST_F(Shutdown, ACloseWhileAChatAnswerIsRecordedWaitsForThePageToHandItInThenClosesAgain) {
  auto chat_task = rt.spawn(stuck_channel(&clock), "chat");
  // A running answer alone does not hold the close: there must also be a current meeting record
  // that could take the answer in.
  chat_state->chat_run = chat::RunningTask{"request-1", chat_task};
  // Without a meeting record nothing is waited for.
  EXPECT_FALSE(lib::handle_window_close(shell, clock));

  const std::string session_id = "5f0c6d1e-2b7a-4c1d-9e3f-0a1b2c3d4e5f";
  // Both rows reuse the one task handle, even after its run was ended. What makes the close wait
  // is that chat_run is set again and a current record exists.
  for (const bool handed_in : {true, false}) {
    SCOPED_TRACE(handed_in ? "the page hands the answer in" : "the page never does");
    chat_state->chat_run = chat::RunningTask{"request-2", chat_task};
    auto record = std::make_shared<meetings::MeetingRecord>(0);
    record->session_id = session_id;
    {
      // The inner scope gives the mutex back before the calls below work on the same meetings
      // state.
      std::lock_guard lock(meetings_state->mutex);
      meetings_state->current = record;
    }
    const int closes_before = shell.main().closes;
    auto hold = lib::handle_window_close(shell, clock);
    ASSERT_TRUE(hold);
    EXPECT_FALSE(chat_state->chat_run) << "the run ends with the session at once";
    lib::close_soon(shell, "main", std::move(*hold), clock);
    // Inside the two-second limit: 1500 ms here, then 499 ms more without a close, and the last
    // millisecond brings it to 2000 ms.
    clock.advance(1500ms);
    shell.run_posted();
    EXPECT_EQ(shell.main().closes, closes_before);
    if (handed_in) {
      const meetings::ChatExchange stopped{"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d", "Why?", {}, 0, "Because",
                                           meetings::ExchangeStatus::Stopped, 1};
      // The session id matches the current record's, so the stopped answer reaches the meeting
      // that the close is waiting on.
      meetings::record_chat_exchange(*meetings_state, session_id, "conversation-1", stopped);
      // No time passes here, so the close follows from the hand-in itself, half a second before
      // the limit.
      clock.run_until_idle();
    } else {
      clock.advance(499ms);
      shell.run_posted();
      EXPECT_EQ(shell.main().closes, closes_before);
      clock.advance(1ms);
    }
    shell.run_posted();
    EXPECT_EQ(shell.main().closes, closes_before + 1);
    // The close asked again finds no answer being written and passes.
    EXPECT_FALSE(lib::handle_window_close(shell, clock));
    std::lock_guard lock(meetings_state->mutex);
    meetings_state->current = nullptr;
  }
  clock.run_until_idle();
  EXPECT_TRUE(chat_task.is_finished());
}

// While the page holds unwritten text a close asks it first and the session goes on: the page's
// "close" closes the window, its "stay" keeps it until the next close asks again, and a page that
// never answers is taken as gone after the limit.
// The page's copy of its unsaved text is taken only whole and well formed, within its bounds; a
// list that fails leaves the last good one.
TEST_F(Shutdown, ThePagesCopyOfItsUnsavedTextIsKeptOnlyWholeAndWellFormed) {
  using nlohmann::json;
  session_quit::CloseQuestion question;
  // The one well-formed document. The rows below that hold a document change a single key of it,
  // so each refusal has one cause.
  const json doc = {{"kind", "notes"}, {"path", "Calls/Acme.md"}, {"text", "Typed\r\nlines"}, {"version", "12-34"}};
  ASSERT_TRUE(session_quit::keep_unsaved_text(question, json::array({doc})).has_value());
  EXPECT_EQ(session_quit::kept_unsaved_text(question), json::array({doc}));

  // Gives a list of one document with one key replaced. A discarded value is the signal to erase
  // the key, which keeps a missing key apart from one that is present but null; both are refused
  // and need their own row.
  const auto with = [&doc](const char* key, json value) {
    json d = doc;
    if (value.is_discarded()) d.erase(key);
    else d[key] = std::move(value);
    return json::array({d});
  };
  // The size rows are each one past their bound. The last row repeats a valid document, so the
  // count alone is what gets it refused.
  const json refused[] = {
      json::object(),
      json::array({"text"}),
      with("kind", "recipes"),
      with("kind", json::value_t::discarded),
      with("path", ""),
      with("path", std::string(session_quit::kMaxKeptPathBytes + 1, 'a')),
      with("text", 42),
      with("text", std::string(session_quit::kMaxKeptTextBytes + 1, 'a')),
      with("version", nullptr),
      with("version", std::string(session_quit::kMaxKeptVersionBytes + 1, '1')),
      json(std::vector<json>(session_quit::kMaxKeptDocuments + 1, doc)),
  };
  for (const auto& list : refused) {
    // The dump is cut to 120 characters because some rows are filled beyond the size limits and
    // would flood the failure message.
    EXPECT_FALSE(session_quit::keep_unsaved_text(question, list).has_value()) << list.dump().substr(0, 120);
    EXPECT_EQ(session_quit::kept_count(question), 1u);
  }
  // An empty list is a valid answer and replaces what was kept, unlike a refused list, which
  // leaves it in place.
  ASSERT_TRUE(session_quit::keep_unsaved_text(question, json::array()).has_value());
  EXPECT_EQ(session_quit::kept_count(question), 0u) << "everything saved: nothing is kept";
}

TEST_F(Shutdown, ACloseWhileThePageHoldsUnwrittenTextAsksThePageFirst) {
  session_quit::CloseQuestion question;
  int marks = 0;
  auto ask = [&] {
    // The callback stands in for marking the keyboard input. It counts its calls and reports
    // success each time, so `marks` tells how many questions were really put to the page.
    const bool held = session_quit::hold_close(shell, question, "main", clock, [&] { return ++marks > 0; });
    clock.run_until_idle();  // the wait for the answer starts
    return held;
  };
  EXPECT_FALSE(ask()) << "nothing unsaved: the close passes";
  EXPECT_EQ(shell.emitted_count("vyr:close-requested"), 0u);

  question.page_unsaved.store(true);
  overlay_session->open(true);
  ASSERT_TRUE(ask());
  EXPECT_EQ(shell.emitted_count("vyr:close-requested"), 1u);
  EXPECT_EQ(marks, 1) << "the keyboard input is marked for each question, and only then";
  EXPECT_TRUE(session::overlay_session_on(shell)) << "the session goes on while the page is asked";
  // False means stay: the question is answered, so its time limit no longer applies. Twice the
  // limit then passes without a close.
  session_quit::answer_close(shell, question, "main", false);  // the page asks the user
  clock.advance(session_quit::kCloseAnswerLimit * 2);
  shell.run_posted();
  EXPECT_EQ(shell.main().closes, 0) << "a page that answered is never overruled by the limit";

  ASSERT_TRUE(ask()) << "the next close asks again";
  EXPECT_EQ(shell.emitted_count("vyr:close-requested"), 2u);
  // True asks for the close through a posted closure, so the count changes only after run_posted.
  session_quit::answer_close(shell, question, "main", true);
  shell.run_posted();
  EXPECT_EQ(shell.main().closes, 1);
  EXPECT_FALSE(ask()) << "the close the answer asked for passes once";
  // The pass was used up by the check above, so with the text still unsaved this close raises a
  // third question, the one left unanswered.
  ASSERT_TRUE(ask());

  // No answer at all: the page is taken as gone.
  clock.advance(session_quit::kCloseAnswerLimit - 1ms);
  shell.run_posted();
  EXPECT_EQ(shell.main().closes, 1);
  clock.advance(1ms);
  shell.run_posted();
  EXPECT_EQ(shell.main().closes, 2);
  // A close made by the time limit carries the same single pass as one the page agreed to,
  // otherwise the page would be asked again about a window that is already closing.
  EXPECT_FALSE(ask());
  EXPECT_NE(logged().find("close.unanswered"), std::string::npos);
}

// The two waits run one after the other. The stuck channel uses up the 9 s of the window's own
// stop, then the unsent record takes 6 s more, so the exit comes at 15 s. The exit request finds
// the stop already under way and waits for it instead of starting a shorter one.
TEST_F(Shutdown, ExitAfterWindowCloseWaitsForTheWindDownAndTheMeetingsThenExitsZero) {
  start_session(true);
  pending_meeting();  // never uploaded
  const auto start = clock.now();
  (void)lib::handle_window_close(shell, clock);
  EXPECT_TRUE(exit_request(0));
  clock.advance(9s - 1ms);
  EXPECT_TRUE(shell.exit_requests().empty());
  EXPECT_TRUE(listening::is_listening_busy(*listening_state));
  clock.advance(1ms);  // the window's wind-down gives up on the channel
  EXPECT_FALSE(listening::is_listening_busy(*listening_state));
  EXPECT_NE(logged().find("Listening: channels did not finish in time, aborting them"), std::string::npos);
  clock.advance(6s - 1ms);
  EXPECT_TRUE(shell.exit_requests().empty());
  clock.advance(1ms);  // the meetings flush gives up, a second past the record's deadline
  ASSERT_EQ(shell.exit_requests().size(), 1u);
  EXPECT_EQ(shell.exit_requests()[0].first, 0);
  EXPECT_DOUBLE_EQ(exit_after(start), 15.0);
  EXPECT_TRUE(control.flags.exit_allowed.load());
  // The shell's new request now passes.
  EXPECT_FALSE(exit_request(0));
}

// A close while the records the session's end handed over are unsent: the window goes out of
// sight and the close waits the exit's bound; past it the window comes back and the page is asked.
// Each way the question ends closes the window once, and that close passes.
TEST_F(Shutdown, ACloseWithMeetingRecordsUnsentWaitsTheExitsBoundThenAsks) {
  enum class Then { SentInTime, Wait, WaitAndSent, CloseAnyway, NoAnswer };
  struct Case {
    const char* name;
    Then then;
    // Sums of the phases: 6000 ms is the exit's bound before the question, 1000 ms the reading
    // time the test adds, and 15000 ms the quit's bound. "Wait" starts the 15 s at the answer,
    // giving 22 s; with no answer they run from the question, giving 21 s.
    std::chrono::milliseconds closes_after;  // from the close
    bool asked;
  };
  const std::vector<Case> cases = {
      {"sent within the exit's bound", Then::SentInTime, 3000ms, false},
      {"Wait, nothing sent: the quit's bound", Then::Wait, 6000ms + 1000ms + 15000ms, true},
      {"Wait, then sent", Then::WaitAndSent, 6000ms + 1000ms + 2000ms, true},
      {"Close anyway", Then::CloseAnyway, 6000ms + 1000ms, true},
      {"no answer: the quit's bound", Then::NoAnswer, 6000ms + 15000ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_quit::CloseQuestion question;
    const int closes_before = shell.main().closes;
    const std::size_t asked_before = shell.emitted_count("vyr:close-requested");
    EXPECT_FALSE(session_quit::hold_close_for_meetings(shell, question, "main", clock)) << "nothing unsent: it passes";
    auto record = pending_meeting();
    const auto start = clock.now();
    ASSERT_TRUE(session_quit::hold_close_for_meetings(shell, question, "main", clock));
    // The second close joins the wait already running. It raises no question of its own, as the
    // count at the end of the row shows.
    EXPECT_TRUE(session_quit::hold_close_for_meetings(shell, question, "main", clock)) << "a close meanwhile waits too";
    clock.run_until_idle();
    shell.run_posted();
    EXPECT_FALSE(shell.main().visible) << "the window is out of sight while it waits";

    std::optional<runtime::Clock::time_point> closed;
    // Steps in tenths of a second and runs posted closures after each step, so a close is noticed
    // up to 100 ms late. It stops at the first close, and does nothing when one was already seen.
    auto watch_for = [&](std::chrono::milliseconds span) {
      for (auto left = span; left > 0ms && !closed; left -= 100ms) {
        clock.advance(100ms);
        shell.run_posted();
        if (shell.main().closes > closes_before) closed = clock.now();
      }
    };
    if (c.then == Then::SentInTime) {
      clock.advance(3000ms);
      // Takes the record off the pending list. The close it allows is seen in the next 100 ms
      // step, at 3.1 s against the expected 3.0 s, which the 0.11 s tolerance covers.
      meetings::final_upload_done(*meetings_state, record);
      watch_for(100ms);
    } else {
      watch_for(6000ms);
      EXPECT_FALSE(closed);
      EXPECT_TRUE(shell.main().visible) << "the window comes back with the question";
      clock.advance(1000ms);  // the user reads it
      shell.run_posted();
      if (c.then == Then::CloseAnyway) session_quit::answer_close(shell, question, "main", true);
      if (c.then == Then::Wait || c.then == Then::WaitAndSent) session_quit::answer_close(shell, question, "main", false);
      // The waiting task has to take the answer first; only then is there a posted change of the
      // window to run.
      clock.run_until_idle();
      shell.run_posted();
      if (c.then == Then::Wait || c.then == Then::WaitAndSent) {
        EXPECT_FALSE(shell.main().visible) << "Wait puts it out of sight again";
      }
      if (c.then == Then::WaitAndSent) {
        clock.advance(2000ms);
        meetings::final_upload_done(*meetings_state, record);
      }
      // Checked without advancing the clock, so this row measures 7 s exactly and shows that the
      // answer leads straight to the close.
      if (c.then == Then::CloseAnyway) {
        clock.run_until_idle();
        shell.run_posted();
        if (shell.main().closes > closes_before) closed = clock.now();
      }
      // Up to 15 s more. With no answer the close comes after 14 of them, since one second of that
      // bound went by as reading time.
      watch_for(15000ms);
    }
    ASSERT_TRUE(closed);
    EXPECT_EQ(shell.main().closes, closes_before + 1);
    EXPECT_NEAR(std::chrono::duration<double>(*closed - start).count(),
                std::chrono::duration<double>(c.closes_after).count(), 0.11);
    EXPECT_EQ(shell.emitted_count("vyr:close-requested") - asked_before, c.asked ? 1u : 0u);
    EXPECT_FALSE(session_quit::hold_close_for_meetings(shell, question, "main", clock)) << "the close it made passes";
    // Marking unsaved text now shows that a close already settled over the meetings also passes
    // the question about the text, so the user is not asked twice for one close.
    question.page_unsaved.store(true);
    EXPECT_FALSE(session_quit::hold_close(shell, question, "main", clock)) << "the page is not asked about its text again";
    // Rows that closed without sending still have a pending record. Finishing it lets the next
    // row's first check find nothing unsent.
    meetings::final_upload_done(*meetings_state, record);
    shell.main().visible = true;
  }
  EXPECT_NE(logged().find("close.meetings status=asking waited_s=6"), std::string::npos);
}

// An update's install waits for the records as a close does; the question names the install, and
// its answer says whether to install without them.
TEST_F(Shutdown, AnInstallWaitsForTheMeetingAndAsksPastTheExitsBound) {
  struct Case {
    const char* name;
    // Three outcomes need an optional: a missing value means that the page is left to run into the
    // limit.
    std::optional<bool> answer;  // Install anyway (true), Wait (false), none
    // Only an explicit yes gives true. When the wait merely runs out the result is false, the same
    // as for "Wait".
    bool anyway;
    // The question comes at 6 s and the answer at 7 s. "Wait" adds 15 s from the answer, which
    // makes 22 s; without an answer the 15 s count from the question, which makes 21 s.
    std::chrono::seconds ends_after;
  };
  const std::vector<Case> cases = {
      {"Install anyway", true, true, 7s},
      {"Wait", false, false, 7s + 15s},
      {"no answer", std::nullopt, false, 6s + 15s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_quit::CloseQuestion question;
    auto record = pending_meeting();
    const std::size_t asked_before = shell.emitted_count("vyr:close-requested");
    std::optional<bool> anyway;
    const auto start = clock.now();
    // Everything is passed as a parameter and nothing is captured: a coroutine copies its
    // parameters into its own frame, while captures would stay in the lambda object.
    auto waiting = [](gtk::Shell* app, session_quit::CloseQuestion* q, std::shared_ptr<meetings::MeetingsState> state,
                      runtime::Clock* timer, std::optional<bool>* out) -> boost::asio::awaitable<void> {
      *out = co_await session_quit::settle_meetings(*app, *q, std::move(state), *timer,
                                                    session_quit::MeetingWaitFor::install, std::nullopt);
    };
    rt.spawn_detached(waiting(&shell, &question, meetings_state, &clock, &anyway), "install-wait");
    clock.advance(6s);
    EXPECT_EQ(shell.emitted_count("vyr:close-requested"), asked_before + 1);
    clock.advance(1s);
    if (c.answer) session_quit::answer_close(shell, question, "main", *c.answer);
    // An answer of "Install anyway" is taken here with no time passing. The other rows go on in
    // half-second steps, with 30 s as a stop so that a wait that never ends fails the test instead
    // of hanging it.
    clock.run_until_idle();
    while (!anyway && clock.now() - start < 30s) clock.advance(500ms);
    ASSERT_TRUE(anyway);
    EXPECT_EQ(*anyway, c.anyway);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start), c.ends_after);
    EXPECT_EQ(shell.main().closes, 0) << "an install closes no window";
    meetings::final_upload_done(*meetings_state, record);
  }
  EXPECT_NE(logged().find("install.meetings status=asking"), std::string::npos);
}

// The program started again while an exit is under way restarts once the exit is over: after the
// graceful shutdown's waits, or at once when nothing is left to wait for.
TEST_F(Shutdown, ALaunchDuringAnExitRestartsTheProgramAfterIt) {
  // With this flag set even an exit with nothing to wait for is held back: the plain request is
  // stopped and a new one with the restart code takes its place, which then passes.
  control.flags.relaunch_requested.store(true);
  ASSERT_TRUE(exit_request(0)) << "nothing to wait for: the plain exit becomes the restart";
  ASSERT_EQ(shell.exit_requests().size(), 1u);
  EXPECT_EQ(shell.exit_requests()[0].first, gtk::kRestartExitCode);
  EXPECT_FALSE(exit_request(gtk::kRestartExitCode));

  pending_meeting();
  const auto start = clock.now();
  ASSERT_TRUE(exit_request(0));
  EXPECT_TRUE(control.flags.exit_under_way.load());
  // No session is listening, so the only wait is the 6 s given to the pending record.
  clock.advance(6s);
  ASSERT_EQ(shell.exit_requests().size(), 2u);
  EXPECT_EQ(shell.exit_requests()[1].first, gtk::kRestartExitCode);
  EXPECT_DOUBLE_EQ(std::chrono::duration<double>(shell.exit_requests()[1].second - start).count(), 6.0);
}

// The user asked to sign out and the program ends before the server answered: the exit waits for
// the session's end, then signs out here, and the sign-out's own end undoes nothing.
TEST_F(Shutdown, AnExitDuringASignOutSignsOutLocally) {
  http::ClientOptions options;
  auto client = http::Client::create(options);
  ASSERT_TRUE(client) << client.error();
  const std::string origin = "https://api.example.com";
  auto store = std::make_shared<credentials::InMemoryCredentialStore>();
  // Built from the same identifier and origin as the auth state below, so this key names the very
  // entry that the local sign-out has to remove.
  const credentials::CredentialKey key{"com.vyr.app", desktop_auth::session_account(origin)};
  store->put(key, "the-token");
  auto auth = std::make_shared<desktop_auth::DesktopAuthState>(origin, "com.vyr.app", *client, store);
  // The exit handler learns of a sign-out through the registry. The other tests leave this state
  // out and so exit without that step.
  shell.registry.manage(auth);
  overlay_session->open(true);

  // The object counts as one sign-out under way for as long as it lives. Holding it by unique_ptr
  // lets the test choose the moment it ends, which is after the exit has already signed out.
  auto outcome = std::make_unique<desktop_auth::SignOutOutcome>(shell, clock, true);
  EXPECT_EQ(auth->sign_outs_under_way.load(), 1);
  ASSERT_TRUE(exit_request(0)) << "the sign-out under way holds the exit back";
  // The virtual clock cannot move the blocking thread, so this waits in real time, at least 2 ms a
  // round. The limit of 500 rounds turns a lost exit into a failed assertion instead of a hang.
  for (int i = 0; i < 500 && shell.exit_requests().empty(); ++i) {
    clock.run_until_idle();
    std::this_thread::sleep_for(2ms);  // the store is used from the blocking pool
  }
  ASSERT_EQ(shell.exit_requests().size(), 1u);
  EXPECT_EQ(shell.exit_requests()[0].first, 0);
  EXPECT_FALSE(store->read(key)) << "the token is gone";
  EXPECT_NE(logged().find("exit.sign_out status=done"), std::string::npos);

  // The sign-out's task ends with the program.
  outcome.reset();
  EXPECT_EQ(auth->sign_outs_under_way.load(), 0);
  EXPECT_FALSE(exit_request(0)) << "nothing is under way any more";
}

// The channel ends as soon as it is told to, so the upload is the only thing left to wait for. It
// is reported after 2 s and the exit follows at that moment, well before the 6 s limit.
TEST_F(Shutdown, ExitEndsAsSoonAsTheWorkIsDone) {
  auto session = start_session(false);
  auto meeting = pending_meeting();
  const auto start = clock.now();
  EXPECT_TRUE(exit_request(0));
  EXPECT_EQ(session->snapshot().stopReason, StopReason::exit);
  EXPECT_FALSE(listening::is_listening_busy(*listening_state));
  clock.advance(2s);
  EXPECT_TRUE(shell.exit_requests().empty());
  meetings::final_upload_done(*meetings_state, meeting);
  clock.run_until_idle();
  EXPECT_DOUBLE_EQ(exit_after(start), 2.0);
}

// Shorter than the 9 s a window close or a user's stop allows: here the stop begins with the exit
// itself, and the stuck channel is given up after 3 s.
TEST_F(Shutdown, TheExitsOwnStopGivesTheChannelsThreeSeconds) {
  start_session(true);
  const auto start = clock.now();
  EXPECT_TRUE(exit_request(0));
  clock.advance(3s - 1ms);
  EXPECT_TRUE(shell.exit_requests().empty());
  clock.advance(1ms);
  EXPECT_DOUBLE_EQ(exit_after(start), 3.0);
}

TEST_F(Shutdown, NoLaterThanEighteenSecondsHoweverSlowTheWork) {
  hung_wind_down();
  pending_meeting();
  const auto start = clock.now();
  EXPECT_TRUE(exit_request(0));
  clock.advance(18s - 1ms);  // 12 s for the wind-down, then 6 s for the meetings
  EXPECT_TRUE(shell.exit_requests().empty());
  clock.advance(1ms);
  EXPECT_DOUBLE_EQ(exit_after(start), 18.0);
}

// Each held request runs its own shutdown with its own limit. The first starts at 0 s and ends at
// 12 s, the second starts at 4 s and would end at 16 s; the exit goes by the first to finish.
TEST_F(Shutdown, SecondRequestWhileShuttingDownIsHeldBackAndStartsAnotherShutdown) {
  hung_wind_down();
  const auto start = clock.now();
  EXPECT_TRUE(exit_request(0));
  clock.advance(4s);
  EXPECT_TRUE(exit_request(0));
  EXPECT_EQ(rt.live_tasks(), 2u);
  clock.advance(8s);  // the first one's 12 s
  ASSERT_GE(shell.exit_requests().size(), 1u);
  EXPECT_DOUBLE_EQ(exit_after(start), 12.0);
  // From now on every request passes, even with listening still busy.
  EXPECT_TRUE(listening::is_listening_busy(*listening_state));
  // The first shutdown set exit_allowed, and that is checked before whether any work is left.
  EXPECT_FALSE(exit_request(0));
  // Brings the time to 16 s, where the second shutdown's own 12 s are over, so no task may remain.
  clock.advance(4s);
  EXPECT_EQ(rt.live_tasks(), 0u);
  for (const auto& [code, at] : shell.exit_requests()) EXPECT_EQ(code, 0);
}

// A restart passes at once even though a stuck session is running. Once the event loop has ended,
// handle_exit closes the gate, and that keeps the shutdown still running from asking for another
// exit.
TEST_F(Shutdown, RestartCodeIsNeverHeldBackButStillStopsTheWork) {
  auto session = start_session(true);
  EXPECT_FALSE(exit_request(gtk::kRestartExitCode));
  EXPECT_EQ(session->snapshot().stopReason, StopReason::exit);  // the graceful shutdown started alongside
  // The event loop ends: the shutdown's later exit request goes nowhere.
  lib::handle_exit(shell, control, clock);
  // Longer than the 18 s a shutdown can take at most, so a late exit request would have shown by
  // now.
  clock.advance(20s);
  EXPECT_TRUE(shell.exit_requests().empty());
  EXPECT_TRUE(control.gate.is_closed());
  EXPECT_EQ(rt.live_tasks(), 0u);
}

// The session is stuck on purpose: had the handler started a shutdown, the session would have been
// told to stop and the request held back.
TEST_F(Shutdown, AfterExitIsAllowedEveryRequestPasses) {
  start_session(true);
  control.flags.exit_allowed.store(true);
  EXPECT_FALSE(exit_request(0));
  EXPECT_TRUE(listening::is_listening_busy(*listening_state));  // nothing was started
}

// Adds the quit the user asks for during a session. It runs as a task on the same virtual clock,
// and an outcome that is still empty means that the quit is still waiting.
class EndAndQuit : public Shutdown {
 protected:
  void overlay(bool on) {
    if (on) {
      overlay_session->open(true);
    } else {
      (void)overlay_session->take(session::SessionEnd::mainMode);
    }
  }
  // Starts the quit as a task; its outcome lands in `outcome`.
  void start_quit(std::optional<tl::expected<void, std::string>>& outcome) {
    // The task writes through this pointer when it ends, so the caller's `outcome` must live until
    // the quit is over or the runtime has shut down.
    rt.spawn_detached(quit_into(&shell, &control, &clock, &outcome), "quit");
    // Carries the quit to its first wait, or to its end when nothing has to be waited for.
    clock.run_until_idle();
    shell.run_posted();
  }
  // Static, with pointers as parameters, so the coroutine's frame holds all it needs and does not
  // depend on an implicit `this`.
  static boost::asio::awaitable<void> quit_into(FakeShell* app, session_quit::ExitControl* control,
                                               runtime::Clock* clock,
                                               std::optional<tl::expected<void, std::string>>* out) {
    auto quit = session_quit::end_session_and_quit(*app, "main", *control, *clock);
    out->emplace(co_await std::move(quit));
  }
};

// The refused quit must leave nothing behind: quit_started stays false and the window stays
// visible, so the second attempt, made once a session is open, runs normally.
TEST_F(EndAndQuit, OnlyDuringASession) {
  std::optional<tl::expected<void, std::string>> outcome;
  start_quit(outcome);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), "End and quit works only during a session.");
  EXPECT_FALSE(control.flags.quit_started.load());
  EXPECT_TRUE(shell.main().visible);

  overlay(true);
  std::optional<tl::expected<void, std::string>> second;
  start_quit(second);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(shell.exit_requests().size(), 1u);
}

TEST_F(EndAndQuit, HidesStopsSendsTheMeetingAndExits) {
  overlay(true);
  auto session = start_session(true);
  // An open record this time, not a pending one. The quit itself has to finish it, which moves it
  // to the pending list and gives it a deadline 15 s after the quit began.
  auto meeting = meetings::open_meeting(*meetings_state);
  const auto start = clock.now();
  std::optional<tl::expected<void, std::string>> outcome;
  start_quit(outcome);
  EXPECT_FALSE(shell.main().visible);
  EXPECT_EQ(session->snapshot().stopReason, StopReason::user);
  EXPECT_TRUE(meetings::is_pending(*meetings_state, meeting));
  ASSERT_TRUE(meeting->final_deadline);
  EXPECT_EQ(*meeting->final_deadline - start, 15s);
  clock.advance(9s);  // the user stop's wind-down gives up on the channel
  EXPECT_FALSE(outcome);
  // Three seconds after the 9 s wind-down the upload is reported, so the exit comes at 12 s and
  // not at the record's deadline.
  clock.advance(3s);
  meetings::final_upload_done(*meetings_state, meeting);
  clock.run_until_idle();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_DOUBLE_EQ(exit_after(start), 12.0);
  EXPECT_EQ(shell.exit_requests()[0].first, 0);
  EXPECT_TRUE(control.flags.exit_allowed.load());
  EXPECT_NE(logged().find("session.quit status=exiting ms=12000"), std::string::npos) << logged();
  // The run-event handler now lets the exit pass.
  EXPECT_FALSE(exit_request(0));
}

// The second call returns success straight away and leaves the work to the first, so only one exit
// is asked for.
TEST_F(EndAndQuit, TwiceRunsOnce) {
  overlay(true);
  start_session(true);
  std::optional<tl::expected<void, std::string>> first;
  std::optional<tl::expected<void, std::string>> second;
  start_quit(first);
  start_quit(second);
  ASSERT_TRUE(second && *second);  // at once, while the first still waits
  EXPECT_FALSE(first);
  // Far past the 9 s the stuck channel takes, so a second exit request would have been recorded by
  // now.
  clock.advance(30s);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(shell.exit_requests().size(), 1u);
}

TEST_F(EndAndQuit, RestartsWhenStartedAgainMeanwhile) {
  overlay(true);
  start_session(true);
  std::optional<tl::expected<void, std::string>> outcome;
  start_quit(outcome);
  clock.advance(1s);
  // Set one second into the quit, which shows that the flag is read when the quit ends and picks
  // its exit code, not when it starts.
  control.flags.relaunch_requested.store(true);
  clock.advance(30s);
  ASSERT_TRUE(outcome && *outcome);
  ASSERT_EQ(shell.exit_requests().size(), 1u);
  EXPECT_EQ(shell.exit_requests()[0].first, gtk::kRestartExitCode);
  EXPECT_NE(logged().find("session.quit status=restarting ms=9000"), std::string::npos) << logged();
  // The restart passes the run-event handler, as every exit after the quit does.
  EXPECT_FALSE(exit_request(gtk::kRestartExitCode));
}

// The waits overlap here. The record's deadline counts from the start of the quit, so when the 12
// s for the wind-down are over only 4 s of the record's 16 are left, and the total is 16 s and not
// 12 + 15.
TEST_F(EndAndQuit, BothWaitsTogetherLastAtMostTwentySevenSeconds) {
  overlay(true);
  hung_wind_down();
  meetings::open_meeting(*meetings_state);  // its sync never reports
  const auto start = clock.now();
  std::optional<tl::expected<void, std::string>> outcome;
  start_quit(outcome);
  // 12 s for the wind-down; the record's finishing gives it up a second past its 15 s deadline,
  // within the 15 s the quit then waits for the records.
  clock.advance(16s - 1ms);
  EXPECT_FALSE(outcome);
  clock.advance(1ms);
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_DOUBLE_EQ(exit_after(start), 16.0);
  EXPECT_NE(logged().find("session.quit status=exiting ms=16000"), std::string::npos);
}

// The record was pending before the quit began, so the quit sets no deadline that would end it
// early. The waits then add up in full: 12 s for the wind-down and 15 s for the record make 27 s.
TEST_F(EndAndQuit, RecordsHandedOverEarlierAreWaitedForAtMostFifteenSeconds) {
  overlay(true);
  hung_wind_down();
  pending_meeting();  // handed over earlier; nothing finishes it
  const auto start = clock.now();
  std::optional<tl::expected<void, std::string>> outcome;
  start_quit(outcome);
  clock.advance(27s - 1ms);
  EXPECT_FALSE(outcome);
  clock.advance(1ms);
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_DOUBLE_EQ(exit_after(start), 27.0);
}

// start_quit does not advance the clock, so an outcome right after it means that the quit went
// through without a single timed wait.
TEST_F(EndAndQuit, NothingToWaitForExitsAtOnce) {
  overlay(true);
  std::optional<tl::expected<void, std::string>> outcome;
  start_quit(outcome);
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_FALSE(shell.main().visible);
  EXPECT_NE(logged().find("session.quit status=exiting ms=0"), std::string::npos);
  ASSERT_EQ(shell.exit_requests().size(), 1u);
  EXPECT_EQ(shell.exit_requests()[0].first, 0);
}

}  // namespace
