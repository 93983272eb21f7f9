// The system store against a real Secret Service: a private gnome-keyring-daemon on a private
// session bus, started and stopped by with_keyring.sh around this binary.
#include "platform/credentials/secret_service_store.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "desktop_auth/saved_session.hpp"
#include "device/device_id.hpp"
#include "logging/log.hpp"
#include "store_contract.hpp"

namespace olvarn::credentials::testing {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<CredentialStore> keyring(std::chrono::milliseconds limit = kKeyringAnswerLimit) {
  // Refuse to touch a keyring that this test did not start.
  if (!std::getenv("OLVARN_PRIVATE_KEYRING")) {
    std::fputs("Run this test through tests/credentials/with_keyring.sh (or ctest -L keyring).\n", stderr);
    std::exit(1);
  }
  return make_secret_service_store(limit);
}

INSTANTIATE_TEST_SUITE_P(SecretService, StoreContract, ::testing::Values(StoreFactory([] { return keyring(); })));

// What a command prints on its standard output (a shell line of this test's own).
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// What `secret-tool lookup` prints for the entry: another client of the same service.
std::string lookup_with_secret_tool(const CredentialKey& key) {
  return output_of("timeout 20 secret-tool lookup service '" + key.service + "' account '" + key.account + "'");
}

bool any_file_contains(const fs::path& root, const std::string& needle) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream content_stream;
    content_stream << in.rdbuf();
    const std::string content = content_stream.str();
    if (content.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(SecretServiceStore, EntriesLiveInTheServiceAndNotInAnyFile) {
  auto store = keyring();
  const CredentialKey k{"com.vyr.app.test", "session:https://files.example"};
  const std::string secret = "olvarn-secret-f0e1d2c3b4a59687";
  ASSERT_TRUE(store->write(k, secret));
  EXPECT_EQ(lookup_with_secret_tool(k), secret);
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_FALSE(any_file_contains(home, secret));
  EXPECT_TRUE(store->remove(k));
  EXPECT_EQ(lookup_with_secret_tool(k), "");
}

TEST(SecretServiceStore, DeviceSecretIsCreatedOnceAndReused) {
  device::DeviceIdSources sources;
  sources.machine_id_file = "/nonexistent/machine-id";
  sources.store = keyring();
  auto first = device::compute_device_id(sources);
  ASSERT_TRUE(first);
  const CredentialKey k{"com.vyr.app", "device:v1"};
  auto stored = sources.store->read(k);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->size(), 43u);
  auto second = device::compute_device_id(sources);
  EXPECT_EQ(second, first);
  EXPECT_EQ(sources.store->read(k).value_or("?"), *stored);
  EXPECT_TRUE(sources.store->remove(k));
}

std::string loaded(const desktop_auth::SessionEntry& entry) {
  auto token = desktop_auth::load_session_token(entry);
  if (!token) return "error: " + token.error();
  return token->value_or("<none>");
}

TEST(SecretServiceStore, SavedSessionRoundTrip) {
  const desktop_auth::SessionEntry entry{keyring(), "com.vyr.app.test", "https://api.example"};
  EXPECT_EQ(loaded(entry), "<none>");
  ASSERT_TRUE(desktop_auth::save_session_token(entry, "first"));
  ASSERT_TRUE(desktop_auth::save_session_token(entry, "second"));
  EXPECT_EQ(loaded(entry), "second");
  EXPECT_EQ(lookup_with_secret_tool({entry.service, "session:https://api.example"}), "second");
  EXPECT_TRUE(desktop_auth::delete_session_token(entry));
  EXPECT_TRUE(desktop_auth::delete_session_token(entry));
  EXPECT_EQ(loaded(entry), "<none>");
}

// --- A locked keyring ---------------------------------------------------------------------------
//
// with_keyring.sh creates the login keyring with this password.
constexpr char kLoginPassword[] = "pw";
constexpr char kLogin[] = "/org/freedesktop/secrets/collection/login";
// The name gnome-keyring-daemon asks to show its unlock prompt.
constexpr char kPrompterName[] = "org.gnome.keyring.SystemPrompter";
// Far beyond the limits used here, the program's own 10 s included (and short of the bus's own
// 25 s reply limit): a call still running by then hangs.
constexpr auto kHang = std::chrono::seconds(24);

// Runs `work` on a thread of its own and returns its result. A call that has not returned within
// kHang fails the test and ends the binary, since the stuck thread cannot be joined.
template <typename Work>
auto within_bound(Work work) {
  auto result = std::async(std::launch::async, std::move(work));
  if (result.wait_for(kHang) != std::future_status::ready) {
    ADD_FAILURE() << "a keyring call did not return";
    std::fputs("A keyring call did not return; stopping.\n", stderr);
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return result.get();
}

GVariant* call_service(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                       GVariant* parameters, GError** error) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method, parameters, nullptr,
                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, error);
}

