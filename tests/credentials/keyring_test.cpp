// The system store against a real Secret Service: a private gnome-keyring-daemon on a private
// session bus, started and stopped by with_keyring.sh around this binary.
#include "platform/credentials/secret_service_store.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop_auth/saved_session.hpp"
#include "device/device_id.hpp"
#include "store_contract.hpp"

namespace olvarn::credentials::testing {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<CredentialStore> keyring() {
  // Refuse to touch a keyring that this test did not start.
  if (!std::getenv("OLVARN_PRIVATE_KEYRING")) {
    std::fputs("Run this test through tests/credentials/with_keyring.sh (or ctest -L keyring).\n", stderr);
    std::exit(1);
  }
  return make_secret_service_store();
}

INSTANTIATE_TEST_SUITE_P(SecretService, StoreContract, ::testing::Values(StoreFactory(keyring)));

// What `secret-tool lookup` prints for the entry: another client of the same service.
std::string lookup_with_secret_tool(const CredentialKey& key) {
  const std::string command =
      "timeout 20 secret-tool lookup service '" + key.service + "' account '" + key.account + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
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

}  // namespace
}  // namespace olvarn::credentials::testing
