/*
 * Runs the shared store contract against the in-memory store, then checks what that store adds for
 * tests. A failure injected for one operation is returned with its own kind and message, leaves
 * the entry and the other operations alone, and lasts until nullopt lifts it. The entry is seeded
 * with put and inspected with peek, so the checks do not depend on the operations being failed. A
 * last test covers sentence_start.
 */
#include "platform/credentials/memory_store.hpp"

#include <gtest/gtest.h>

#include "store_contract.hpp"

namespace olvarn::credentials::testing {
namespace {

INSTANTIATE_TEST_SUITE_P(Memory, StoreContract,
                         ::testing::Values(StoreFactory([] { return std::make_shared<InMemoryCredentialStore>(); })));

TEST(InMemoryCredentialStore, InjectedFailureChangesNothingUntilLifted) {
  InMemoryCredentialStore store;
  const CredentialKey k{"svc", "acc"};
  store.put(k, "kept");
  store.fail(CredentialOperation::Write, CredentialError{CredentialErrorKind::Failed, "locked"});
  store.fail(CredentialOperation::Remove, CredentialError{CredentialErrorKind::Unavailable, "no bus"});

  auto written = store.write(k, "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, CredentialErrorKind::Failed);
  EXPECT_EQ(written.error().message, "locked");
  auto removed = store.remove(k);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, CredentialErrorKind::Unavailable);
  EXPECT_EQ(store.peek(k), "kept");
  EXPECT_EQ(store.read(k).value_or("?"), "kept");  // reads are not affected

  store.fail(CredentialOperation::Write, std::nullopt);
  EXPECT_TRUE(store.write(k, "new"));
  EXPECT_EQ(store.peek(k), "new");
  EXPECT_EQ(store.operations(CredentialOperation::Write), 2u);
  // The peeks above are not counted as reads, so the one call of read gives 1.
  EXPECT_EQ(store.operations(CredentialOperation::Read), 1u);
}

TEST(CredentialStoreName, SentenceStartCapitalisesOnlyTheFirstLetter) {
  EXPECT_EQ(sentence_start("the system keyring"), "The system keyring");
  EXPECT_EQ(sentence_start("KWallet"), "KWallet");
  EXPECT_EQ(sentence_start(""), "");
}

}  // namespace
}  // namespace olvarn::credentials::testing
