// Chat's local costs: assembling the request body of a run with a full context (a long transcript
// window, 40 history messages, context messages, files, memory and excerpts, three current
// screenshots and three earlier ones), and the delay from an answer delta leaving the stand-in
// server to its message reaching the page's channel (goal: 1 ms at the 95th percentile).
#include "runtime/runtime.hpp"  // before any other Asio header

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chat/chat_run.hpp"
#include "chat/chat_send.hpp"
#include "chat/chat_tasks.hpp"
#include "shell/ipc.hpp"
#include "support/chat_routes.hpp"
#include "support/recording_app.hpp"
#include "support/stand_in_server.hpp"

namespace {

using namespace olvarn;
using Steady = std::chrono::steady_clock;

// Builds a buffer of the given length in which every byte is fill. The buffer is immutable and
// held by shared pointer, so copying the result shares the bytes instead of duplicating them.
chat::ImageBytes image(std::size_t bytes, std::uint8_t fill) {
  return std::make_shared<const std::vector<std::uint8_t>>(bytes, fill);
}

// Repeats a 38-character phrase until the text is long enough, then cuts it to exactly the length
// asked for. For 100 characters the loop runs three times to reach 114, and the cut may fall
// inside a word. Zero gives an empty string.
std::string words(std::size_t chars) {
  std::string out;
  while (out.size() < chars) out += "the vendor moved the launch to friday ";
  out.resize(chars);
  return out;
}

// The braced list fills the request by position, so its order must follow the declaration of
// ChatRunRequest. The reply channel has no web view behind it, because this request is only turned
// into a body and not sent.
chat::ChatRunRequest full_request() {
  chat::ChatRunRequest r{{}, {}, {}, chat::TranscriptSend{words(7900), 180, words(400)}, "1b2c3d4e-5f6a-4b7c-ad8e-9f0a1b2c3d4e",
                         std::nullopt, std::nullopt, "bench", *http::Client::create(), {}, nullptr,
                         shell::ReplyChannel(nullptr, 0)};
  for (int i = 0; i < 40; ++i) {
    chat::HistoryMessage m;
    m.role = i % 2 ? chat::Role::Assistant : chat::Role::User;
    m.text = words(2000);
    // These three indices are even, so the screenshots land on user messages. Their ids must match
    // the ones given to r.earlier below.
    if (i == 30 || i == 34 || i == 38) m.screenshots = {"shot-" + std::to_string(i)};
    r.history.push_back(std::move(m));
  }
  chat::Context context;
  context.version = 1;
  for (int i = 0; i < 20; ++i) context.memory.push_back({words(300), "user", "M" + std::to_string(i + 1), words(100)});
  for (int i = 0; i < 3; ++i) context.files.push_back({"notes-" + std::to_string(i) + ".txt", words(2600)});
  for (int i = 0; i < 12; ++i) context.fallback.push_back({"assistant", words(600), std::nullopt, {}});
  context.recent.emplace();
  for (int i = 0; i < 40; ++i) context.recent->push_back({"user", words(400), std::nullopt, {}});
  r.context = std::move(context);
  chat::TranscriptContext excerpts{1, {}, {}, false};
  // Excerpts start 1000 apart and last 900, so they never overlap: the one at i = 2 runs from 2000
  // to 2900.
  for (int i = 0; i < 40; ++i)
    excerpts.recent.push_back({"them-1-" + std::to_string(i), "them", 1000u * static_cast<unsigned>(i),
                               1000u * static_cast<unsigned>(i) + 900, words(190), true});
  r.transcript_context = std::move(excerpts);
  for (std::uint8_t i = 0; i < 3; ++i) r.images.push_back(image(1'000'000, i));
  // The same indices as in the history loop, so each earlier image has a message that refers to
  // its id.
  for (int i : {30, 34, 38})
    r.earlier.push_back({"shot-" + std::to_string(i), image(600'000, static_cast<std::uint8_t>(i))});
  return r;
}

// The request is built once outside the timed loop. Each iteration makes a new body from it, adds
// the earlier screenshots to that body in place and serialises the result, so both image handling
// and the final dump are counted.
void BM_RequestAssemblyFullContext(benchmark::State& state) {
  const chat::ChatRunRequest request = full_request();
  std::size_t bytes = 0;
  for (auto _ : state) {
    nlohmann::json body = chat::build_run_body(request);
    chat::attach_earlier_screenshots(body, request.earlier);
    std::string text = body.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RequestAssemblyFullContext)->Unit(benchmark::kMillisecond);

// A web view that notes when each channel message arrives.
class TimedView final : public shell::Webview {
 public:
  explicit TimedView(shell::AppHandle& app) : app_(app) {}
  std::string label() const override { return "main"; }
  bool is_window() const override { return true; }
  shell::AppHandle& app() const override { return app_; }
  // The arrival time is taken before the lock, so waiting for the mutex does not add to the
  // measured delay. Messages are recognised by searching their text, which depends on the JSON
  // having no space after the colon in the end marker.
  void send_to_callback(std::uint64_t, std::string text) override {
    const auto now = Steady::now();
    std::lock_guard lock(mutex);
    if (text.find("\"delta\"") != std::string::npos) arrived.push_back(now);
    if (text.find("\"end\":true") != std::string::npos) ended = true;
    changed.notify_all();
  }
  // Guards arrived and ended, which the channel's sender writes and the benchmark reads once its
  // wait is over.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Steady::time_point> arrived;
  bool ended = false;

 private:
  shell::AppHandle& app_;
};

void BM_DeltaToChannelMessage(benchmark::State& state) {
  constexpr int kDeltas = 200;
  runtime::Runtime rt;
  test_support::RecordingApp app(rt);
  test_support::StandInServer server;
  if (!server.start()) {
    state.SkipWithError("the stand-in did not start");
    return;
  }
  // Shared pointers, because the route handler below captures by copy and must append to the same
  // list that the benchmark reads.
  auto written = std::make_shared<std::vector<Steady::time_point>>();
  auto written_mutex = std::make_shared<std::mutex>();
  server.on("POST", std::string(test_support::kChatRunsRoute), [=](const test_support::RecordedRequest&,
                                                                    test_support::Exchange& out) {
    out.begin_chunked(200, {{"Content-Type", "text/event-stream"}});
    for (int i = 0; i < kDeltas; ++i) {
      const std::string event = test_support::sse_event("delta", R"({"text":"word )" + std::to_string(i) + "\"}");
      {
        // The time is noted before the chunk is sent, so the cost of sending is part of the delay
        // and no arrival can precede its entry. The lock ends before the send, so it is not held
        // during network work.
        std::lock_guard lock(*written_mutex);
        written->push_back(Steady::now());
      }
      out.send_chunk(event);
      // Spaces the deltas out so that each is measured mostly alone, not queued behind others. The
      // pauses add about 400 ms to every iteration.
      out.pause(std::chrono::milliseconds(2));
    }
    out.send_chunk(test_support::sse_event("done", "{}"));
    out.end_chunked();
  });
  http::ClientOptions options;
  options.connect_limit = std::chrono::seconds(10);
  options.read_limit = std::chrono::seconds(20);
  options.extra_ca_file = server.ca_file();
  auto state_ptr = std::make_shared<chat::ChatState>(*http::Client::create(options));
  chat::ChatServices services;
  services.runtime = &rt;
  services.server.origin = server.base_url();
  services.server.load_token = [] { return tl::expected<std::optional<std::string>, std::string>(std::string("t")); };

  std::vector<double> delays_us;
  for (auto _ : state) {
    // A new view per iteration starts with no arrivals and with ended false, so the wait below
    // cannot be satisfied by the previous run.
    auto view = std::make_shared<TimedView>(app);
    {
      std::lock_guard lock(*written_mutex);
      // Must happen before the send: leftover times would shift the pairing by index and compare
      // new arrivals with old writes.
      written->clear();
    }
    chat::SendChat send;
    send.request_id = "bench";
    send.input = "Go";
    if (!chat::send_chat(services, state_ptr, std::move(send), shell::ReplyChannel(view, 1))) {
      state.SkipWithError("the send was refused");
      return;
    }
    std::unique_lock lock(view->mutex);
    // The predicate covers an end that arrived before the wait began. After 30 seconds the wait
    // gives up, and whatever has arrived by then is still counted.
    view->changed.wait_for(lock, std::chrono::seconds(30), [&] { return view->ended; });
    std::lock_guard wlock(*written_mutex);
    // Pairs the i-th delta message with the i-th write, which holds as long as every delta yields
    // one message, in order. The smaller size bounds the loop if some never arrived.
    for (std::size_t i = 0; i < std::min(view->arrived.size(), written->size()); ++i)
      delays_us.push_back(std::chrono::duration<double, std::micro>(view->arrived[i] - (*written)[i]).count());
  }
  chat::abort_chat_tasks(*state_ptr);
  std::sort(delays_us.begin(), delays_us.end());
  if (!delays_us.empty()) {
    // With three full iterations there are 600 delays, so the median is read at index 300 and the
    // 95th percentile at index 570 of the sorted list.
    state.counters["p50_us"] = delays_us[delays_us.size() / 2];
    state.counters["p95_us"] = delays_us[delays_us.size() * 95 / 100];
    state.counters["deltas"] = static_cast<double>(delays_us.size());
  }
}
// Real time is reported because this thread spends the run waiting on the condition variable,
// which its CPU time would hardly show.
BENCHMARK(BM_DeltaToChannelMessage)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
