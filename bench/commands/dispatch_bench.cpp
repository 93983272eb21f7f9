// Cost of one synchronous command call on the main thread: name lookup, argument decoding,
// the body, result encoding and the answer.
#include "runtime/asio.hpp"  // before any other Asio header

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/commands.hpp"

namespace {

using namespace olvarn;
using shell::Json;

// The least an application handle needs for commands to run: windows, events, opening and exit do
// nothing or report success. Work posted to the executor would stay queued, since nothing here
// runs io_.
class BenchApp : public shell::AppHandle {
 public:
  shell::StateRegistry& states() override { return registry_; }
  boost::asio::any_io_executor task_executor() override { return io_.get_executor(); }
  runtime::Runtime& runtime() override { return tasks_; }
  void present_window(std::string_view /*label*/) override {}
  void emit(std::string_view /*event*/, const Json& /*payload*/) override {}
  // A fixed path, so this call does no directory lookup that could blur the dispatch cost.
  [[nodiscard]] tl::expected<std::filesystem::path, std::string> log_dir() const override {
    return std::filesystem::path("/home/someone/.local/share/com.vyr.app/logs");
  }
  [[nodiscard]] tl::expected<void, std::string> open_path(const std::filesystem::path& /*path*/) override { return {}; }
  [[nodiscard]] tl::expected<void, std::string> open_url(std::string_view /*url*/) override { return {}; }
  void request_exit(int /*code*/) override {}

 private:
  runtime::Runtime tasks_{runtime::RuntimeOptions{.worker_threads = 0}};
  shell::StateRegistry registry_;
  boost::asio::io_context io_;
};

class BenchWebview : public shell::Webview {
 public:
  // Keeps only a reference, so the application must outlive the view.
  explicit BenchWebview(BenchApp& app) : app_(app) {}
  [[nodiscard]] std::string label() const override { return "main"; }
  [[nodiscard]] bool is_window() const override { return true; }
  [[nodiscard]] shell::AppHandle& app() const override { return app_; }
  void send_to_callback(std::uint64_t /*callback_id*/, std::string /*json_text*/) override {}

 private:
  BenchApp& app_;
};

struct Snapshot {
  // An eight-bit field, so it can hold 0 to 255; the sample text uses 30.
  std::uint8_t seconds = 0;
  std::string text;
};
struct Message {
  std::string role;
  std::string content;
};

}  // namespace

// The unnamed namespace is closed above because a specialisation of a template from olvarn::shell
// has to be declared in a namespace that encloses it. It also has to come before Intake, whose
// argument list uses these records.
template <>
struct olvarn::shell::JsonRecord<Snapshot> {
  static constexpr std::string_view name = "TranscriptSnapshot";
  // Ties each JSON key to the field it fills. The keys must match those in kIntakeText.
  static constexpr auto members = std::tuple{member("seconds", &Snapshot::seconds), member("text", &Snapshot::text)};
};
template <>
struct olvarn::shell::JsonRecord<Message> {
  static constexpr std::string_view name = "HistoryMessage";
  static constexpr auto members = std::tuple{member("role", &Message::role), member("content", &Message::content)};
};

