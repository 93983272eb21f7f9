/*
 * Keeps secrets in a map under one mutex and lets a test inject failures. Reading, writing and
 * removing each take the lock, then go through begin(), which counts the call and may hand back an
 * error before the map is touched. Inspection and set-up lock too but bypass begin(), so they
 * still work while a failure is set.
 */
#include "platform/credentials/memory_store.hpp"

#include <cassert>

namespace olvarn::credentials {

InMemoryCredentialStore::InMemoryCredentialStore(std::string name) : name_(std::move(name)) {}

std::optional<CredentialError> InMemoryCredentialStore::begin(CredentialOperation operation) {
  // Read, Write and Remove are 0, 1 and 2, the slots of both three-element arrays.
  const auto index = static_cast<std::size_t>(operation);
  ++counts_[index];
  // Returns a copy, so the failure stays set for later calls although callers move from the
  // result.
  return failures_[index];
}

tl::expected<std::string, CredentialError> InMemoryCredentialStore::read(const CredentialKey& key) {
  std::lock_guard lock(mutex_);
  if (auto failure = begin(CredentialOperation::Read)) return tl::make_unexpected(std::move(*failure));
  auto found = entries_.find(map_key(key));
  if (found == entries_.end()) return tl::make_unexpected(CredentialError{CredentialErrorKind::NoEntry, {}});
  return found->second;
}

tl::expected<void, CredentialError> InMemoryCredentialStore::write(const CredentialKey& key, std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (auto failure = begin(CredentialOperation::Write)) return tl::make_unexpected(std::move(*failure));
  entries_[map_key(key)] = std::string(secret);
  return {};
}

tl::expected<void, CredentialError> InMemoryCredentialStore::remove(const CredentialKey& key) {
  std::lock_guard lock(mutex_);
  if (auto failure = begin(CredentialOperation::Remove)) return tl::make_unexpected(std::move(*failure));
  // Keys are unique, so erase gives 1 or 0, and 0 means nothing was stored.
  if (entries_.erase(map_key(key)) == 0) {
    return tl::make_unexpected(CredentialError{CredentialErrorKind::NoEntry, {}});
  }
  return {};
}

void InMemoryCredentialStore::fail(CredentialOperation operation, std::optional<CredentialError> error) {
  // A write creates a missing entry, so NoEntry can't be its result; clearing with std::nullopt
  // passes.
  assert(!(operation == CredentialOperation::Write && error && error->kind == CredentialErrorKind::NoEntry));
  std::lock_guard lock(mutex_);
  failures_[static_cast<std::size_t>(operation)] = std::move(error);
}

std::optional<std::string> InMemoryCredentialStore::peek(const CredentialKey& key) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(map_key(key));
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void InMemoryCredentialStore::put(const CredentialKey& key, std::string secret) {
  std::lock_guard lock(mutex_);
  entries_[map_key(key)] = std::move(secret);
}

std::size_t InMemoryCredentialStore::operations(CredentialOperation operation) const {
  std::lock_guard lock(mutex_);
  return counts_[static_cast<std::size_t>(operation)];
}

}  // namespace olvarn::credentials
