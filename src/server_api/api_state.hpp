// The managed state of the server tunnels: the server client (10 s to connect, 20 s per request).
//
// Thread safety: the client may be used from any thread.
#pragma once

#include "http/http.hpp"

namespace olvarn::server_api {

struct ApiState {
  explicit ApiState(http::Client client_) : client(std::move(client_)) {}
  http::Client client;
};

}  // namespace olvarn::server_api
