// The end of the program on a real shell window (needs a display: run under Xvfb).
#include "lib/handlers.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <future>

#include "listening/session_stop.hpp"
#include "listening/transcription.hpp"
#include "runtime/runtime.hpp"
#include "session_quit/exit_control.hpp"
#include "shell/gtk/shell.hpp"

namespace {

using namespace olvarn;
using namespace std::chrono_literals;

// A capture backend whose devices never open: the session runs with its channels switched off.
class NoDevices final : public audio::CaptureBackend {
 public:
  tl::expected<audio::CaptureHandle, std::string> start(audio::Speaker, audio::CaptureTarget, audio::CaptureSender,
                                                        audio::StopFlag) const override {
    return tl::unexpected(std::string(audio::kCaptureThreadNotStarted));
  }
  std::vector<audio::Speaker> channels() const override { return {audio::Speaker::Them, audio::Speaker::You}; }
  bool is_replay() const override { return false; }
  std::vector<std::pair<audio::Speaker, std::string>> unavailable() const override { return {}; }
};

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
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
  const auto data = std::filesystem::temp_directory_path() / ("olvarn-window-close-" + std::to_string(::getpid()));
  std::filesystem::remove_all(data);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_STATE_HOME", data.c_str(), 1);
  listening_state->services.overlay_mode = [] { return true; };
  listening_state->services.capture_backend = [] { return std::make_shared<NoDevices>(); };
  auto shell = build();
  ASSERT_TRUE(shell);

  // A real session: started by the transcription switch, whose capture cannot open here.
  std::promise<std::string> started;
  auto start = [](shell::AppHandle* app, std::shared_ptr<listening::ListeningState> state,
                  std::promise<std::string>* done) -> boost::asio::awaitable<void> {
    auto body = listening::set_transcription(*app, std::move(state), audio::Speaker::Them, true, {"Olvarn"});
    auto reply = co_await std::move(body);
    done->set_value(reply ? std::string("started") : reply.error());
  };
  tasks.spawn(start(shell.get(), listening_state, &started), "start-session");
  EXPECT_EQ(started.get_future().get(), audio::kCaptureThreadNotStarted);
  ASSERT_TRUE(listening::running_session_generation(*listening_state));

  shell->post([&shell] { shell->window("main")->close(); });
  const int code = shell->run(lib::on_run_event);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(listening::is_listening_busy(*listening_state));
  const auto status = listening::listening_status_snapshot(*listening_state);
  EXPECT_EQ(status.state, listening::ListeningPhase::idle);
  EXPECT_EQ(status.stopReason, listening::StopReason::window);

  // The session's metrics file ends with the summary of a window stop.
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(data / "com.vyr.app" / "logs" / "sessions")) {
    files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  const auto lines = read_lines(files[0]);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines.front())["event"], "session.start");
  const auto summary = nlohmann::json::parse(lines.back());
  EXPECT_EQ(summary["event"], "session.stop");
  EXPECT_EQ(summary["reason"], "window");
  EXPECT_EQ(summary["turns"], 0);
  std::filesystem::remove_all(data);
  // The exit passed only once the session had wound down. Which way depends on the threads: held
  // back for the wind-down and then allowed by the graceful shutdown, or, when the runtime ended
  // the window's stop before the exit request came (a loaded machine), at once with nothing left
  // to wait for. The shutdown suite covers the held-back path on its own.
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

// The desktop's signals are exit requests: the first asks for the orderly exit (here held back, as
// a graceful shutdown holds it), a second ends the loop at once; afterwards each signal has its
// default effect again.
TEST_F(ShutdownWindow, ExitSignalsRequestTheExitAndASecondEndsTheLoopAtOnce) {
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(number);
    auto shell = build();
    ASSERT_TRUE(shell);
    std::vector<int> requested;
    shell->post([number] { ::raise(number); });
    const int code = shell->run([&](shell::gtk::Shell& s, shell::gtk::RunEvent& event) {
      if (event.kind != shell::gtk::RunEventKind::ExitRequested) return;
      requested.push_back(event.code);
      *event.prevent_exit = true;
      s.post([number] { ::raise(number); });
    });
    EXPECT_EQ(code, 128 + number);
    EXPECT_EQ(requested, std::vector<int>{0});
    struct sigaction now {};
    ASSERT_EQ(::sigaction(number, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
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

// What the shell's window gets for a display while a Wayland session is announced (a compositor
// address that answers nothing): the host's printed line, or "(no answer)" when it printed
// nothing within the bound. `gdk_backend` is the user's GDK_BACKEND, none when empty.
std::string display_kind(bool with_x11, const char* gdk_backend = "") {
  const auto dir = std::filesystem::temp_directory_path() / ("olvarn-wayland-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto socket_path = dir / "wayland-0";
  std::filesystem::remove(socket_path);
  // A socket that takes connections and never answers.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path.c_str());
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(::listen(listener, 4), 0);
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("WAYLAND_DISPLAY", socket_path.c_str(), 1);
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    if (*gdk_backend != '\0') ::setenv("GDK_BACKEND", gdk_backend, 1);
    else ::unsetenv("GDK_BACKEND");
    if (!with_x11) ::unsetenv("DISPLAY");
    ::dup2(out[1], STDOUT_FILENO);
    ::execl(RESTART_HOST, RESTART_HOST, "--display", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string answer = "(no answer)";
  pollfd readable{out[0], POLLIN, 0};
  if (::poll(&readable, 1, 30'000) == 1) {
    char buffer[512];
    const ssize_t n = ::read(out[0], buffer, sizeof(buffer));  // the host writes its one line at once
    if (n > 0) answer.assign(buffer, static_cast<std::size_t>(n));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(out[0]);
  ::close(listener);
  std::filesystem::remove_all(dir);
  return answer;
}

TEST(ShellDisplay, TakesX11UnderWaylandAndSaysSoOnceWithoutIt) {
  EXPECT_EQ(display_kind(true), "x11\n");
  EXPECT_EQ(display_kind(false), std::string(shell::gtk::kNoX11Display) + "\n");
  // A GDK_BACKEND left for Wayland programs does not keep the program from the X11 display there is.
  EXPECT_EQ(display_kind(true, "wayland"), "x11\n");
  EXPECT_EQ(display_kind(true, "wayland,x11"), "x11\n");
}

}  // namespace
