// The server origin the program was built for (`VITE_AUTH_SERVER_URL`), checked at start-up.
//
//   auto origin = check_server_origin("https://api.example.com/");  // "https://api.example.com"
//
// Accepted: an HTTPS URL, or HTTP on "localhost", "127.0.0.1" or "[::1]", any port, with no user
// name, password, query or fragment and the path "/" (or none). The stored form is the scheme,
// "://", the lower-cased host and a non-default port, without a trailing "/".
//
// Thread safety: a pure function.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace olvarn::lib {

[[nodiscard]] tl::expected<std::string, std::string> check_server_origin(std::string_view text);

// The origin compiled into this build.
[[nodiscard]] std::string_view build_server_origin();

}  // namespace olvarn::lib
