// The end of the program on a real shell window (needs a display: run under Xvfb).
#include "lib/handlers.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "listening/session_stop.hpp"
#include "runtime/runtime.hpp"
#include "session_quit/exit_control.hpp"
#include "shell/gtk/shell.hpp"

namespace {

using namespace olvarn;
using namespace std::chrono_literals;

// A channel that, once told to end, takes a moment to finish its work.
boost::asio::awaitable<void> channel_with_flush(std::shared_ptr<listening::ListeningSession> session,
                                                std::shared_ptr<std::atomic<bool>> finished) {
  auto reader = session->end.reader();
  auto end = reader.get_and_mark();
  while (!end) {
    auto next = co_await reader.changed();
    if (!next) co_return;
    end = *next;
  }
  co_await runtime::system_clock().sleep_for(300ms);
  finished->store(true);
}

class ShutdownWindow : public ::testing::Test {
 protected:
  std::unique_ptr<shell::gtk::Shell> build(std::function<void(const std::vector<std::string>&)> relaunch = {}) {
    shell::gtk::ShellContext context;
    context.identifier = "com.vyr.app";
    context.product_name = "Olvarn";
    context.version = "1.5.0";
    context.windows.push_back(shell::gtk::WindowOptions{});
    context.runtime = &tasks;
    context.relaunch = std::move(relaunch);
    shell::gtk::Builder builder;
    builder.manage(listening_state);
    builder.on_window_event(lib::on_window_event);
    builder.args({"olvarn", "--flag"});
    auto built = builder.build(std::move(context));
    EXPECT_TRUE(built) << (built ? "" : built.error());
    return built ? std::move(*built) : nullptr;
  }

  runtime::Runtime tasks{runtime::RuntimeOptions{.worker_threads = 1}};
  std::shared_ptr<listening::ListeningState> listening_state = std::make_shared<listening::ListeningState>();
};

TEST_F(ShutdownWindow, ClosingTheWindowDuringASessionEndsItCleanlyWithCodeZero) {
  auto shell = build();
  ASSERT_TRUE(shell);
  auto session = std::make_shared<listening::ListeningSession>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  session->channel_tasks.push_back(tasks.spawn(channel_with_flush(session, finished), "them"));
  listening::install_listening_session(*listening_state, session);
  shell->post([&shell] { shell->window("main")->close(); });
  const int code = shell->run(lib::on_run_event);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(session->end.get(), listening::StopReason::window);
  EXPECT_TRUE(finished->load());  // the channel finished its work before the process would end
  EXPECT_FALSE(listening::is_listening_busy(*listening_state));
  // The exit was held back for the wind-down and then allowed by the graceful shutdown.
  EXPECT_TRUE(session_quit::exit_control().flags.exit_allowed.load());
  EXPECT_TRUE(session_quit::exit_control().gate.is_closed());
}

TEST_F(ShutdownWindow, RestartCodeEndsTheLoopAndRelaunchesWithTheSameArguments) {
  std::vector<std::string> relaunched;
  int calls = 0;
  auto shell = build([&](const std::vector<std::string>& args) {
    relaunched = args;
    ++calls;
  });
  ASSERT_TRUE(shell);
  shell->post([&shell] { shell->request_exit(shell::gtk::kRestartExitCode); });
  // The program's run-event handler is left out here: it closes the process-wide exit gate.
  EXPECT_EQ(shell->run([](shell::gtk::Shell&, shell::gtk::RunEvent&) {}), shell::gtk::kRestartExitCode);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(relaunched, (std::vector<std::string>{"olvarn", "--flag"}));
}

// The real restart: the process executes itself again once it has exited.
TEST(ShellRestart, TheProgramStartsAgainWithItsArguments) {
  const auto marker = std::filesystem::temp_directory_path() / ("olvarn-restart-" + std::to_string(::getpid()));
  std::filesystem::remove(marker);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::unsetenv("OLVARN_RESTARTED");
    ::execl(RESTART_HOST, RESTART_HOST, marker.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(marker);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "start first\nstart again\n");
  std::filesystem::remove(marker);
}

}  // namespace
