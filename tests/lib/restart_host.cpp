// A program that asks its shell to restart once: every start appends a line to the file named by
// its first argument; the second start ends with code 0. With "--display" it reports instead
// which kind of display its shell's window got.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "shell/gtk/shell.hpp"
#include "shell/gtk/window_ops.hpp"

namespace {

// With "--display": builds a shell with one window and prints "x11" when that window is an X11
// window, else the failure, then ends.
int report_display() {
  olvarn::runtime::Runtime tasks{olvarn::runtime::RuntimeOptions{.worker_threads = 1}};
  olvarn::shell::gtk::ShellContext context;
  context.identifier = "com.vyr.app.display-test";
  context.runtime = &tasks;
  context.windows.push_back(olvarn::shell::gtk::WindowOptions{});
  olvarn::shell::gtk::Builder builder;
  auto shell = builder.build(std::move(context));
  int code = 0;
  if (!shell) {
    std::printf("%s\n", shell.error().c_str());
    code = 4;
  } else if (auto* window = (*shell)->window("main")) {
    auto id = olvarn::shell::gtk::window_ops::native_handle(*window);
    std::printf("%s\n", id ? "x11" : id.error().c_str());
  } else {
    std::printf("no window\n");
  }
  std::fflush(stdout);
  if (shell) shell->reset();
  tasks.shutdown();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (std::string(argv[1]) == "--display") return report_display();
  std::ofstream(argv[1], std::ios::app) << "start " << (std::getenv("OLVARN_RESTARTED") ? "again" : "first") << "\n";
  if (std::getenv("OLVARN_RESTARTED")) return 0;
  ::setenv("OLVARN_RESTARTED", "1", 1);

  olvarn::runtime::Runtime tasks{olvarn::runtime::RuntimeOptions{.worker_threads = 1}};
  olvarn::shell::gtk::ShellContext context;
  context.identifier = "com.vyr.app.restart-test";
  context.runtime = &tasks;
  olvarn::shell::gtk::Builder builder;
  builder.args(std::vector<std::string>(argv, argv + argc));
  auto shell = builder.build(std::move(context));
  if (!shell) return 3;
  (*shell)->post([&shell] { (*shell)->request_exit(olvarn::shell::gtk::kRestartExitCode); });
  const int code = (*shell)->run([](olvarn::shell::gtk::Shell&, olvarn::shell::gtk::RunEvent&) {});
  shell->reset();
  tasks.shutdown();
  return code;
}
