/*
 * Packs the sign-in state into the origin and the two callbacks that a server request draws on.
 */
#include "desktop_auth/server_session.hpp"

#include "desktop_auth/saved_session.hpp"
#include "device/device_id.hpp"

namespace olvarn::desktop_auth {

server_stream::ServerSession server_session(const DesktopAuthState& auth) {
  server_stream::ServerSession session;
  session.origin = auth.origin;
  SessionEntry entry{auth.store, auth.identifier, auth.origin};
  // The entry is captured by value, so the callback shares ownership of the store and does not
  // refer back to auth.
  session.load_token = [entry] { return load_session_token(entry); };
  session.device = [] { return device::load_device_id(); };
  return session;
}

}  // namespace olvarn::desktop_auth
