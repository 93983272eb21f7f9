// The sign-in state: what every exchange with the Olvarn server starts from.
//
//   states.manage(std::make_shared<DesktopAuthState>(origin, identifier, std::move(auth_client), store));
//   auto auth = app.states().try_get<DesktopAuthState>();
//
// The origin, identifier, client and store are set once at start-up and only read afterwards.
// At most one browser sign-in is pending at a time.
//
// Thread safety: `pending` sits behind `pending_mutex`, held only for a check and a replace, never
// across a network call or an await.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/http.hpp"
#include "platform/credentials/credential_store.hpp"
#include "runtime/clock.hpp"

namespace olvarn::desktop_auth {

struct PendingSignIn {
  std::string flow;      // the flow id the server gave this attempt
  std::string verifier;  // the PKCE verifier, 43 characters of unpadded base64url
  runtime::Clock::time_point started;
};

struct DesktopAuthState {
  DesktopAuthState(std::string origin_, std::string identifier_, http::Client client_,
                   std::shared_ptr<credentials::CredentialStore> store_,
                   runtime::Clock& clock_ = runtime::system_clock())
      : origin(std::move(origin_)),
        identifier(std::move(identifier_)),
        client(std::move(client_)),
        store(std::move(store_)),
        clock(clock_) {}

  const std::string origin;      // "https://api.example.com", no trailing "/"
  const std::string identifier;  // the credential-store service of the saved session
  http::Client client;           // 20 s per request, no redirects
  const std::shared_ptr<credentials::CredentialStore> store;
  runtime::Clock& clock;  // the attempt's age is measured on it

  std::mutex pending_mutex;
  std::optional<PendingSignIn> pending;  // behind pending_mutex

  // Sign-outs under way: from the session's end for a sign-out until its outcome is settled.
  std::atomic<int> sign_outs_under_way{0};
  // The program's exit overtook a sign-out and signed out locally in its place: nothing undoes it.
  std::atomic<bool> signed_out_at_exit{false};
};

}  // namespace olvarn::desktop_auth
