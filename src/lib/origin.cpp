/*
 * Checks a server address step by step and returns either its plain origin or one of two messages.
 * Text without a readable URL, a host or a valid port gets `invalid`; a readable URL that breaks
 * the rules on scheme, user info, query or path gets `not_https`. Once the checks pass,
 * `http::url_origin` writes the result from the parsed URL.
 */
#include "lib/origin.hpp"

#include "http/origin.hpp"
#include "platform/encoding.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>

#ifndef VITE_AUTH_SERVER_URL
#error "the build sets VITE_AUTH_SERVER_URL"
#endif

namespace olvarn::lib {

std::string_view build_server_origin() { return VITE_AUTH_SERVER_URL; }

tl::expected<std::string, std::string> check_server_origin(std::string_view text) {
  const std::string invalid = "VITE_AUTH_SERVER_URL is invalid.";
  const std::string not_https = "Auth server URL must be an HTTPS origin (HTTP is allowed on localhost).";
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) {
    // A query or fragment makes the text no absolute URI in the strict grammar; it still names a URL.
    auto with_extras = boost::urls::parse_uri(text);
    if (!with_extras || !with_extras->has_authority()) return tl::make_unexpected(invalid);
    return tl::make_unexpected(not_https);
  }
  const boost::urls::url_view& url = *parsed;
  if (!url.has_authority()) return tl::make_unexpected(invalid);
  const std::string scheme = platform::ascii_lower(url.scheme());
  const std::string host = platform::ascii_lower(url.encoded_host());
  if (host.empty()) return tl::make_unexpected(invalid);
  if (scheme != "https" && scheme != "http") return tl::make_unexpected(not_https);
  if (scheme == "http" && host != "localhost" && host != "127.0.0.1" && host != "[::1]") {
    return tl::make_unexpected(not_https);
  }
  if ((url.has_userinfo() && !url.encoded_user().empty()) || url.has_password() || url.has_query()) {
    return tl::make_unexpected(not_https);
  }
  if (!(url.encoded_path().empty() || url.encoded_path() == "/")) return tl::make_unexpected(not_https);
  std::string port(url.port());
  if (!port.empty() && !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return tl::make_unexpected(invalid);
  }
  // Strips leading zeros but keeps the last digit: "00443" becomes "443", "000" becomes "0", and
  // an empty port stays empty.
  port.erase(0, std::min(port.find_first_not_of('0'), port.size() > 0 ? port.size() - 1 : 0));
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port.clear();
  // The length test comes first so that `std::stoul` never meets a number too big for it and
  // throws.
  if (port.size() > 5 || (!port.empty() && std::stoul(port) > 65535)) return tl::make_unexpected(invalid);
  return http::url_origin(url);
}

}  // namespace olvarn::lib
