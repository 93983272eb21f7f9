// The program's command table: any name with any arguments, from a page of the main window. A name
// the table has is taken and answered exactly once (now, or by its task), with JSON text and, for
// a refusal, a reason that is not the catch-all of a body that broke; any other name is left
// unanswered and starts nothing.
//
// Making an application costs threads (the runtime's blocking pool), which under the sanitizers
// cost far more than a call, so one application serves every input that leaves it as it found it:
// nothing queued on its executor and no task alive. An input that leaves work behind gets its
// application shut down, and must still have been answered exactly once after that.
#include "shell/args_test_host.hpp"  // first: it brings in Asio

#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"
#include "commands/commands.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using namespace olvarn;

// Commands that reach files find them under a private home, never the user's.
void private_home() {
  static const fuzz::ScratchFolder home("olvarn-fuzz-home");
  static const bool done = [] {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      ::setenv(name, home.path().c_str(), 1);
    }
    return true;
  }();
  (void)done;
}

// The application the calls run against, made afresh only after an input left work behind.
class SharedApp {
 public:
  test_host::TestApp& get() {
    if (!app_) app_ = std::make_unique<test_host::TestApp>();
    return *app_;
  }
  // Clears what the previous call recorded on the application.
  void forget_records() {
    std::lock_guard lock(app_->mutex);
    app_->presented.clear();
    app_->opened.clear();
    app_->opened_urls.clear();
    app_->emitted.clear();
    app_->exit_codes.clear();
  }
  // Whether the call left the application idle; if not, shuts it down (its tasks are aborted).
  bool settle() {
    app_->io.restart();
    app_->io.poll();
    // poll() stops the context only when it has no outstanding work left.
    if (app_->io.stopped() && app_->tasks.live_tasks() == 0) return true;
    app_.reset();
    return false;
  }

 private:
  std::unique_ptr<test_host::TestApp> app_;
};

SharedApp& shared_app() {
  static SharedApp* const shared = new SharedApp();  // never destroyed: a task may outlive main
  return *shared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  private_home();
  const commands::CommandTable& table = commands::program_commands();
  const auto rows = table.rows();

  // First byte: a row of the table, or (past the rows) a name given in the input before the
  // first separator. The rest is the argument text.
  const auto pieces = fuzz::split_messages(data + 1, size - 1);
  std::string name;
  std::string_view arguments = pieces[0];
  if (data[0] < rows.size()) {
    name = std::string(rows[data[0]].name);
  } else {
    name = std::string(pieces[0]);
    arguments = pieces.size() > 1 ? pieces[1] : std::string_view();
  }

  test_host::AnswerLog log;  // outlives the application's tasks, which may answer as they end
  test_host::TestApp& app = shared_app().get();
  shared_app().forget_records();
  auto webview = std::make_shared<test_host::TestWebview>(app);
  const bool taken = commands::dispatch(
      table, test_host::make_call(name, shell::ArgsPayload::parse(arguments), webview, log.reply()));
  FUZZ_CHECK(taken == (table.find(name) != nullptr));

  // Asynchronous rows answer from their task on the app's executor.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (taken && log.answers().empty() && std::chrono::steady_clock::now() < give_up) {
    app.io.restart();
    app.io.run_for(std::chrono::milliseconds(5));
  }
  app.io.restart();
  app.io.poll();

  const auto answers = log.answers();
  FUZZ_CHECK(answers.size() == (taken ? 1U : 0U));
  for (const auto& answer : answers) {
    const auto value = nlohmann::json::parse(answer.json_text, nullptr, false);
    FUZZ_CHECK(!value.is_discarded());
    if (!answer.ok) {
      FUZZ_CHECK(value.is_string() && !value.get_ref<const std::string&>().empty());
      FUZZ_CHECK(value.get_ref<const std::string&>() != shell::kUnexpectedFailure);
    }
  }
  if (!taken) FUZZ_CHECK(app.io.poll() == 0U);
  webview.reset();
  if (!shared_app().settle()) FUZZ_CHECK(log.answers().size() == answers.size());
  return 0;
}