// Locks or unlocks the login keyring without any prompt; the error's message, or empty.
std::string set_login_locked(bool locked) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return "no session bus";
  GError* error = nullptr;
  GVariant* reply = nullptr;
  if (locked) {
    const char* paths[] = {kLogin};
    reply = call_service(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                         g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), &error);
  } else {
    // The daemon's own unlock-with-password method; it wants the password in a session of this
    // connection ("plain": not encrypted).
    GVariant* opened = call_service(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                                    g_variant_new("(sv)", "plain", g_variant_new_string("")), &error);
    if (opened) {
      const char* session = nullptr;
      g_variant_get(opened, "(v&o)", nullptr, &session);
      GVariant* password = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kLoginPassword,
                                                      sizeof kLoginPassword - 1, 1);
      GVariant* no_parameters = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
      reply = call_service(bus, "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                           "UnlockWithMasterPassword",
                           g_variant_new("(o(o@ay@ays))", kLogin, session, no_parameters, password, "text/plain"),
                           &error);
      g_variant_unref(opened);
    }
  }
  std::string message;
  if (reply) g_variant_unref(reply);
  if (error) {
    message = error->message;
    g_error_free(error);
  }
  g_object_unref(bus);
  return message;
}

bool login_locked() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = call_service(bus, kLogin, "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool locked = g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return locked;
}

