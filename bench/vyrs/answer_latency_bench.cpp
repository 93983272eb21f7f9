// The native delay of an answer: from the moment the stand-in server writes the first answer text
// of a card request to the moment the card task hands the card with that text to the web view.
// One listening session per iteration: a question turn of the other side on the bus, the settle
// wait, the request to the stand-in, "detected", then after a pause longer than the card's
// emission throttle the first answer text. Reported: p50 and p95 of that delay (goal: p95 <= 5 ms).
// Also the delay from the finished question turn to its request at the stand-in, past the settle
// wait.
#include "runtime/runtime.hpp"  // before any other Asio header

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "metrics/recorder.hpp"
#include "shell/ipc.hpp"
#include "support/stand_in_server.hpp"
#include "support/vyr_routes.hpp"
#include "vyrs/vyr_task.hpp"

namespace olvarn::vyrs {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Records when the first card carrying the answer text was emitted.
class TimingApp final : public shell::AppHandle {
 public:
  explicit TimingApp(runtime::Runtime& rt) : rt_(rt) {}
  shell::StateRegistry& states() override { return registry_; }
  boost::asio::any_io_executor task_executor() override { return rt_.executor(); }
  runtime::Runtime& runtime() override { return rt_; }
  void present_window(std::string_view) override {}
  void emit(std::string_view, const shell::Json&) override {}
  void emit_text(std::string_view event, std::string payload) override {
    if (event != "vyr:vyr" || payload.find(R"("answer":"Forty)") == std::string::npos) return;
    std::lock_guard lock(mutex_);
    if (!emitted_) emitted_ = SteadyClock::now();
  }
  tl::expected<std::filesystem::path, std::string> log_dir() const override { return std::filesystem::path("/tmp"); }
  tl::expected<void, std::string> open_path(const std::filesystem::path&) override { return {}; }
  tl::expected<void, std::string> open_url(std::string_view) override { return {}; }
  void request_exit(int) override {}

  std::optional<SteadyClock::time_point> emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
  }

 private:
  runtime::Runtime& rt_;
  shell::StateRegistry registry_;
  std::mutex mutex_;
  std::optional<SteadyClock::time_point> emitted_;
};

// Starts a card task as the session's consumer spawner does, with the stand-in as the server.
runtime::TaskHandle spawn_card_task(runtime::Runtime& rt, const http::Client& client, std::string origin,
                                    shell::AppHandle& app, const std::shared_ptr<VyrsShared>& shared,
                                    const LoopStart& loop, transcript::SessionBus& bus) {
  VyrTaskStart start{VyrTransport{std::make_shared<AgentCell>(), client,
                                  [origin = std::move(origin)]() -> tl::expected<server_stream::ServerAuth, std::string> {
                                    return server_stream::ServerAuth{origin, "token", std::nullopt};
                                  },
                                  VyrTransportConfig{}, &rt},
                     VyrSink{&app, nullptr, nullptr},
                     nullptr,
                     std::make_shared<transcript::TranscriptStore>(),
                     bus.subscribe(),
                     VyrConfig{},
                     loop.commands,
                     loop.stop,
                     shared,
                     loop.generation,
                     DetectionMode::Auto};
  return rt.spawn(vyr_task(std::move(start)), "vyr-task");
}

void stop_card_task(VyrsShared& shared, const runtime::TaskHandle& task) {
  {
    std::lock_guard lock(shared.mutex);
    if (shared.running) shared.running->stop.set(true);
  }
  for (int i = 0; i < 500 && !task.is_finished(); ++i) std::this_thread::sleep_for(2ms);
}

// A finished question of the other side (it holds a question mark: the short settle wait).
transcript::TurnClosed question_turn() {
  transcript::TurnClosed closed;
  closed.turn.turnId = "them-1-1";
  closed.turn.speaker = Speaker::Them;
  closed.turn.text = "What does the team plan cost?";
  closed.turn.isFinal = true;
  closed.turn.startMs = 0;
  closed.turn.endMs = 10;
  return closed;
}

void report_percentiles(benchmark::State& state, std::vector<double> delays_ms, std::string_view prefix = "") {
  if (delays_ms.empty()) return;
  std::sort(delays_ms.begin(), delays_ms.end());
  const auto at = [&](double p) {
    return delays_ms[std::min(delays_ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(delays_ms.size())))];
  };
  state.counters[std::string(prefix) + "p50_ms"] = at(0.50);
  state.counters[std::string(prefix) + "p95_ms"] = at(0.95);
}

// Starts the stand-in and a client that trusts it; none (and the benchmark marked) on failure.
std::optional<http::Client> started_client(benchmark::State& state, test_support::StandInServer& server) {
  if (!server.start()) {
    state.SkipWithError("stand-in did not start");
    return std::nullopt;
  }
  http::ClientOptions options;
  options.extra_ca_file = server.ca_file();
  auto client = http::Client::create(options);
  if (!client) {
    state.SkipWithError("no client");
    return std::nullopt;
  }
  return std::move(*client);
}

