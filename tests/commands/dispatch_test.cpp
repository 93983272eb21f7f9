/*
 * Sends calls by name through commands::dispatch to small test commands, which are added as rows
 * to the program's own table. A synchronous command decodes its arguments, runs and answers inside
 * the call; an asynchronous one only queues a task, and the rest happens when the test runs
 * app.io. g_body_runs and Probe::decoded count what really ran, and AnswerLog gathers the answers,
 * so the tests can check that a call is answered once and at the right moment. The counters are
 * global, so the fixture resets them.
 */
#include "runtime/asio.hpp"  // before any other Asio header

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/commands.hpp"
#include "logging/log.hpp"
#include "shell/args_test_host.hpp"

namespace dispatch_test {
// Counts how often an argument of this type is decoded.
struct Probe {
  // Static, because the decoder makes the objects itself and a test has no instance to ask.
  static inline int decoded = 0;
};
}  // namespace dispatch_test

// Accepts whatever value it is given, so the counter tells only that decoding was reached. The
// specialization must come before the first command that uses Probe as an argument, or the general
// template would be picked.
template <>
struct olvarn::shell::JsonDecode<dispatch_test::Probe> {
  static Decoded<dispatch_test::Probe> decode(const Json& /*value*/) {
    ++dispatch_test::Probe::decoded;
    return dispatch_test::Probe{};
  }
};

namespace {

using namespace olvarn;
using commands::RunForm;
using dispatch_test::Probe;
using shell::Json;
using test_host::Answer;
using test_host::AnswerLog;
using test_host::TestApp;
using test_host::TestWebview;

// A plain int is enough: bodies run on the test's thread or on a single worker that is joined
// before the test ends.
int g_body_runs = 0;

// One required and one optional argument. A null `times` gives 1, while 256 does not fit the eight
// bits and is refused before the body runs.
struct EchoSync {
  static constexpr std::string_view name = "echo_sync";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::Arg<"text", std::string>, shell::OptArg<"times", std::uint8_t>>;
  static tl::expected<Json, std::string> run(std::string text, std::optional<std::uint8_t> times) {
    ++g_body_runs;
    return Json{{"text", text}, {"times", times.value_or(1)}};
  }
};

struct FailSync {
  static constexpr std::string_view name = "fail_sync";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<>;
  static tl::expected<void, std::string> run() {
    ++g_body_runs;
    // The quotes in the text show that the answer is escaped as JSON and not just wrapped in
    // quotes.
    return tl::unexpected(std::string("The \"sync\" body failed."));
  }
};

// Takes the app handle and no JSON key, so even the payload `[]` is accepted. A body without a
// result is answered with null.
struct VoidSync {
  static constexpr std::string_view name = "void_sync";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::AppArg>;
  static void run(shell::AppHandle& /*app*/) { ++g_body_runs; }
};

struct ProbeAsync {
  static constexpr std::string_view name = "probe_async";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<shell::Arg<"probe", Probe>, shell::Arg<"n", std::uint8_t>>;
  static boost::asio::awaitable<tl::expected<int, std::string>> run(Probe /*probe*/, std::uint8_t n) {
    ++g_body_runs;
    // Suspend once, so the answer really comes after the body was awaited.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    // n is promoted to int before the multiplication, so the result does not wrap at 256: 200
    // would give 400.
    co_return n * 2;
  }
};

struct FailAsync {
  static constexpr std::string_view name = "fail_async";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<shell::OptArg<"reason", std::string>>;
  // The reason is a reference and is read after the suspension, so whoever awaits this must keep
  // the argument alive until the body has ended.
  static boost::asio::awaitable<tl::expected<void, std::string>> run(const std::optional<std::string>& reason) {
    ++g_body_runs;
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    co_return tl::unexpected(reason.value_or("The task failed."));
  }
};

// Bodies that break in ways no command describes: `kind` "std" throws a standard exception,
// anything else a value that is no exception at all.
struct ThrowSync {
  static constexpr std::string_view name = "throw_sync";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::Arg<"kind", std::string>>;
  static tl::expected<Json, std::string> run(const std::string& kind) {
    ++g_body_runs;
    if (kind == "std") throw std::runtime_error("sync body broke");
    // A handler for std::exception does not catch an int; only a catch-all does. The log then has
    // no text to show and says "unknown".
    throw 7;
  }
};

// `when` "later" throws after the task has suspended once, anything else before.
struct ThrowAsync {
  static constexpr std::string_view name = "throw_async";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<shell::Arg<"when", std::string>>;
  static boost::asio::awaitable<tl::expected<int, std::string>> run(const std::string& when) {
    ++g_body_runs;
    if (when == "later") co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    // Without "later" this is reached before any suspension. Even then the exception does not
    // leave the call to run: an awaitable's body starts only when it is awaited, so the task has
    // to deal with it.
    if (!when.empty()) throw std::logic_error("async body broke " + when);
    co_return 1;
  }
};

constexpr std::array kTestRows{commands::make_row<ProbeAsync>(), commands::make_row<EchoSync>(),
                               commands::make_row<FailAsync>(), commands::make_row<VoidSync>(),
                               commands::make_row<FailSync>(),  commands::make_row<ThrowSync>(),
                               commands::make_row<ThrowAsync>()};

class DispatchTest : public ::testing::Test {
 protected:
  // The test framework builds a new fixture for each test, so every test starts from zero.
  DispatchTest() {
    g_body_runs = 0;
    Probe::decoded = 0;
  }

