// What the chat tests run against: a real task runtime, an application handle, a web view whose
// reply channels record every message and their end mark, the stand-in server with the chat routes,
// the chat state on a client that trusts the stand-in, and the screenshots kept for chat.
//
//   ChatHost host;                                  // the stand-in is started
//   serve_chat_runs(host.server, reply);
//   auto sent = send_chat(host.services(), host.state, host.question("r1", "Why?"), host.channel());
//   ASSERT_TRUE(host.view->wait_for_end());          // the run's channel closed
//   host.view->kinds();                              // {"knowledge", "delta", "done"}
#pragma once

#include "runtime/runtime.hpp"  // before any other Asio header

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chat/chat_send.hpp"
#include "chat/chat_state.hpp"
#include "screenshot/screenshot_state.hpp"
#include "shell/ipc.hpp"
#include "support/chat_routes.hpp"
#include "support/recording_app.hpp"
#include "support/stand_in_client.hpp"
#include "support/stand_in_server.hpp"

namespace olvarn::chat_test {

using nlohmann::json;

// A web view that keeps the messages of each reply channel, in the order they came.
class ChannelView final : public shell::Webview {
 public:
  explicit ChannelView(shell::AppHandle& app) : app_(app) {}
  [[nodiscard]] std::string label() const override { return "main"; }
  [[nodiscard]] bool is_window() const override { return true; }
  [[nodiscard]] shell::AppHandle& app() const override { return app_; }
  void send_to_callback(std::uint64_t callback_id, std::string json_text) override {
    const auto packet = json::parse(json_text);
    std::lock_guard lock(mutex_);
    Stream& stream = streams_[callback_id];
    EXPECT_EQ(packet.at("index").get<std::size_t>(), stream.messages.size() + (stream.ended ? 1 : 0));
    if (packet.contains("end")) {
      stream.ended = true;
    } else {
      stream.messages.push_back(packet.at("message"));
      stream.texts.push_back(packet.at("message").dump());
    }
    changed_.notify_all();
  }

  // Waits up to 20 s for the end mark of channel `id`.
  bool wait_for_end(std::uint64_t id = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return streams_[id].ended; });
  }
  // Waits up to 20 s until channel `id` carries at least `n` messages.
  bool wait_for_messages(std::size_t n, std::uint64_t id = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return streams_[id].messages.size() >= n; });
  }
  [[nodiscard]] bool ended(std::uint64_t id = 1) {
    std::lock_guard lock(mutex_);
    return streams_[id].ended;
  }
  [[nodiscard]] std::vector<json> messages(std::uint64_t id = 1) {
    std::lock_guard lock(mutex_);
    return streams_[id].messages;
  }
  // The messages as compact JSON with sorted keys.
  [[nodiscard]] std::vector<std::string> texts(std::uint64_t id = 1) {
    std::lock_guard lock(mutex_);
    return streams_[id].texts;
  }
  [[nodiscard]] std::vector<std::string> kinds(std::uint64_t id = 1) {
    std::vector<std::string> out;
    for (const auto& m : messages(id)) out.push_back(m.at("kind").get<std::string>());
    return out;
  }

 private:
  struct Stream {
    std::vector<json> messages;
    std::vector<std::string> texts;
    bool ended = false;
  };
  shell::AppHandle& app_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Stream> streams_;
};

inline constexpr const char* kToken = "token-1";
inline constexpr const char* kDevice = "device-1";

struct ChatHost {
  // `read_limit`: how long the chat client waits between two reads (the program's is 20 s).
  explicit ChatHost(std::chrono::milliseconds read_limit = std::chrono::seconds(20)) {
    auto started = server.start();
    EXPECT_TRUE(started) << (started ? "" : started.error());
    http::ClientOptions options;
    options.connect_limit = std::chrono::seconds(10);
    options.read_limit = read_limit;
    auto client = test_support::client_for(server, options);
    EXPECT_TRUE(client);
    state = std::make_shared<chat::ChatState>(std::move(*client));
  }

  [[nodiscard]] chat::ChatServices services() const {
    chat::ChatServices out;
    out.runtime = &rt;
    out.server.origin = server.base_url();
    out.server.load_token = [] { return tl::expected<std::optional<std::string>, std::string>(std::string(kToken)); };
    out.server.device = [] { return std::optional<std::string>(kDevice); };
    out.screenshots = shots;
    return out;
  }
  [[nodiscard]] shell::ReplyChannel channel(std::uint64_t id = 1) const { return shell::ReplyChannel(view, id); }

  [[nodiscard]] static chat::SendChat question(std::string id, std::string text) {
    chat::SendChat send;
    send.request_id = std::move(id);
    send.input = std::move(text);
    return send;
  }

  // Keeps a screenshot of `bytes` bytes under the next id ("shot-1", ...); returns the id.
  std::string keep_screenshot(std::size_t bytes) {
    std::lock_guard lock(shots->mutex);
    const std::string id = "shot-" + std::to_string(++shots->last_shot_number);
    auto png = std::make_shared<std::vector<std::uint8_t>>(bytes, static_cast<std::uint8_t>(shots->last_shot_number));
    shots->shots.push_back(screenshot::StoredScreenshot{id, std::move(png)});
    return id;
  }

  // The run's slot is empty again (it ends on its own after its last message).
  bool wait_for_idle() {
    for (int i = 0; i < 800; ++i) {
      {
        std::lock_guard lock(state->chat_mutex);
        if (!state->chat_run) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  mutable runtime::Runtime rt;
  test_support::RecordingApp app{rt};
  std::shared_ptr<ChannelView> view = std::make_shared<ChannelView>(app);
  test_support::StandInServer server;
  std::shared_ptr<screenshot::ScreenshotState> shots = std::make_shared<screenshot::ScreenshotState>();
  std::shared_ptr<chat::ChatState> state;
};

}  // namespace olvarn::chat_test
