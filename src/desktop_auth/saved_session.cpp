/*
 * Reads, writes and deletes the session token in the credential store, turning store errors into
 * sentences for the user. The three operations build the same key through key_of, so they meet on
 * one entry, and they share unavailable for a store that is locked or absent. Each keeps its own
 * sentence for other failures.
 */
#include "desktop_auth/saved_session.hpp"

#include <cassert>

namespace olvarn::desktop_auth {
namespace {

using credentials::CredentialErrorKind;

credentials::CredentialKey key_of(const SessionEntry& entry) {
  return {entry.service, session_account(entry.origin)};
}

// The sentence for a store that cannot be used right now: a keyring whose unlock prompt is up, one
// that stayed locked (its prompt was dismissed or could not show), one that did not answer in
// time, or one that is missing altogether.
std::string unavailable(const credentials::CredentialStore& store, const credentials::CredentialError& error) {
  // The order matters: a prompt still on screen is also Locked, so it has to be recognised before
  // the general Locked case, which says the prompt is gone.
  if (error.kind == CredentialErrorKind::Locked && error.awaiting_unlock) return std::string(kAwaitingUnlock);
  if (error.kind == CredentialErrorKind::Locked) {
    return credentials::sentence_start(store.name()) +
           " is still locked: its unlock prompt was dismissed or could not be shown. Unlock it, then retry.";
  }
  if (error.timed_out) {
    return credentials::sentence_start(store.name()) + " is locked or did not answer. Unlock it, then retry.";
  }
  return credentials::sentence_start(store.name()) + " is unavailable.";
}

}  // namespace

// Changing this format would orphan tokens already saved, as they would be looked up under another
// account.
std::string session_account(std::string_view origin) { return "session:" + std::string(origin); }

tl::expected<std::optional<std::string>, std::string> load_session_token(const SessionEntry& entry) {
  // The store must not be null; the assert checks this only in builds that keep asserts.
  assert(entry.store);
  auto secret = entry.store->read(key_of(entry));
  if (secret) return std::optional<std::string>(std::move(*secret));
  switch (secret.error().kind) {
    case CredentialErrorKind::NoEntry:
      // Not being signed in is a success holding an empty optional, which callers must tell apart
      // from an error.
      return std::optional<std::string>();
    case CredentialErrorKind::Unavailable:
    case CredentialErrorKind::Locked:
      return tl::make_unexpected(unavailable(*entry.store, secret.error()));
    case CredentialErrorKind::Failed:
      break;
  }
  return tl::make_unexpected("Could not read Olvarn's session from " + std::string(entry.store->name()) + ".");
}

tl::expected<void, std::string> save_session_token(const SessionEntry& entry, std::string_view token) {
  assert(entry.store);
  auto written = entry.store->write(key_of(entry), token);
  if (written) return {};
  // NoEntry has no case of its own here and would end in the general sentence below.
  if (written.error().kind == CredentialErrorKind::Unavailable || written.error().kind == CredentialErrorKind::Locked) {
    return tl::make_unexpected(unavailable(*entry.store, written.error()));
  }
  return tl::make_unexpected(std::string("Could not securely save the Olvarn session."));
}

tl::expected<void, std::string> delete_session_token(const SessionEntry& entry) {
  assert(entry.store);
  auto removed = entry.store->remove(key_of(entry));
  if (removed) return {};
  switch (removed.error().kind) {
    case CredentialErrorKind::NoEntry:
      // Deleting twice succeeds, so overlapping sign-outs do not report an error.
      return {};
    case CredentialErrorKind::Unavailable:
    case CredentialErrorKind::Locked:
      return tl::make_unexpected(unavailable(*entry.store, removed.error()));
    case CredentialErrorKind::Failed:
      break;
  }
  return tl::make_unexpected(std::string("Could not remove Olvarn's saved session."));
}

}  // namespace olvarn::desktop_auth
