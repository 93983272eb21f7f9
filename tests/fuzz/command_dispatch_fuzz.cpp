// The program's command table: any name with any arguments, from a page of the main window. A name
// the table has is taken and answered exactly once (now, or by its task), with JSON text and, for
// a refusal, a reason that is not the catch-all of a body that broke; any other name is left
// unanswered and starts nothing.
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

  test_host::TestApp app;
  auto webview = std::make_shared<test_host::TestWebview>(app);
  test_host::AnswerLog log;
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
  return 0;
}