namespace {

// A command shaped like a chat request: a few texts, a record and a list of records.
struct Intake {
  // The calls below look the command up by this exact text, so the two must change together.
  static constexpr std::string_view name = "bench_intake";
  static constexpr commands::RunForm form = commands::RunForm::synchronous;
  using Args = shell::ArgList<shell::Arg<"requestId", std::string>, shell::OptArg<"input", std::string>,
                              shell::OptArg<"transcript", Snapshot>, shell::Arg<"history", std::vector<Message>>,
                              shell::OptArg<"screenshots", std::vector<std::string>>>;
  // The parameters follow Args in order and type, with each OptArg arriving as an optional. The
  // screenshots are decoded like the rest but not used.
  static tl::expected<Json, std::string> run(std::string request_id, std::optional<std::string> input,
                                             std::optional<Snapshot> transcript, std::vector<Message> history,
                                             std::optional<std::vector<std::string>> /*screenshots*/) {
    // Each value depends on a decoded argument, so the decoding has a visible result. For
    // kIntakeText this gives an inputLength of 35, 30 seconds and 2 turns; a missing input or
    // transcript counts as 0.
    return Json{{"requestId", std::move(request_id)},
                {"inputLength", input ? input->size() : 0},
                {"seconds", transcript ? transcript->seconds : 0},
                {"turns", history.size()}};
  }
};

// A table of one row, built at compile time, which the benchmarks add to the program's own
// commands.
constexpr std::array kBenchRows{commands::make_row<Intake>()};

// Covers a plain text, a nested record, a list of two records and an explicit null for an optional
// argument.
constexpr std::string_view kIntakeText =
    R"({"requestId":"0b6c2f3e-5d0a-4c51-9a7e-2f1d8c3b4a10","input":"What did they say about the budget?",)"
    R"("transcript":{"seconds":30,"text":"We should revisit the budget next quarter."},)"
    R"("history":[{"role":"user","content":"Summarise the call."},{"role":"assistant","content":"They agreed."}],)"
    R"("screenshots":null})";

struct Fixture {
  // Declared before webview, whose initialiser takes a reference to it; members are built in this
  // order and destroyed in reverse.
  BenchApp app;
  std::shared_ptr<BenchWebview> webview = std::make_shared<BenchWebview>(app);
  std::size_t answered_bytes = 0;

  // Builds a fresh call each time, as dispatching consumes it. Passing a const payload copies it,
  // while a temporary is moved in.
  shell::InvokeCall call(std::string_view name, shell::Payload payload) {
    shell::InvokeCall c;
    c.command = std::string(name);
    c.payload = std::move(payload);
    c.webview = webview;
    // The callback holds a pointer to this fixture, so the fixture must stay in place until the
    // answer comes. Adding up the sizes makes use of every answer.
    c.reply = shell::Reply([this](bool /*ok*/, std::string text) { answered_bytes += text.size(); });
    return c;
  }
};

// The smallest case: a real command with an empty argument object, run through invoke_handler,
// which needs no table from the caller.
void BM_DispatchGetLogDir(benchmark::State& state) {
  Fixture f;
  const shell::Payload payload = shell::ArgsPayload::parse("{}");
  for (auto _ : state) {
    benchmark::DoNotOptimize(commands::invoke_handler(f.call("get_log_dir", payload)));
  }
  benchmark::DoNotOptimize(f.answered_bytes);
}
BENCHMARK(BM_DispatchGetLogDir);

// Payload already parsed (copied per call), as the handler receives it.
void BM_DispatchDecodeArguments(benchmark::State& state) {
  Fixture f;
  // The combined table is made once, before timing starts, so the loop pays for the lookup in it
  // but not for building it.
  const commands::CommandTable table = commands::program_commands().with(kBenchRows);
  const shell::Payload payload = shell::ArgsPayload::parse(kIntakeText);
  for (auto _ : state) {
    benchmark::DoNotOptimize(commands::dispatch(table, f.call("bench_intake", payload)));
  }
  benchmark::DoNotOptimize(f.answered_bytes);
}
BENCHMARK(BM_DispatchDecodeArguments);

// Including the one parse of the argument text that the shell does per call.
void BM_ParseAndDispatch(benchmark::State& state) {
  Fixture f;
  const commands::CommandTable table = commands::program_commands().with(kBenchRows);
  for (auto _ : state) {
    // The text is parsed inside the loop. Compared with BM_DispatchDecodeArguments, the difference
    // is the parse in place of a copy of the parsed payload.
    benchmark::DoNotOptimize(commands::dispatch(table, f.call("bench_intake", shell::ArgsPayload::parse(kIntakeText))));
  }
  benchmark::DoNotOptimize(f.answered_bytes);
}
BENCHMARK(BM_ParseAndDispatch);

// Lookup alone, for a name that is not a command.
void BM_FindUnknownName(benchmark::State& state) {
  const commands::CommandTable& table = commands::program_commands();
  // One letter longer than the real command get_log_dir, so the miss is a near one that a
  // comparison of the first letters would not settle.
  const std::string name = "get_log_dirs";
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.find(name));
  }
}
BENCHMARK(BM_FindUnknownName);

}  // namespace
