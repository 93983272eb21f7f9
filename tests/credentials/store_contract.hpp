// What every credential store does, whatever keeps the secrets. Include once per test binary and
// instantiate: INSTANTIATE_TEST_SUITE_P(Memory, StoreContract, ::testing::Values(factory)).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/credentials/credential_store.hpp"

namespace olvarn::credentials::testing {

using StoreFactory = std::function<std::shared_ptr<CredentialStore>()>;

// Tests see only the CredentialStore interface, so a binary picks the implementation by the
// factory it instantiates with.
class StoreContract : public ::testing::TestWithParam<StoreFactory> {
 protected:
  void SetUp() override {
    // GetParam() yields the factory and the second call runs it, once per test. Whether entries
    // outlive the store it returns is up to the factory.
    store_ = GetParam()();
    // A service of its own per test, so entries of other tests or runs never meet.
    service_ = "com.vyr.app.test-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  CredentialKey key(const std::string& account) const { return {service_, account}; }

  std::shared_ptr<CredentialStore> store_;
  std::string service_;
};

inline bool is_no_entry(const CredentialError& e) { return e.kind == CredentialErrorKind::NoEntry; }

TEST_P(StoreContract, MissingEntryIsNoEntryForReadAndRemove) {
  auto read = store_->read(key("nobody"));
  ASSERT_FALSE(read);
  EXPECT_TRUE(is_no_entry(read.error()));
  auto removed = store_->remove(key("nobody"));
  ASSERT_FALSE(removed);
  EXPECT_TRUE(is_no_entry(removed.error()));
}

TEST_P(StoreContract, SecretsComeBackExactlyAsWritten) {
  // The empty secret must read back as a present entry, not as NoEntry. The zero-byte case passes
  // its length, 4 + 1 + 4 = 9, because without it the string would stop at "with". The last case
  // is 4096 + 3 = 4099 bytes, so a store that cuts at 4096 loses the "end".
  const std::string cases[] = {
      "tok_abc.DEF-123",
      "",
      "  spaces and\nline breaks\r\n  ",
      "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87 \xE2\x9C\x93",  // UTF-8 text
      std::string("with\0zero", 9),
      std::string(4096, 'x') + "end",
  };
  int n = 0;
  for (const auto& secret : cases) {
    SCOPED_TRACE(n);
    // The increment comes after the trace, so a failure's trace number matches its account. Each
    // secret has its own account, so an earlier one cannot pass for it.
    const auto k = key("account-" + std::to_string(n++));
    ASSERT_TRUE(store_->write(k, secret));
    auto read = store_->read(k);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, secret);
  }
}

TEST_P(StoreContract, WriteReplacesAndRemoveDeletesOnlyItsEntry) {
  const auto first = key("session:https://a.example");
  const auto sibling = key("session:https://b.example");
  // Same account under another service: a store that matched on the account alone would overwrite
  // or remove this entry too.
  const CredentialKey other_service{service_ + ".other", first.account};
  ASSERT_TRUE(store_->write(first, "old"));
  ASSERT_TRUE(store_->write(sibling, "sibling"));
  ASSERT_TRUE(store_->write(other_service, "other"));
  ASSERT_TRUE(store_->write(first, "new"));
  EXPECT_EQ(store_->read(first).value_or("?"), "new");

  ASSERT_TRUE(store_->remove(first));
  auto gone = store_->read(first);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(is_no_entry(gone.error()));
  // Removing twice is not a silent success: the second call must report NoEntry.
  auto again = store_->remove(first);
  ASSERT_FALSE(again);
  EXPECT_TRUE(is_no_entry(again.error()));
  EXPECT_EQ(store_->read(sibling).value_or("?"), "sibling");
  EXPECT_EQ(store_->read(other_service).value_or("?"), "other");
  EXPECT_TRUE(store_->remove(sibling));
  EXPECT_TRUE(store_->remove(other_service));
}

}  // namespace olvarn::credentials::testing