// Stands in for the desktop's unlock prompt, one that cannot show: owns the prompter's name on a
// connection of its own and fails every request of the daemon, which then reports the unlock
// prompt as dismissed. (The test bus starts no services, so without it the prompt fails the
// same way, only less visibly.)
class RefusingPrompter {
 public:
  RefusingPrompter() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address) {
      bus_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (!bus_) {
      failure_ = error ? error->message : "no session bus";
      if (error) g_error_free(error);
      return;
    }
    filter_ = g_dbus_connection_add_filter(bus_, &RefusingPrompter::filter, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", kPrompterName, 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                                  &error);
    guint32 outcome = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &outcome);
      g_variant_unref(reply);
    }
    if (outcome != 1) failure_ = error ? error->message : "the prompter's name is taken";
    if (error) g_error_free(error);
  }
  ~RefusingPrompter() {
    if (!bus_) return;
    g_dbus_connection_remove_filter(bus_, filter_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  RefusingPrompter(const RefusingPrompter&) = delete;
  RefusingPrompter& operator=(const RefusingPrompter&) = delete;

  // Empty when the prompter owns its name.
  [[nodiscard]] const std::string& failure() const { return failure_; }

 private:
  // Runs on the connection's own thread.
  static GDBusMessage* filter(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    GDBusMessage* refusal =
        g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.AccessDenied", "No prompt here.");
    g_dbus_connection_send_message(bus, refusal, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(refusal);
    g_object_unref(message);
    return nullptr;
  }

  GDBusConnection* bus_ = nullptr;
  guint filter_ = 0;
  std::string failure_;
};

// Holds the keyring daemon stopped, so that it takes calls but answers none, as when it waits for
// an unlock prompt that nobody answers; lets it go on again when destroyed.
class StoppedDaemon {
 public:
  StoppedDaemon() {
    const char* pid = std::getenv("OLVARN_KEYRING_PID");
    pid_ = pid ? static_cast<::pid_t>(std::atol(pid)) : 0;
    stopped_ = pid_ > 0 && ::kill(pid_, SIGSTOP) == 0;
  }
  ~StoppedDaemon() {
    if (stopped_) ::kill(pid_, SIGCONT);
  }
  StoppedDaemon(const StoppedDaemon&) = delete;
  StoppedDaemon& operator=(const StoppedDaemon&) = delete;
  [[nodiscard]] bool stopped() const { return stopped_; }

 private:
  ::pid_t pid_ = 0;
  bool stopped_ = false;
};

// Each case starts with an entry in the login keyring, then locks the keyring; afterwards the
// keyring is unlocked again and the entry removed.
class LockedKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keyring()->write(stored_, "kept-while-locked"));
    ASSERT_EQ(set_login_locked(true), "");
    ASSERT_TRUE(login_locked());
  }
  void TearDown() override {
    prompter_.reset();
    stopped_.reset();
    EXPECT_EQ(set_login_locked(false), "");
    EXPECT_FALSE(login_locked());
    EXPECT_TRUE(keyring()->remove(stored_));
  }

  const CredentialKey stored_{"com.vyr.app.test.locked", "session:https://api.example"};
  const desktop_auth::SessionEntry entry_{nullptr, stored_.service, "https://api.example"};
  std::optional<RefusingPrompter> prompter_;
  std::optional<StoppedDaemon> stopped_;
};

TEST_F(LockedKeyring, AKeyringThatDoesNotAnswerEndsEveryCallWithinTheLimit) {
  auto store = keyring(std::chrono::seconds(2));
  stopped_.emplace();
  ASSERT_TRUE(stopped_->stopped()) << "OLVARN_KEYRING_PID names no process";

  auto read = within_bound([&] { return store->read(stored_); });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, CredentialErrorKind::Unavailable) << read.error().message;
  EXPECT_TRUE(read.error().timed_out);
  EXPECT_NE(read.error().message.find("did not answer in time"), std::string::npos) << read.error().message;

  // Two callers at once: the one that has to wait for the other gives up within its own limit.
  auto both = within_bound([&] {
    auto first = std::async(std::launch::async, [&] { return store->read(stored_); });
    auto second = std::async(std::launch::async, [&] { return store->write(stored_, "replacement"); });
    auto first_result = first.get();
    auto second_result = second.get();
    return std::pair{first_result.has_value() ? CredentialError{} : first_result.error(),
                     second_result.has_value() ? CredentialError{} : second_result.error()};
  });
  EXPECT_EQ(both.first.kind, CredentialErrorKind::Unavailable) << both.first.message;
  EXPECT_TRUE(both.first.timed_out);
  EXPECT_EQ(both.second.kind, CredentialErrorKind::Unavailable) << both.second.message;
  EXPECT_TRUE(both.second.timed_out);

  auto removed = within_bound([&] { return store->remove(stored_); });
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().timed_out) << removed.error().message;

  const desktop_auth::SessionEntry entry{store, entry_.service, entry_.origin};
  EXPECT_EQ(within_bound([&] { return loaded(entry); }),
            "error: The system keyring is locked or did not answer. Unlock it, then retry.");

  // Answering again and unlocked, the same store reads again: nothing of the abandoned calls
  // stays in the way.
  stopped_.reset();
  ASSERT_EQ(set_login_locked(false), "");
  auto again = within_bound([&] { return store->read(stored_); });
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, "kept-while-locked");
}

