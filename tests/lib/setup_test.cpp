// The setup hook on a real shell (needs a display: run under Xvfb).
#include "lib/setup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <variant>

#include "app_config/plugin_config.hpp"
#include "desktop_auth/auth_state.hpp"
#include "lib/app.hpp"
#include "library/library_state.hpp"
#include "runtime/runtime.hpp"
#include "shell/gtk/shell.hpp"
#include "updater/update_state.hpp"
#include "server_stream/server_client.hpp"
#include "vyrs/vyrs_state.hpp"
#include "window/focus_behavior_state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace olvarn;

// Each test gets its own directory tree, with the XDG variables and HOME pointing into it before a
// shell is built, so settings are read there and not from the user's own files. The variables stay
// set after a test and the next SetUp overwrites them.
class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs side by side from sharing a directory.
    root_ = fs::temp_directory_path() / ("olvarn-setup-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "HOME"}) {
      fs::create_directories(root_ / name);
      ::setenv(name, (root_ / name).c_str(), 1);
    }
  }
  void TearDown() override { fs::remove_all(root_); }

  // On failure this records the error and returns null, so callers assert on the pointer before
  // using it. Without a window the context's list stays empty, which is the state the
  // missing-window test needs.
  std::unique_ptr<shell::gtk::Shell> build(bool with_window) {
    shell::gtk::ShellContext context;
    context.identifier = "com.vyr.app";
    context.product_name = "Olvarn";
    context.version = "1.5.0";
    if (with_window) {
      shell::gtk::WindowOptions window;
      // Hidden at first, so that a visible window at the end of a test shows that the setup made
      // it so.
      window.visible = false;
      context.windows.push_back(window);
    }
    // The context keeps a plain pointer: tasks_ belongs to the fixture and so outlives the shell,
    // which is a local of the test body.
    context.runtime = &tasks_;
    shell::gtk::Builder builder;
    auto built = builder.build(std::move(context));
    EXPECT_TRUE(built) << (built ? "" : built.error());
    return built ? std::move(*built) : nullptr;
  }

  fs::path root_;
  runtime::Runtime tasks_{runtime::RuntimeOptions{.worker_threads = 1}};
};

TEST_F(Setup, RefusedOriginEndsStartUpWithItsText) {
  auto shell = build(true);
  ASSERT_TRUE(shell);
  auto done = lib::setup_with_origin(*shell, "http://192.168.1.20");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Auth server URL must be an HTTPS origin (HTTP is allowed on localhost).");
  auto invalid = lib::setup_with_origin(*shell, "no url");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "VITE_AUTH_SERVER_URL is invalid.");
}

// The origin is a valid one, so the error can only come from the absent window.
TEST_F(Setup, MissingMainWindowEndsStartUp) {
  auto shell = build(false);
  ASSERT_TRUE(shell);
  auto done = lib::setup_with_origin(*shell, "https://api.example.com/");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Olvarn's main window was not created");
}

TEST_F(Setup, RegistersTheStatesFromTheSettingsFilesAndShowsTheWindow) {
  const fs::path settings = root_ / "XDG_CONFIG_HOME" / "com.vyr.app";
  fs::create_directories(settings);
  // Both files must exist before setup_with_origin runs, as it loads them. One holds a valid JSON
  // string, the other is cut off and cannot be parsed.
  std::ofstream(settings / "question-detection.json") << "\"auto\"";
  std::ofstream(settings / "focus-behavior.json") << "{broken";
  auto shell = build(true);
  ASSERT_TRUE(shell);
  ASSERT_TRUE(lib::setup_with_origin(*shell, "https://api.example.com:443/"));

  auto auth = shell->states().try_get<desktop_auth::DesktopAuthState>();
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->origin, "https://api.example.com");
  EXPECT_EQ(auth->identifier, "com.vyr.app");
  auto server = shell->states().try_get<server_stream::ServerSession>();  // what the card task calls with
  ASSERT_TRUE(server);
  EXPECT_EQ(server->origin, "https://api.example.com");
  auto updates = shell->states().try_get<updater::UpdateState>();
  ASSERT_TRUE(updates);
  // Updates are decided at start-up: a build without an update-signing key never takes a package.
  if (app_config::updater_pubkey().empty()) {
    // Asserted first because std::get throws when the variant holds another alternative than the
    // disabled reason.
    ASSERT_FALSE(updates->enabled());
    EXPECT_EQ(std::get<updater::UpdateDisabledReason>(updates->endpoint), updater::UpdateDisabledReason::Development);
  } else {
    EXPECT_TRUE(updates->enabled());
  }
  auto vyrs = shell->states().try_get<vyrs::VyrsState>();
  ASSERT_TRUE(vyrs);
  EXPECT_EQ(vyrs::saved_detection_mode(*vyrs), settings::DetectionMode::Auto);
  auto focus = shell->states().try_get<window::FocusBehaviorState>();
  ASSERT_TRUE(focus);
  EXPECT_EQ(focus->behavior, settings::FocusBehavior::Hide);  // the broken file gives the default
  EXPECT_TRUE(shell->states().try_get<library::LibraryState>());
  EXPECT_TRUE(shell->window("main")->is_visible());
}

// Unlike the test above, this one does not branch on the signing key: with a plain HTTP origin
// updates are expected off either way.
TEST_F(Setup, HttpOnLocalhostRunsWithUpdatesOff) {
  auto shell = build(true);
  ASSERT_TRUE(shell);
  ASSERT_TRUE(lib::setup_with_origin(*shell, "http://localhost:8787"));
  auto updates = shell->states().try_get<updater::UpdateState>();
  ASSERT_TRUE(updates);
  EXPECT_FALSE(updates->enabled());
  EXPECT_EQ(updates->snapshot().message, "Updates are off in this build.");
}

}  // namespace