  // The result tells only whether the name was found. Success or failure of the command itself
  // arrives in log.
  bool dispatch(std::string name, shell::Payload payload) {
    return commands::dispatch(table, test_host::make_call(std::move(name), std::move(payload), webview, log.reply()));
  }

  TestApp app;
  std::shared_ptr<TestWebview> webview = std::make_shared<TestWebview>(app);
  AnswerLog log;
  // Real and test commands share one table, so a near miss of get_log_dir is tried against the
  // real row.
  commands::CommandTable table = commands::program_commands().with(kTestRows);
};

shell::Payload json(std::string_view text) { return shell::ArgsPayload::parse(text); }

// The expected form of an error: the sentence quoted and escaped as a JSON string.
std::string json_string(std::string_view text) { return Json(text).dump(); }

TEST_F(DispatchTest, NamesAreMatchedExactlyAndUnknownOnesLeftUnanswered) {
  // The name with the zero byte is built with its length, 11 letters plus the zero; from a plain
  // literal the string would end before it and match exactly.
  const std::vector<std::string> names = {
      "Get_log_dir", "get_log_dir ", " get_log_dir", "GET_LOG_DIR", "get_log_di", "get_log_dirs", "",
      "echo_Sync",   "echo_sync\n",  std::string("get_log_dir\0", 12), "plugin:event|listen", "probe_asynC"};
  for (const auto& name : names) {
    SCOPED_TRACE("name: [" + name + "]");
    // The payload holds the keys of both echo_sync and probe_async, so a name matched by mistake
    // would run its body and show up in the counters.
    EXPECT_FALSE(dispatch(name, json(R"({"text":"x","probe":{},"n":1})")));
  }
  // poll returns the number of handlers it ran, so zero proves that no task was queued.
  EXPECT_EQ(app.io.poll(), 0U);  // no task was started either
  EXPECT_TRUE(log.answers().empty());
  EXPECT_EQ(g_body_runs, 0);
  EXPECT_EQ(Probe::decoded, 0);
  EXPECT_EQ(app.log_dir_calls, 0);
}

TEST_F(DispatchTest, TheProgramHandlerDeclinesNearMisses) {
  for (const char* name : {"Get_log_dir", "get_log_dir ", "open_Log_folder", "open_log_folder\t"}) {
    SCOPED_TRACE(name);
    // The same rule through the program's entry point, which a caller must be able to rely on to
    // learn that a call is not its own.
    EXPECT_FALSE(commands::invoke_handler(test_host::make_call(name, json("{}"), webview, log.reply())));
  }
  EXPECT_TRUE(log.answers().empty());
  EXPECT_EQ(app.log_dir_calls, 0);
  EXPECT_TRUE(app.opened.empty());
}

TEST_F(DispatchTest, SynchronousCommandsAnswerBeforeReturning) {
  struct Case {
    const char* command;
    const char* payload;
    Answer answer;
    // 0 means that the arguments were refused before the body, 1 that the body ran, even if it
    // then failed.
    int body_runs;
  };
  const std::vector<Case> cases = {
      {"echo_sync", R"({"text":"hi","times":3})", {true, R"({"text":"hi","times":3})"}, 1},
      {"echo_sync", R"({"text":"hi","times":null})", {true, R"({"text":"hi","times":1})"}, 1},
      {"echo_sync", R"({"times":3})",
       {false, json_string("invalid args `text` for command `echo_sync`: command echo_sync missing required key text")},
       0},
      {"echo_sync", R"({"text":"hi","times":256})",
       {false, json_string("invalid args `times` for command `echo_sync`: invalid value: integer `256`, expected u8")},
       0},
      {"fail_sync", R"({})", {false, R"("The \"sync\" body failed.")"}, 1},
      {"void_sync", R"([])", {true, "null"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    AnswerLog answers;
    // All cases run in one test, so the fixture's reset does not cover them and each case starts
    // its own count and its own log.
    g_body_runs = 0;
    EXPECT_TRUE(commands::dispatch(table, test_host::make_call(c.command, json(c.payload), webview, answers.reply())));
    const auto got = answers.answers();
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].ok, c.answer.ok);
    EXPECT_EQ(got[0].json_text, c.answer.json_text);
    EXPECT_EQ(g_body_runs, c.body_runs);
  }
  EXPECT_EQ(app.io.poll(), 0U);  // nothing was left for the task runtime
}

// Raw bytes have no keys. The first argument that needs one, `text`, fails and is the one named,
// and the body is not reached.
TEST_F(DispatchTest, SynchronousBytesPayloadFailsOnTheFirstJsonArgument) {
  EXPECT_TRUE(dispatch("echo_sync", shell::Bytes{1, 2, 3}));
  const auto got = log.answers();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_FALSE(got[0].ok);
  EXPECT_EQ(got[0].json_text, json_string("invalid args `text` for command `echo_sync`: command echo_sync expected a "
                                          "value for key text but the IPC call used a bytes payload"));
  EXPECT_EQ(g_body_runs, 0);
}

TEST_F(DispatchTest, AsynchronousCommandsReturnBeforeReadingArguments) {
  EXPECT_TRUE(dispatch("probe_async", json(R"({"probe":{},"n":21})")));
  // The handler has returned: nothing has been decoded, run or answered yet.
  EXPECT_EQ(Probe::decoded, 0);
  // Because arguments are read in the task, a caller learns of bad arguments through the answer
  // and not from the return value of dispatch.
  EXPECT_EQ(g_body_runs, 0);
  EXPECT_TRUE(log.answers().empty());

  // Runs until no work is left: the task decodes, suspends once in the body, resumes and answers
  // 21 * 2.
  app.io.run();
  EXPECT_EQ(Probe::decoded, 1);
  EXPECT_EQ(g_body_runs, 1);
  const auto got = log.answers();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[0].json_text, "42");
}

// Argument errors and errors from the body take the same way: dispatch still returns true, and the
// failure arrives once the loop runs.
TEST_F(DispatchTest, AsynchronousFailuresAreAnsweredFromTheTask) {
  struct Case {
    const char* command;
    const char* payload;
    std::string error;
    int body_runs;
  };
  const std::vector<Case> cases = {
      {"probe_async", R"({"probe":{},"n":300})",
       json_string("invalid args `n` for command `probe_async`: invalid value: integer `300`, expected u8"), 0},
      {"probe_async", R"({"n":1})",
       json_string("invalid args `probe` for command `probe_async`: command probe_async missing required key probe"),
       0},
      {"fail_async", R"({})", json_string("The task failed."), 1},
      {"fail_async", R"({"reason":null})", json_string("The task failed."), 1},
      {"fail_async", R"({"reason":"Olvarn did not respond. Press Answer again."})",
       json_string("Olvarn did not respond. Press Answer again."), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    AnswerLog answers;
    g_body_runs = 0;
    EXPECT_TRUE(commands::dispatch(table, test_host::make_call(c.command, json(c.payload), webview, answers.reply())));
    // Empty even for the cases with bad arguments, since nothing has looked at them yet.
    EXPECT_TRUE(answers.answers().empty());
    // A run that has used up its work leaves the context stopped. Without the restart the second
    // case's run would return at once and its call would stay unanswered.
    app.io.restart();
    app.io.run();
    const auto got = answers.answers();
    ASSERT_EQ(got.size(), 1U);
    EXPECT_FALSE(got[0].ok);
    EXPECT_EQ(got[0].json_text, c.error);
    EXPECT_EQ(g_body_runs, c.body_runs);
  }
}

// Shows that the answer is given on the thread that runs the loop, not on the one that called
// dispatch. Code behind a reply must therefore cope with another thread.
TEST_F(DispatchTest, AsynchronousAnswerComesFromTheWorkerThread) {
  std::mutex mutex;
  std::optional<std::thread::id> answered_on;
  // Captures locals by reference, which holds because the worker is joined before they go out of
  // scope.
  shell::Reply reply([&](bool /*ok*/, std::string /*text*/) {
    std::lock_guard lock(mutex);
    answered_on = std::this_thread::get_id();
  });
  // Nothing runs the loop yet, so the task waits in the queue until the worker starts.
  EXPECT_TRUE(commands::dispatch(table, test_host::make_call("probe_async", json(R"({"probe":{},"n":1})"), webview, reply)));
  std::thread worker([&] { app.io.run(); });
  // Must be read before join; a joined thread object reports the empty id, and the comparison
  // would fail.
  const auto worker_id = worker.get_id();
  worker.join();
  std::lock_guard lock(mutex);
  ASSERT_TRUE(answered_on.has_value());
  EXPECT_EQ(*answered_on, worker_id);
}

TEST_F(DispatchTest, OverlappingTasksAreEachAnsweredOnce) {
  // Each call has its own log and its own number, so an answer that went to the wrong call would
  // show: the call with 3 must get 6, the one with 4 must get 8.
  std::vector<AnswerLog> answers(5);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const std::string payload = R"({"probe":{},"n":)" + std::to_string(i) + "}";
    EXPECT_TRUE(commands::dispatch(table, test_host::make_call("probe_async", json(payload), webview, answers[i].reply())));
  }
  // All five tasks are queued before the loop starts, and each suspends in its body, so they can
  // take turns instead of running one after the other.
  app.io.run();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto got = answers[i].answers();
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].json_text, std::to_string(i * 2));
  }
}