TEST_F(LockedKeyring, ARefusedUnlockPromptIsLockedAndNotAMissingEntry) {
  prompter_.emplace();
  ASSERT_EQ(prompter_->failure(), "");
  auto store = keyring(std::chrono::seconds(5));

  auto read = within_bound([&] { return store->read(stored_); });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, CredentialErrorKind::Locked) << read.error().message;
  const desktop_auth::SessionEntry entry{store, entry_.service, entry_.origin};
  EXPECT_EQ(within_bound([&] { return loaded(entry); }),
            "error: The system keyring is still locked: its unlock prompt was dismissed or could not be shown. "
            "Unlock it, then retry.");

  auto written = within_bound([&] { return store->write(stored_, "replacement"); });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, CredentialErrorKind::Locked) << written.error().message;
  auto removed = within_bound([&] { return store->remove(stored_); });
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, CredentialErrorKind::Locked) << removed.error().message;

  // Nothing stored under a key is still nothing, locked or not.
  auto missing = within_bound([&] { return store->read({stored_.service, "session:https://other.example"}); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CredentialErrorKind::NoEntry) << missing.error().message;

  prompter_.reset();
  ASSERT_EQ(set_login_locked(false), "");
  EXPECT_EQ(within_bound([&] { return store->read(stored_); }).value_or("?"), "kept-while-locked");
}

