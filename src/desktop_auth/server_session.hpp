// What a request to the Olvarn server needs from the sign-in state: the origin, the saved token
// (read anew from the credential store for every request) and the device identifier.
//
//   auto auth = server_stream::require_server_session(server_session(*state), /*want_device=*/true);
//
// Thread safety: any thread; the token source blocks on the credential store for each call.
#pragma once

#include "desktop_auth/auth_state.hpp"
#include "server_stream/server_client.hpp"

namespace olvarn::desktop_auth {

[[nodiscard]] server_stream::ServerSession server_session(const DesktopAuthState& auth);

}  // namespace olvarn::desktop_auth
