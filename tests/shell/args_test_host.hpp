// A small host for command calls in tests: an application and a web view that record what the
// program sent them, and a reply that records its answer. The task executor is the context
// of a runtime without workers, which the test runs itself (`io`), so asynchronous work, the
// command tasks included, happens only when the test says so.
#pragma once

#include "runtime/asio.hpp"  // before any other Asio header

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/ipc.hpp"

namespace olvarn::test_host {

class TestApp : public shell::AppHandle {
 public:
  shell::StateRegistry& states() override { return registry; }
  boost::asio::any_io_executor task_executor() override { return io.get_executor(); }
  runtime::Runtime& runtime() override { return tasks; }
  void present_window(std::string_view label) override {
    std::lock_guard lock(mutex);
    presented.emplace_back(label);
  }
  void emit(std::string_view event, const shell::Json& payload) override {
    std::lock_guard lock(mutex);
    emitted.emplace_back(std::string(event), payload);
  }
  [[nodiscard]] tl::expected<std::filesystem::path, std::string> log_dir() const override {
    std::lock_guard lock(mutex);
    ++log_dir_calls;
    return log_folder;
  }
  [[nodiscard]] tl::expected<void, std::string> open_path(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex);
    opened.push_back(path);
    return open_result;
  }
  [[nodiscard]] tl::expected<void, std::string> open_url(std::string_view url) override {
    std::lock_guard lock(mutex);
    opened_urls.emplace_back(url);
    return {};
  }
  void request_exit(int code) override {
    std::lock_guard lock(mutex);
    exit_codes.push_back(code);
  }

  shell::StateRegistry registry;
  runtime::Runtime tasks{runtime::RuntimeOptions{.worker_threads = 0, .hold_work = false}};
  boost::asio::io_context& io = tasks.context();
  std::vector<std::string> presented;
  tl::expected<std::filesystem::path, std::string> log_folder =
      tl::unexpected(std::string("The local application data folder could not be found."));
  tl::expected<void, std::string> open_result;
  mutable std::mutex mutex;
  mutable int log_dir_calls = 0;
  std::vector<std::filesystem::path> opened;
  std::vector<std::string> opened_urls;
  std::vector<std::pair<std::string, shell::Json>> emitted;
  std::vector<int> exit_codes;
};

class TestWebview : public shell::Webview {
 public:
  explicit TestWebview(TestApp& app, bool window = true) : app_(app), window_(window) {}
  [[nodiscard]] std::string label() const override { return "main"; }
  [[nodiscard]] bool is_window() const override { return window_; }
  [[nodiscard]] shell::AppHandle& app() const override { return app_; }
  void send_to_callback(std::uint64_t callback_id, std::string json_text) override {
    std::lock_guard lock(mutex_);
    sent_.emplace_back(callback_id, std::move(json_text));
  }
  [[nodiscard]] std::vector<std::pair<std::uint64_t, std::string>> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  TestApp& app_;
  bool window_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, std::string>> sent_;
};

struct Answer {
  bool ok = false;
  std::string json_text;
};

// Every answer a reply's sink received (a correct caller sees at most one).
class AnswerLog {
 public:
  [[nodiscard]] shell::Reply reply() {
    return shell::Reply([this](bool ok, std::string text) {
      std::lock_guard lock(mutex_);
      answers_.push_back(Answer{ok, std::move(text)});
    });
  }
  [[nodiscard]] std::vector<Answer> answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Answer> answers_;
};

inline shell::InvokeCall make_call(std::string command, shell::Payload payload, std::shared_ptr<shell::Webview> webview,
                                   shell::Reply reply) {
  shell::InvokeCall call;
  call.command = std::move(command);
  call.payload = std::move(payload);
  call.webview = std::move(webview);
  call.reply = std::move(reply);
  return call;
}

}  // namespace olvarn::test_host
