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
// Thread safety: any thread, concurrently. Each call blocks on the bus (the bus's own reply limit
// is 25 s); when the keyring is locked the service may show its unlock prompt and the call waits
// for the user's answer.
#pragma once

#include "platform/credentials/credential_store.hpp"

#include <memory>

namespace olvarn::credentials {

// A new handle on the Secret Service. Never fails; connecting happens per call.
[[nodiscard]] std::unique_ptr<CredentialStore> make_secret_service_store();

// The process-wide system store, made on the first call. Never fails.
[[nodiscard]] std::shared_ptr<CredentialStore> system_credential_store();

}  // namespace olvarn::credentials
