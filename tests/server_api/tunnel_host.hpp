// What the tunnel tests share: an application and web view that record what they were asked, the
// stand-in server with a signed-in session, and a capture of the log lines.
//
//   class MyTest : public tunnel_test::ServerFixture {};
//   TEST_F(MyTest, X) {
//     signed_in();
//     auto reply = run(server_api::api_request(tunnel(), "GET", "/meetings", std::nullopt));
//     EXPECT_THAT(logs.lines(), Contains(HasSubstr("api.request route=meetings.list status=200")));
//   }
//
// Header-only; its users link olvarn_test_support, olvarn_credentials and olvarn_logging.
#pragma once

#include "runtime/asio.hpp"  // before any other Asio header

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "desktop_auth/auth_state.hpp"
#include "desktop_auth/saved_session.hpp"
#include "logging/log.hpp"
#include "platform/credentials/memory_store.hpp"
#include "runtime/runtime.hpp"
#include "server_stream/server_client.hpp"
#include "shell/ipc.hpp"
#include "support/recording_app.hpp"
#include "support/run_task.hpp"
#include "support/stand_in_client.hpp"
#include "support/stand_in_server.hpp"

namespace olvarn::tunnel_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The headers a request carried apart from the two HTTP itself adds (Host, Content-Length).
inline test_support::StandInHeaders own_headers(const test_support::RecordedRequest& request) {
  test_support::StandInHeaders out;
  for (const auto& h : request.headers) {
    if (h.name != "Host" && h.name != "Content-Length") out.push_back(h);
  }
  return out;
}

// The application as the tunnels see it: states, the runtime, the URL opener and exit requests.
using HostApp = test_support::RecordingApp;

class HostWebview final : public shell::Webview {
 public:
  explicit HostWebview(HostApp& app) : app_(app) {}
  [[nodiscard]] std::string label() const override { return "main"; }
  [[nodiscard]] bool is_window() const override { return true; }
  [[nodiscard]] shell::AppHandle& app() const override { return app_; }
  void send_to_callback(std::uint64_t, std::string) override {}

 private:
  HostApp& app_;
};

// The program's log lines of one test, written to a file of its own.
class LogCapture {
 public:
  LogCapture() {
    file_ = std::filesystem::temp_directory_path() /
            ("olvarn-tunnel-log-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++) + ".log");
    std::filesystem::remove(file_);
    log::Settings settings;
    settings.to_stderr = false;
    settings.file = file_;
    settings.default_level = log::Level::Warn;
    settings.rules = {{"vyr_lib", log::Level::Info}};
    EXPECT_TRUE(log::init(settings));
  }
  ~LogCapture() {
    log::shutdown();
    std::filesystem::remove(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, without the date, time, level and target prefix.
  [[nodiscard]] std::vector<std::string> lines() const {
    std::ifstream in(file_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      const auto end = line.find("] ");
      out.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return out;
  }
  // How many lines contain `text`.
  [[nodiscard]] std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines()) if (line.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path file_;
};

// The stand-in server, a client that trusts it, a sign-in state and a credential store.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = server.start();
    ASSERT_TRUE(started) << started.error();
    origin = server.base_url();
    http::ClientOptions options;
    options.connect_limit = 10s;
    options.total_limit = 20s;
    auto made = test_support::client_for(server, options);
    ASSERT_TRUE(made) << made.error();
    client.emplace(std::move(*made));
    store = std::make_shared<credentials::InMemoryCredentialStore>();
    auth = std::make_shared<desktop_auth::DesktopAuthState>(origin, "com.vyr.app", *client, store);
    app.registry.manage(auth);
  }

  [[nodiscard]] credentials::CredentialKey token_key() const {
    return {"com.vyr.app", desktop_auth::session_account(origin)};
  }
  void signed_in(std::string token = "tok-1") { store->put(token_key(), std::move(token)); }
  [[nodiscard]] std::optional<std::string> saved_token() const { return store->peek(token_key()); }

  // The saved session of the sign-in state, with a fixed device identifier.
  [[nodiscard]] server_stream::ServerSession session() const {
    desktop_auth::SessionEntry entry{store, "com.vyr.app", origin};
    server_stream::ServerSession s;
    s.origin = origin;
    s.load_token = [entry] { return desktop_auth::load_session_token(entry); };
    s.device = [] { return std::optional<std::string>("v1.device"); };
    return s;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto done = test_support::run_task(rt, std::move(task), 60s);
    EXPECT_TRUE(done) << "the call did not finish";
    if (!done) return T{};
    return std::move(*done);
  }

  test_support::StandInServer server;
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
  HostApp app{rt};
  std::string origin;
  std::optional<http::Client> client;
  std::shared_ptr<credentials::InMemoryCredentialStore> store;
  std::shared_ptr<desktop_auth::DesktopAuthState> auth;
  LogCapture logs;
};

}  // namespace olvarn::tunnel_test
