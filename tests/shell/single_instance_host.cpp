// One copy of a program that uses the single-instance plugin, for the race tests:
//
//   single_instance_host <socket path> <launches to wait for> <name> [<wait ms> [<line limit ms>]]
//
// Waits until its standard input closes (so that several copies start at the same moment), then
// initialises the plugin. A later copy hands over and exits 0 inside the plugin. The instance
// prints "instance", then "launch <name>" for each later copy that reached it, and exits 0 once it
// has seen the expected number, or 3 when they do not come within the wait (4 s unless given). The
// line limit, when given, is the plugin's bound on each client's line. A plugin failure prints
// "failed: <text>" and exits 2.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "shell/gtk/single_instance.hpp"

namespace {

using namespace olvarn;

// Just enough of a shell for the plugin: its arguments, its identity and a queue for `post`.
class HostShell final : public shell::gtk::Shell {
 public:
  explicit HostShell(std::vector<std::string> args) : args_(std::move(args)) { context_.identifier = "olvarn-test"; }

  shell::StateRegistry& states() override { return states_; }
  boost::asio::any_io_executor task_executor() override { return io_.get_executor(); }
  runtime::Runtime& runtime() override { return tasks_; }
  void present_window(std::string_view) override {}
  void emit(std::string_view, const shell::Json&) override {}
  [[nodiscard]] tl::expected<std::filesystem::path, std::string> log_dir() const override { return {}; }
  tl::expected<void, std::string> open_path(const std::filesystem::path&) override { return {}; }
  tl::expected<void, std::string> open_url(std::string_view) override { return {}; }
  void request_exit(int) override {}
  shell::gtk::Window* window(std::string_view) override { return nullptr; }
  shell::EventHub& events() override { return events_; }
  void post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    wake_.notify_one();
  }
  [[nodiscard]] const shell::gtk::ShellContext& context() const override { return context_; }
  int run(shell::gtk::RunEventHandler) override { return 0; }
  [[nodiscard]] const std::vector<std::string>& args() const override { return args_; }
  void set_restart_args(std::vector<std::string>) override {}
  shell::gtk::Plugin* plugin(std::string_view) override { return nullptr; }

  // Runs posted work until `done` or the deadline; false on the deadline.
  bool run_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    while (!done()) {
      if (queue_.empty() && !wake_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return false;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
    return true;
  }

 private:
  std::vector<std::string> args_;
  shell::gtk::ShellContext context_;
  shell::StateRegistry states_;
  boost::asio::io_context io_;
  runtime::Runtime tasks_{runtime::RuntimeOptions{.worker_threads = 0}};
  shell::EventHub events_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) return 64;
  const std::filesystem::path socket_path = argv[1];
  const int expected = std::atoi(argv[2]);
  const auto wait = std::chrono::milliseconds(argc > 4 ? std::atoi(argv[4]) : 4000);
  HostShell host({argv[0], argv[3]});

  char gate = 0;
  while (::read(0, &gate, 1) > 0) {
  }

  int launches = 0;
  shell::gtk::SingleInstanceOptions options{
      .socket_path = socket_path,
      .on_second_launch = [&](shell::gtk::Shell&, const std::vector<std::string>& args, const std::string&) {
        ++launches;
        std::printf("launch %s\n", args.size() > 1 ? args[1].c_str() : "?");
        std::fflush(stdout);
      }};
  if (argc > 5) options.client_line_limit = std::chrono::milliseconds(std::atoi(argv[5]));
  auto plugin = shell::gtk::make_single_instance_plugin(std::move(options));
  if (auto ok = plugin->initialize(host); !ok) {
    std::printf("failed: %s\n", ok.error().c_str());
    return 2;
  }
  std::printf("instance\n");
  std::fflush(stdout);
  const bool all = host.run_until([&] { return launches >= expected; },
                                  std::chrono::steady_clock::now() + wait);
  return all ? 0 : 3;
}