// An exception must not leave dispatch or the event loop. The caller gets one general sentence,
// and the details go only to the log file, which is read back at the end.
TEST_F(DispatchTest, ABodyThatThrowsIsAnsweredOnceWithASentenceAndALogLine) {
  // The process id keeps test programs running at the same time out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("olvarn-dispatch-" + std::to_string(::getpid()));
  // Lines left by an earlier run with the same id would spoil the count of lines below.
  std::filesystem::remove_all(folder);
  log::Settings settings;
  settings.to_stderr = false;
  settings.file = folder / "vyr.log";
  settings.rules = {{"vyr_lib", log::Level::Info}};
  ASSERT_TRUE(log::init(settings));

  struct Case {
    const char* command;
    const char* payload;
    const char* logged;  // the failure's text in the log line
  };
  const std::vector<Case> cases = {
      {"throw_sync", R"({"kind":"std"})", "error=sync body broke"},
      {"throw_sync", R"({"kind":"int"})", "error=unknown"},
      {"throw_async", R"({"when":"at once"})", "error=async body broke at once"},
      {"throw_async", R"({"when":"later"})", "error=async body broke later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    AnswerLog answers;
    // This guards the synchronous case, where the body throws inside dispatch. For the
    // asynchronous commands the exception arises in the run below, which has its own guard.
    EXPECT_NO_THROW(
        EXPECT_TRUE(commands::dispatch(table, test_host::make_call(c.command, json(c.payload), webview, answers.reply()))));
    app.io.restart();
    EXPECT_NO_THROW(app.io.run());
    const auto got = answers.answers();
    ASSERT_EQ(got.size(), 1U);
    EXPECT_FALSE(got[0].ok);
    // The same sentence for all four cases: neither the text of the exception nor its type reaches
    // the caller.
    EXPECT_EQ(got[0].json_text, json_string("Something went wrong. Please retry."));
  }
  // The log is closed before the file is read back and its folder removed.
  log::shutdown();

  std::ifstream file(folder / "vyr.log");
  std::stringstream text;
  text << file.rdbuf();
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  // Exactly one line per failed call. This stops the test on a mismatch, because the loop below
  // indexes lines by case, and prints the whole log to explain it.
  ASSERT_EQ(lines.size(), cases.size()) << text.str();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    // The lines are in the order of the cases. The space after the name makes sure that the whole
    // name matches and not just the start of a longer one.
    EXPECT_NE(lines[i].find("[ERROR][vyr_lib::commands] command.failed command=" + std::string(cases[i].command) + " "),
              std::string::npos);
    EXPECT_NE(lines[i].find(cases[i].logged), std::string::npos);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