void BM_FirstAnswerByteToEmission(benchmark::State& state) {
  runtime::Runtime rt;
  test_support::StandInServer server;
  auto client = started_client(state, server);
  if (!client) return;
  auto first_byte = std::make_shared<std::atomic<std::int64_t>>(0);
  server.on("POST", "/api/agents/vyrs", [first_byte](const test_support::RecordedRequest&, test_support::Exchange& out) {
    out.begin_chunked(200, {{"Content-Type", "text/event-stream"}});
    out.send_chunk(test_support::sse_event("detected", R"({"question":"What does the team plan cost?",)"
                                                       R"("kind":"pricing","turn_ids":["them-1-1"],"detection":"ok"})"));
    out.pause(150ms);
    first_byte->store(SteadyClock::now().time_since_epoch().count());
    out.send_chunk(test_support::sse_event("delta", R"({"text":"Forty dollars a seat."})"));
    out.send_chunk(test_support::sse_event(
        "done", R"({"timing":{},"usage":{"detect_input_tokens":1,"detect_output_tokens":1,)"
                R"("answer_input_tokens":1,"answer_output_tokens":1}})"));
    out.end_chunked();
  });

  std::vector<double> delays_ms;
  for (auto _ : state) {
    TimingApp app(rt);
    auto shared = std::make_shared<VyrsShared>();
    auto loop = install_vyr_loop(*shared, nullptr);
    transcript::SessionBus bus(1024);
    auto task = spawn_card_task(rt, *client, server.base_url(), app, shared, loop, bus);
    first_byte->store(0);
    bus.send(question_turn());
    std::optional<SteadyClock::time_point> emitted;
    for (int i = 0; i < 500 && !(emitted = app.emitted()); ++i) std::this_thread::sleep_for(2ms);
    stop_card_task(*shared, task);
    if (!emitted || first_byte->load() == 0) {
      state.SkipWithError("no answer emitted");
      return;
    }
    const SteadyClock::time_point sent{SteadyClock::duration(first_byte->load())};
    const double ms = std::chrono::duration<double, std::milli>(*emitted - sent).count();
    delays_ms.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  report_percentiles(state, delays_ms);
}
BENCHMARK(BM_FirstAnswerByteToEmission)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

// The road from a finished question turn on the bus to its card request arriving at the stand-in
// server, less the 450 ms settle wait of a turn with a question mark: reported as p50/p95 of that
// native part (goal: p95 <= 5 ms), and of the whole delay besides.
void BM_QuestionTurnToRequest(benchmark::State& state) {
  constexpr double kSettleMs = 450.0;
  runtime::Runtime rt;
  test_support::StandInServer server;
  auto client = started_client(state, server);
  if (!client) return;
  auto arrived = std::make_shared<std::atomic<std::int64_t>>(0);
  server.on("POST", "/api/agents/vyrs", [arrived](const test_support::RecordedRequest&, test_support::Exchange& out) {
    arrived->store(SteadyClock::now().time_since_epoch().count());
    out.begin_chunked(200, {{"Content-Type", "text/event-stream"}});
    out.send_chunk(test_support::sse_event("skipped", R"({"reason":"not-a-question","usage":{"detect_input_tokens":1,)"
                                                      R"("detect_output_tokens":1}})"));
    out.end_chunked();
  });

  std::vector<double> native_ms;
  std::vector<double> whole_ms;
  for (auto _ : state) {
    TimingApp app(rt);
    auto shared = std::make_shared<VyrsShared>();
    auto loop = install_vyr_loop(*shared, nullptr);
    transcript::SessionBus bus(1024);
    auto task = spawn_card_task(rt, *client, server.base_url(), app, shared, loop, bus);
    arrived->store(0);
    const auto sent = SteadyClock::now();
    bus.send(question_turn());
    for (int i = 0; i < 1000 && arrived->load() == 0; ++i) std::this_thread::sleep_for(1ms);
    const auto seen = arrived->load();
    stop_card_task(*shared, task);
    if (seen == 0) {
      state.SkipWithError("no request arrived");
      return;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(SteadyClock::time_point{SteadyClock::duration(seen)} - sent).count();
    whole_ms.push_back(ms);
    native_ms.push_back(std::max(0.0, ms - kSettleMs));
    state.SetIterationTime(ms / 1000.0);
  }
  report_percentiles(state, native_ms);
  report_percentiles(state, whole_ms, "whole_");
}
BENCHMARK(BM_QuestionTurnToRequest)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace olvarn::vyrs