// The program's log in a file of its own for one case.
class LogFile {
 public:
  LogFile() : path_(fs::path(std::getenv("HOME")) / "keyring-test.log") {
    log::Settings settings;
    settings.to_stderr = false;
    settings.file = path_;
    settings.default_level = log::Level::Info;
    init_ = log::init(settings).has_value();
  }
  ~LogFile() { log::shutdown(); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  [[nodiscard]] bool ready() const { return init_; }
  [[nodiscard]] std::string text() const {
    std::ifstream in(path_);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

 private:
  fs::path path_;
  bool init_ = false;
};

TEST_F(LockedKeyring, FailuresAreLoggedByKindWithoutTheSecret) {
  LogFile log_file;
  ASSERT_TRUE(log_file.ready());
  prompter_.emplace();
  ASSERT_EQ(prompter_->failure(), "");
  auto store = keyring(std::chrono::seconds(5));
  ASSERT_FALSE(within_bound([&] { return store->read(stored_); }));
  ASSERT_FALSE(within_bound([&] { return store->write(stored_, "never-in-a-log-5e1f"); }));
  const std::string text = log_file.text();
  EXPECT_NE(text.find("[vyr_lib::keyring] keyring.read status=locked"), std::string::npos) << text;
  EXPECT_NE(text.find("[vyr_lib::keyring] keyring.write status=locked"), std::string::npos) << text;
  EXPECT_EQ(text.find("never-in-a-log-5e1f"), std::string::npos) << text;
  EXPECT_EQ(text.find("kept-while-locked"), std::string::npos) << text;
}

// The owner of a bus name's process id, or 0.
::pid_t owner_of(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 0;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<::pid_t>(pid);
}

bool alive(::pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The desktop's real unlock prompt (gcr's prompter) on this test's own X display, owning the
// prompter's name on the private bus; ended when destroyed.
class RealPrompter {
 public:
  RealPrompter() {
    char program[] = "/usr/libexec/gcr-prompter";
    char* argv[] = {program, nullptr};
    if (::posix_spawn(&pid_, program, nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~RealPrompter() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  RealPrompter(const RealPrompter&) = delete;
  RealPrompter& operator=(const RealPrompter&) = delete;
  [[nodiscard]] ::pid_t pid() const { return pid_; }

 private:
  ::pid_t pid_ = 0;
};

// The unlock prompt windows on the display, one id a line.
std::vector<std::string> prompt_windows() {
  std::istringstream lines(output_of("timeout 10 xdotool search --onlyvisible --name 'Unlock' 2>/dev/null"));
  std::vector<std::string> ids;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

// Polls `condition` every 100 ms for up to `bound`.
template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds bound = kHang) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// A person takes their time: the unlock prompt stays up past every call's limit, the calls meanwhile
// say that the keyring waits to be unlocked and ask for no second prompt, and once the password is
// typed the keyring daemon is still there and the saved session reads.
TEST_F(LockedKeyring, AnUnlockPromptLeftUpIsNeverDismissedAndItsAnswerIsUsed) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display for the unlock prompt";
  const ::pid_t daemon = owner_of("org.freedesktop.secrets");
  ASSERT_TRUE(alive(daemon));
  RealPrompter prompter;
  ASSERT_GT(prompter.pid(), 0);
  ASSERT_TRUE(eventually([&] { return owner_of(kPrompterName) == prompter.pid(); }));

  auto store = keyring();  // the program's own limit
  const desktop_auth::SessionEntry entry{store, entry_.service, entry_.origin};
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(within_bound([&] { return loaded(entry); }), "error: Waiting for the keyring to be unlocked\u2026");
  // Within the limit, give or take a loaded machine's scheduling.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kKeyringAnswerLimit + std::chrono::seconds(8));
  ASSERT_EQ(prompt_windows().size(), 1u);

  // Later calls wait on the same prompt: still one window, still the same daemon.
  while (std::chrono::steady_clock::now() - asked < std::chrono::seconds(60)) {
    auto read = within_bound([&] { return store->read(stored_); });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, CredentialErrorKind::Locked) << read.error().message;
    EXPECT_TRUE(read.error().awaiting_unlock) << read.error().message;
    EXPECT_TRUE(alive(daemon));
  }
  const auto windows = prompt_windows();
  ASSERT_EQ(windows.size(), 1u);
  ASSERT_TRUE(alive(daemon));

  output_of("timeout 20 xdotool windowfocus --sync " + windows[0] + " type --delay 20 '" + kLoginPassword +
            "'; timeout 10 xdotool key Return");
  EXPECT_TRUE(eventually([&] { return !login_locked(); }));
  EXPECT_EQ(within_bound([&] { return loaded(entry); }), "kept-while-locked");
  EXPECT_TRUE(alive(daemon));
  EXPECT_EQ(owner_of("org.freedesktop.secrets"), daemon);
}

// The keyring daemon is restarted under the running program: the next call reaches the new one.
TEST(SecretServiceStore, ReachesTheKeyringAgainAfterItsDaemonRestarts) {
  auto store = keyring();
  const CredentialKey k{"com.vyr.app.test", "session:https://restart.example"};
  ASSERT_TRUE(store->write(k, "before-restart"));
  const ::pid_t old_daemon = owner_of("org.freedesktop.secrets");
  ASSERT_TRUE(alive(old_daemon));
  ASSERT_EQ(::kill(old_daemon, SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return !alive(old_daemon) && owner_of("org.freedesktop.secrets") == 0; }));

  // Started as with_keyring.sh starts it, on the same keyring files.
  output_of("printf '" + std::string(kLoginPassword) +
            "' | timeout 20 gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1");
  ::pid_t new_daemon = 0;
  ASSERT_TRUE(eventually([&] { return (new_daemon = owner_of("org.freedesktop.secrets")) > 0; }));
  ASSERT_NE(new_daemon, old_daemon);
  // with_keyring.sh and the cases that stop the daemon find the new one here.
  ::setenv("OLVARN_KEYRING_PID", std::to_string(new_daemon).c_str(), 1);

  const desktop_auth::SessionEntry entry{store, k.service, "https://restart.example"};
  EXPECT_EQ(within_bound([&] { return loaded(entry); }), "before-restart");
  EXPECT_TRUE(within_bound([&] { return desktop_auth::save_session_token(entry, "after-restart"); }));
  EXPECT_EQ(lookup_with_secret_tool(k), "after-restart");
  EXPECT_TRUE(store->remove(k));
}

}  // namespace
}  // namespace olvarn::credentials::testing
