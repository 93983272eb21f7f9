// The system store when no Secret Service can be reached. By default the test points the session
// bus at a socket that does not exist; run with OLVARN_KEEP_BUS=1 it uses the bus it is given
// (CTest gives it a private bus on which nothing provides the service).
#include "platform/credentials/secret_service_store.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace olvarn::credentials {
namespace {

class Unreachable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("OLVARN_KEEP_BUS")) {
      const std::string address = "unix:path=/nonexistent/olvarn-" + std::to_string(::getpid()) + "/bus";
      ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
  }
};

TEST_F(Unreachable, EveryOperationFailsAsUnavailableWithTheSystemsMessage) {
  auto store = make_secret_service_store();
  EXPECT_EQ(store->name(), "the system keyring");
  const CredentialKey k{"com.vyr.app.test", "session:https://a.example"};
  auto read = store->read(k);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, CredentialErrorKind::Unavailable) << read.error().message;
  EXPECT_FALSE(read.error().message.empty());
  auto written = store->write(k, "secret");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, CredentialErrorKind::Unavailable) << written.error().message;
  auto removed = store->remove(k);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, CredentialErrorKind::Unavailable) << removed.error().message;
}

TEST_F(Unreachable, NamesThatCannotAddressAnEntryAreUnavailable) {
  auto store = make_secret_service_store();
  const CredentialKey cases[] = {
      {"", "device:v1"},
      {"com.vyr.app", ""},
      {"com.vyr.app", std::string("a\0b", 3)},
      {"com.vyr.app", "session:\xff"},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(n++);
    auto read = store->read(k);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, CredentialErrorKind::Unavailable);
    auto written = store->write(k, "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, CredentialErrorKind::Unavailable);
  }
}

}  // namespace
}  // namespace olvarn::credentials
