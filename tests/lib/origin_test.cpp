/*
 * Two table-driven tests pin down what check_server_origin accepts and refuses. The first table
 * pairs each accepted text with the normalised origin that must come back, the second pairs each
 * refused text with its exact error. Every row runs under SCOPED_TRACE, so a failure names the
 * input that caused it.
 */
#include "lib/origin.hpp"

#include <gtest/gtest.h>

namespace {

// Expected where no usable URL comes out of the text: a missing scheme or host, or a port past
// 65535 such as 99999.
constexpr const char* kInvalid = "VITE_AUTH_SERVER_URL is invalid.";
constexpr const char* kNotHttps = "Auth server URL must be an HTTPS origin (HTTP is allowed on localhost).";

TEST(ServerOrigin, AcceptedOriginsAndTheirStoredForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://localhost", "https://localhost"},
      {"https://localhost/", "https://localhost"},
      {"https://localhost:8443/", "https://localhost:8443"},
      {"https://localhost:443", "https://localhost"},
      {"https://API.Example.COM/", "https://api.example.com"},
      {"HTTPS://api.example.com", "https://api.example.com"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://[::1]:5173", "http://[::1]:5173"},
      {"http://localhost:80/", "http://localhost"},
  };
  for (const auto& [text, stored] : cases) {
    SCOPED_TRACE(text);
    auto origin = olvarn::lib::check_server_origin(text);
    // An ASSERT, since the next check dereferences the result; a failing row therefore also ends
    // the rows after it.
    ASSERT_TRUE(origin) << origin.error();
    EXPECT_EQ(*origin, stored);
  }
}

// A lone trailing slash is accepted, but even an empty "?" or "#" is refused.
TEST(ServerOrigin, RefusedOrigins) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://192.168.1.20", kNotHttps},
      {"http://10.0.0.5:8080", kNotHttps},
      {"http://example.com", kNotHttps},
      {"https://api.example.com/api", kNotHttps},
      {"https://user@api.example.com/", kNotHttps},
      {"https://user:pw@api.example.com/", kNotHttps},
      {"https://:pw@api.example.com/", kNotHttps},
      {"https://api.example.com/?", kNotHttps},
      {"https://api.example.com/?a=1", kNotHttps},
      {"https://api.example.com/#", kNotHttps},
      {"ftp://api.example.com/", kNotHttps},
      {"not a url", kInvalid},
      {"", kInvalid},
      {"api.example.com", kInvalid},
      {"https://", kInvalid},
      {"https://localhost:99999/", kInvalid},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto origin = olvarn::lib::check_server_origin(text);
    ASSERT_FALSE(origin) << *origin;
    EXPECT_EQ(origin.error(), error);
  }
}

}  // namespace
