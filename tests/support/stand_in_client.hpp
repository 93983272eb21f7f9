// An HTTP client that trusts a stand-in server's certificate authority, for suites that call it.
//
//   http::ClientOptions options;
//   options.connect_limit = 5s;                       // any limits the suite wants
//   auto client = client_for(server, options);        // tl::expected<http::Client, std::string>
//
// Thread safety: as http::Client::create.
#pragma once

#include "http/http.hpp"
#include "support/stand_in_server.hpp"

#include <tl/expected.hpp>

#include <string>

namespace olvarn::test_support {

[[nodiscard]] inline tl::expected<http::Client, std::string> client_for(const StandInServer& server,
                                                                      http::ClientOptions options = {}) {
  options.extra_ca_file = server.ca_file();
  return http::Client::create(options);
}

}  // namespace olvarn::test_support
