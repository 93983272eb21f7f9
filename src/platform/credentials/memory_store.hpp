// A credential store kept in memory, for tests of the code that uses a store.
//
//   auto store = std::make_shared<InMemoryCredentialStore>();
//   store->fail(CredentialOperation::Write, {CredentialErrorKind::Failed, "locked"});
//   EXPECT_FALSE(store->write(key, "x"));      // the injected failure; nothing changes
//   store->fail(CredentialOperation::Write, std::nullopt);
//
// It behaves like the system store (NoEntry on a missing entry, replace on write) and can be told
// to fail one kind of operation until told otherwise. `operations()` counts calls, so a test can
// see that a secret was read anew or written only once.
//
// Thread safety: every member may be called from any thread; one internal lock is held only while
// the map is read or changed.
#pragma once

#include "platform/credentials/credential_store.hpp"

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace olvarn::credentials {

enum class CredentialOperation : std::uint8_t { Read, Write, Remove };

class InMemoryCredentialStore final : public CredentialStore {
 public:
  // `name` is the store name that user-facing sentences show.
  explicit InMemoryCredentialStore(std::string name = std::string(kSystemKeyringName));

  [[nodiscard]] std::string_view name() const override { return name_; }
  [[nodiscard]] tl::expected<std::string, CredentialError> read(const CredentialKey& key) override;
  [[nodiscard]] tl::expected<void, CredentialError> write(const CredentialKey& key, std::string_view secret) override;
  [[nodiscard]] tl::expected<void, CredentialError> remove(const CredentialKey& key) override;

  // From now on every call of `operation` fails with `error` (NoEntry is allowed for Read and
  // Remove); std::nullopt ends the failure.
  void fail(CredentialOperation operation, std::optional<CredentialError> error);

  // The stored secret without counting an operation or applying a failure (test inspection).
  [[nodiscard]] std::optional<std::string> peek(const CredentialKey& key) const;
  // Stores a secret without counting an operation or applying a failure (test set-up).
  void put(const CredentialKey& key, std::string secret);
  // How many calls of `operation` were made, failed ones included.
  [[nodiscard]] std::size_t operations(CredentialOperation operation) const;

 private:
  using Key = std::pair<std::string, std::string>;
  static Key map_key(const CredentialKey& key) { return {key.service, key.account}; }
  // Counts the call and returns the injected failure, if any. Caller holds mutex_.
  std::optional<CredentialError> begin(CredentialOperation operation);

  const std::string name_;
  mutable std::mutex mutex_;
  std::map<Key, std::string> entries_;
  std::optional<CredentialError> failures_[3];
  std::size_t counts_[3] = {0, 0, 0};
};

}  // namespace olvarn::credentials
