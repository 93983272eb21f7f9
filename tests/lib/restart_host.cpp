// A program that asks its shell to restart once: every start appends a line to the file named by
// its first argument; the second start ends with code 0.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "shell/gtk/shell.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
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
