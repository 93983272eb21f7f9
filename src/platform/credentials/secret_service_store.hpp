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
// Time limit: every call has one. Reaching the service, searching and writing are cancelled when
// it runs out and fail as `Unavailable` with `timed_out` set. Unlocking is different: a locked
// keyring shows its unlock prompt, and a prompt a person may be answering is never cancelled (a
// dismissed unlock prompt ends some keyring daemons for every program on the desktop). The one
// unlock in progress runs on a thread of its own ("vyr-keyring") until the prompt is
// answered; a call that has waited for it until its limit fails as `Locked` with
// `awaiting_unlock` set, and every later call waits on that same unlock instead of asking again.
// An unlock prompt that is dismissed or cannot show fails as `Locked`; NoEntry always means that
// nothing is stored under the key.
//
// A keyring daemon that was restarted: the shared connection still names the old daemon, so a
// call that is told the service is unknown or gets no reply drops the connection and tries once
// more within the same limit.
//
// Failures are logged (target "vyr_lib::keyring": the operation, the kind and the service's own
// words), never a secret.
//
// Thread safety: any thread, concurrently, but one call at a time reaches the service: a call
// waits for the one in flight only within its own limit, and otherwise fails as timed out (or as
// awaiting the unlock), so callers stuck on a locked keyring hold at most one blocking thread,
// for at most the limit.
#pragma once

#include "platform/credentials/credential_store.hpp"

#include <chrono>
#include <memory>

namespace olvarn::credentials {

// How long one call of the system store may take, waiting for an earlier call included; an
// unlock prompt still up by then stays up and the call says so. A cancelled call may take up to
// half a second more to wind down.
inline constexpr std::chrono::seconds kKeyringAnswerLimit{10};

// A new handle on the Secret Service whose calls each take at most `limit`. Never fails;
// connecting happens per call.
[[nodiscard]] std::unique_ptr<CredentialStore> make_secret_service_store(
    std::chrono::milliseconds limit = kKeyringAnswerLimit);

// The process-wide system store (limit kKeyringAnswerLimit), made on the first call. Never fails.
[[nodiscard]] std::shared_ptr<CredentialStore> system_credential_store();

}  // namespace olvarn::credentials
