// The saved session token: one credential-store entry per server origin, read anew for every
// request and never kept in memory or in a file between requests.
//
//   SessionEntry entry{store, app_identifier, origin};      // origin without a trailing "/"
//   auto token = load_session_token(entry);                 // before each authenticated request
//   if (!token) return tl::make_unexpected(token.error());  // a finished sentence for the user
//   if (!*token) ...                                        // not signed in
//   save_session_token(entry, new_token);                   // after a sign-in
//   delete_session_token(entry);                            // after a confirmed sign-out
//
// The entry's service is the configured application identifier and its account "session:"
// followed by the origin, so a build pointed at another origin neither sees nor replaces this
// token. Failures are the sentences shown to the user, built with the store's name.
//
// Thread safety: any thread; each call blocks on the credential store and takes no lock of its
// own. Concurrent saves and deletes end with whichever the store performed last.
#pragma once

#include <tl/expected.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credentials/credential_store.hpp"

namespace olvarn::desktop_auth {

// Which entry holds the token.
struct SessionEntry {
  std::shared_ptr<credentials::CredentialStore> store;
  std::string service;  // the configured application identifier
  std::string origin;   // the server origin as kept by the sign-in state (no trailing "/")
};

// The sentence while the keyring's unlock prompt waits for the person; the next call waits on the
// same prompt.
inline constexpr std::string_view kAwaitingUnlock = "Waiting for the keyring to be unlocked…";

// "session:" followed by the origin.
[[nodiscard]] std::string session_account(std::string_view origin);

// The saved token, or nothing when none is saved. Blocks.
// Errors: "<Store> is unavailable.", "<Store> is locked or did not answer. Unlock it, then retry.",
// kAwaitingUnlock,
// "<Store> is still locked: its unlock prompt was dismissed or could not be shown. Unlock it, then retry.", "Could not read Olvarn's session from <store>.".
[[nodiscard]] tl::expected<std::optional<std::string>, std::string> load_session_token(const SessionEntry& entry);

// Saves `token` exactly as given, creating or replacing the entry. Blocks.
// Errors: "<Store> is unavailable.", "<Store> is locked or did not answer. Unlock it, then retry.",
// kAwaitingUnlock,
// "<Store> is still locked: its unlock prompt was dismissed or could not be shown. Unlock it, then retry.", "Could not securely save the Olvarn session.".
[[nodiscard]] tl::expected<void, std::string> save_session_token(const SessionEntry& entry, std::string_view token);

// Deletes the entry; no entry counts as done. Blocks.
// Errors: "<Store> is unavailable.", "<Store> is locked or did not answer. Unlock it, then retry.",
// kAwaitingUnlock,
// "<Store> is still locked: its unlock prompt was dismissed or could not be shown. Unlock it, then retry.", "Could not remove Olvarn's saved session.".
[[nodiscard]] tl::expected<void, std::string> delete_session_token(const SessionEntry& entry);

}  // namespace olvarn::desktop_auth
