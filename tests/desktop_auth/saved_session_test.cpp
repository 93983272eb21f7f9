/*
 * Exercises saving, loading and deleting a session token against an in-memory credential store,
 * checking both the returned results and what the store then holds. The fixture supplies a store
 * and an entry that joins this store to an application identifier and a server origin. Tests act
 * through the session functions and turn to the store itself to look at an entry, change one from
 * outside or inject a failure. Injected failures stay set on the store until they are replaced or
 * lifted, so their order relative to the calls matters.
 */
#include "desktop_auth/saved_session.hpp"

#include <gtest/gtest.h>

#include "platform/credentials/memory_store.hpp"

namespace olvarn::desktop_auth {
namespace {

using credentials::CredentialError;
using credentials::CredentialErrorKind;
using credentials::CredentialKey;
using credentials::CredentialOperation;
using credentials::InMemoryCredentialStore;

// The loaded token as text: "<none>" when nothing is saved, "error: ..." on failure.
std::string loaded(const SessionEntry& entry) {
  auto token = load_session_token(entry);
  // Failure and absence are separate layers: the outer result must be tested before the optional
  // inside it is read.
  if (!token) return "error: " + token.error();
  return token->value_or("<none>");
}

class SavedSession : public ::testing::Test {
 protected:
  // Declared before entry_, whose initialiser uses it. A new fixture is built for each test, so no
  // entry carries over.
  std::shared_ptr<InMemoryCredentialStore> store_ = std::make_shared<InMemoryCredentialStore>();
  SessionEntry entry_{store_, "com.vyr.app", "https://api.olvarn.test"};
};

TEST_F(SavedSession, NothingSavedIsAnEmptyResult) {
  auto token = load_session_token(entry_);
  ASSERT_TRUE(token) << token.error();
  EXPECT_FALSE(token->has_value());
}

TEST_F(SavedSession, SaveReplacesAndDeleteRemovesTheOriginsEntry) {
  // Punctuation, a space and multi-byte UTF-8 would expose trimming or re-encoding.
  const std::string token = "sess_Ab3.x-_~+/= \xe2\x9c\x93";  // kept exactly as received
  ASSERT_TRUE(save_session_token(entry_, "first"));
  ASSERT_TRUE(save_session_token(entry_, token));
  EXPECT_EQ(loaded(entry_), token);
  // Pins the key layout: the identifier, then "session:" followed by the origin. With another
  // layout, tokens saved earlier would no longer be found.
  EXPECT_EQ(store_->peek({"com.vyr.app", "session:https://api.olvarn.test"}), token);

  ASSERT_TRUE(delete_session_token(entry_));
  EXPECT_EQ(loaded(entry_), "<none>");
  EXPECT_TRUE(delete_session_token(entry_));  // deleting twice succeeds both times
}

TEST_F(SavedSession, OtherOriginsAndIdentifiersHaveEntriesOfTheirOwn) {
  ASSERT_TRUE(save_session_token(entry_, "release"));
  // Each of these two entries differs from entry_ in one part, so a key that dropped either part
  // would find "release" here.
  const SessionEntry other_origin{store_, "com.vyr.app", "http://localhost:3000"};
  const SessionEntry dev_build{store_, "com.vyr.app.dev", "https://api.olvarn.test"};
  EXPECT_EQ(loaded(other_origin), "<none>");
  EXPECT_EQ(loaded(dev_build), "<none>");
  ASSERT_TRUE(save_session_token(dev_build, "dev"));
  // Nothing is saved under this origin, so the delete succeeds without touching its neighbours.
  ASSERT_TRUE(delete_session_token(other_origin));
  EXPECT_EQ(loaded(entry_), "release");
  EXPECT_EQ(loaded(dev_build), "dev");
  EXPECT_EQ(session_account("http://[::1]:8080"), "session:http://[::1]:8080");
}

TEST_F(SavedSession, TokenIsReadAnewEveryTime) {
  ASSERT_TRUE(save_session_token(entry_, "one"));
  EXPECT_EQ(loaded(entry_), "one");
  // Bypasses the session functions, so a token cached by them would still read "one" below.
  store_->put({"com.vyr.app", "session:https://api.olvarn.test"}, "changed elsewhere");
  EXPECT_EQ(loaded(entry_), "changed elsewhere");
  // One read for each of the two loads; the save adds none.
  EXPECT_EQ(store_->operations(CredentialOperation::Read), 2u);
}

TEST_F(SavedSession, FailuresAreTheUsersSentences) {
  struct Case {
    CredentialOperation operation;
    CredentialErrorKind kind;
    const char* sentence;
  };
  // Unavailable gives the same sentence for all three operations, while Failed has one for each
  // operation.
  const Case cases[] = {
      {CredentialOperation::Read, CredentialErrorKind::Unavailable, "The system keyring is unavailable."},
      {CredentialOperation::Read, CredentialErrorKind::Failed,
       "Could not read Olvarn's session from the system keyring."},
      {CredentialOperation::Write, CredentialErrorKind::Unavailable, "The system keyring is unavailable."},
      {CredentialOperation::Write, CredentialErrorKind::Failed, "Could not securely save the Olvarn session."},
      {CredentialOperation::Remove, CredentialErrorKind::Unavailable, "The system keyring is unavailable."},
      {CredentialOperation::Remove, CredentialErrorKind::Failed, "Could not remove Olvarn's saved session."},
  };
  const CredentialKey key{"com.vyr.app", "session:https://api.olvarn.test"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    // Restores the entry each round, since the check at the end of the loop expects it.
    store_->put(key, "previous");
    store_->fail(c.operation, CredentialError{c.kind, "org.freedesktop.Secret.Error.IsLocked"});
    std::string error;
    switch (c.operation) {
      case CredentialOperation::Read:
        // error() may be called only on a failed result, so these calls depend on the failure
        // injected above.
        error = load_session_token(entry_).error();
        break;
      case CredentialOperation::Write:
        error = save_session_token(entry_, "new").error();
        break;
      case CredentialOperation::Remove:
        error = delete_session_token(entry_).error();
        break;
    }
    // Lifts the failure so that it cannot leak into the next case, which may use another
    // operation.
    store_->fail(c.operation, std::nullopt);
    EXPECT_EQ(error, c.sentence);
    // A failed save or delete leaves the previous entry in place.
    EXPECT_EQ(store_->peek(key), "previous");
  }
}

TEST_F(SavedSession, SentencesNameTheStoreInUse) {
  // The name given to the store takes the place of "the system keyring" in the sentences.
  auto kwallet = std::make_shared<InMemoryCredentialStore>("KWallet");
  kwallet->fail(CredentialOperation::Read, CredentialError{CredentialErrorKind::Failed, "denied"});
  const SessionEntry entry{kwallet, "com.vyr.app", "https://api.olvarn.test"};
  EXPECT_EQ(load_session_token(entry).error(), "Could not read Olvarn's session from KWallet.");
  // Replaces the failure set earlier for the same operation.
  kwallet->fail(CredentialOperation::Read, CredentialError{CredentialErrorKind::Unavailable, "no bus"});
  EXPECT_EQ(load_session_token(entry).error(), "KWallet is unavailable.");
}

}  // namespace
}  // namespace olvarn::desktop_auth
