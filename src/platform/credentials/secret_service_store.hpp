// The system credential store: the desktop's Secret Service (GNOME Keyring, KWallet and others)
// on the session bus.
//
//   std::shared_ptr<CredentialStore> store = system_credential_store();
//   auto written = store->write({"com.vyr.app", "device:v1"}, secret_text);
//
// Entries are items of the default collection whose attributes are the service and account names
// (visible with `secret-tool search service <service> account <account>`). When there is no
// session bus or no Secret Service on it, every call fails with `Unavailable`; nothing is ever
// kept elsewhere.
//
// Time limit: when the keyring is locked the service shows its unlock prompt and holds the call
// until the prompt is answered, which may be never (no prompter on this desktop, or a prompt left
// open). Every call therefore has a limit: when it runs out, the call is cancelled (which also
// dismisses a pending prompt) and fails as `Unavailable` with `timed_out` set. An unlock prompt
// that is dismissed, or a keyring that stays locked, fails as `Locked`; NoEntry always means that
// nothing is stored under the key.
//
// Thread safety: any thread, concurrently, but one call at a time reaches the service: a call
// waits for the one in flight only within its own limit, and otherwise fails as timed out, so
// callers stuck on a locked keyring hold at most one blocking thread, for at most the limit.
#pragma once

#include "platform/credentials/credential_store.hpp"

#include <chrono>
#include <memory>

namespace olvarn::credentials {

// How long one call of the system store may take, waiting for an earlier call included. Long
// enough for a person to type the keyring password into its unlock prompt on a slow desktop;
// short enough that a prompt nobody answers turns into a retryable failure. A cancelled call
// may take up to half a second more to wind down.
inline constexpr std::chrono::seconds kKeyringAnswerLimit{10};

// A new handle on the Secret Service whose calls each take at most `limit`. Never fails;
// connecting happens per call.
[[nodiscard]] std::unique_ptr<CredentialStore> make_secret_service_store(
    std::chrono::milliseconds limit = kKeyringAnswerLimit);

// The process-wide system store (limit kKeyringAnswerLimit), made on the first call. Never fails.
[[nodiscard]] std::shared_ptr<CredentialStore> system_credential_store();

}  // namespace olvarn::credentials
