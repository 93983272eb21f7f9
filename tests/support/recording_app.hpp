// An application handle for tests: it hands out a runtime and a state registry and records what
// it was asked to present, emit, open and exit, in the order asked.
//
//   runtime::Runtime rt;
//   test_support::RecordingApp app(rt);
//   app.registry.manage(auth_state);
//   ... run the code under test with `app` ...
//   EXPECT_EQ(app.log, (std::vector<std::string>{"present main", "emit vyr:auth-completed"}));
//
// Header-only; its users link olvarn_shell and olvarn_runtime.
//
// Thread safety: the recording calls may come from any thread; read the records under `mutex`.
#pragma once

#include "runtime/runtime.hpp"  // before any other Asio header

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/ipc.hpp"

namespace olvarn::test_support {

class RecordingApp final : public shell::AppHandle {
 public:
  using Json = nlohmann::json;

  explicit RecordingApp(runtime::Runtime& rt) : rt_(rt) {}

  shell::StateRegistry& states() override { return registry; }
  boost::asio::any_io_executor task_executor() override { return rt_.executor(); }
  runtime::Runtime& runtime() override { return rt_; }
  void present_window(std::string_view label) override {
    std::lock_guard lock(mutex);
    log.push_back("present " + std::string(label));
  }
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex);
    log.push_back("emit " + std::string(event));
    events.emplace_back(std::string(event), payload);
  }
  void emit_text(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex);
    log.push_back("emit " + std::string(event));
    events.emplace_back(std::string(event), Json::parse(payload_json, nullptr, false));
    texts.emplace_back(std::string(event), std::move(payload_json));
  }
  [[nodiscard]] tl::expected<std::filesystem::path, std::string> log_dir() const override { return log_folder; }
  [[nodiscard]] tl::expected<std::filesystem::path, std::string> resource_dir() const override {
    return resource_folder;
  }
  tl::expected<void, std::string> open_path(const std::filesystem::path&) override { return {}; }
  tl::expected<void, std::string> open_url(std::string_view url) override {
    std::lock_guard lock(mutex);
    opened.emplace_back(url);
    if (!browser_works) return tl::make_unexpected(std::string("no browser"));
    return {};
  }
  void request_exit(int code) override {
    std::lock_guard lock(mutex);
    exit_codes.push_back(code);
  }

  [[nodiscard]] std::vector<std::string> opened_urls() {
    std::lock_guard lock(mutex);
    return opened;
  }
  // Waits up to 10 s, in 25 ms steps, until at least `n` events were emitted.
  bool wait_for_events(std::size_t n) {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(mutex);
        if (events.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  shell::StateRegistry registry;
  std::mutex mutex;
  std::vector<std::string> log;  // "present <label>" and "emit <event>", in order
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::pair<std::string, std::string>> texts;  // payloads emitted as text, as written
  std::filesystem::path log_folder;                        // what log_dir() answers
  std::filesystem::path resource_folder;                   // what resource_dir() answers
  std::vector<std::string> opened;
  std::vector<int> exit_codes;
  bool browser_works = true;

 private:
  runtime::Runtime& rt_;
};

}  // namespace olvarn::test_support
