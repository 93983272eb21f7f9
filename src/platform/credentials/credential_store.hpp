// The desktop's credential store: small secrets addressed by a service name and an account name.
//
//   std::shared_ptr<CredentialStore> store = system_credential_store();   // secret_service_store.hpp
//   CredentialKey key{"com.vyr.app", "device:v1"};
//   auto secret = store->read(key);
//   if (secret) use(*secret);
//   else if (secret.error().kind == CredentialErrorKind::NoEntry) create_one();
//   else if (secret.error().kind == CredentialErrorKind::Locked) ask_to_unlock_and_retry();
//   else log_or_report(secret.error().message);
//
// A secret is text kept exactly as written (any bytes, including empty). Secrets never go to a
// file: an implementation that cannot reach its store fails with `Unavailable` instead of keeping
// the secret anywhere else.
//
// Thread safety: implementations accept calls from any thread at the same time. Every call may
// block (the system store is another process); call it from the blocking pool or a task, never
// from the main thread's event loop while it has to stay responsive.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace olvarn::credentials {

// The system store's name inside user-facing sentences (secret_service_store.hpp).
inline constexpr std::string_view kSystemKeyringName = "the system keyring";

// Where one secret lives.
struct CredentialKey {
  std::string service;  // e.g. the application identifier
  std::string account;  // e.g. "session:" + the server origin
  friend bool operator==(const CredentialKey&, const CredentialKey&) = default;
};

enum class CredentialErrorKind : std::uint8_t {
  NoEntry,      // nothing is stored under the key
  Unavailable,  // the store cannot be reached, or cannot address an entry by these names
  Failed,       // the store was reached but refused or failed the operation
  Locked,       // the entry is in a locked keyring that is still locked: its unlock prompt is waiting
                // for the person (`awaiting_unlock`), or it was dismissed or could not be shown;
                // unlocking it and retrying may succeed
};

struct CredentialError {
  CredentialErrorKind kind = CredentialErrorKind::Failed;
  std::string message;  // the system's own description (for logs); empty for NoEntry
  // Unavailable only: the store was reached but did not answer within its time limit, typically
  // because it waits for an unlock prompt that nobody answers.
  bool timed_out = false;
  // Locked only: the keyring's unlock prompt is still up, waiting for the person; the next call
  // waits on the same prompt.
  bool awaiting_unlock = false;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The store's name as it appears inside a user-facing sentence, e.g. "the system keyring".
  [[nodiscard]] virtual std::string_view name() const = 0;

  // The stored secret, or NoEntry / Unavailable / Failed / Locked. Blocks.
  [[nodiscard]] virtual tl::expected<std::string, CredentialError> read(const CredentialKey& key) = 0;

  // Creates the entry or replaces its secret. Blocks. Never returns NoEntry.
  [[nodiscard]] virtual tl::expected<void, CredentialError> write(const CredentialKey& key,
                                                                   std::string_view secret) = 0;

  // Deletes the entry; NoEntry when there was none. Blocks.
  [[nodiscard]] virtual tl::expected<void, CredentialError> remove(const CredentialKey& key) = 0;
};

// `name` with its first letter capitalised, for a sentence that begins with the store's name.
[[nodiscard]] std::string sentence_start(std::string_view name);

}  // namespace olvarn::credentials
