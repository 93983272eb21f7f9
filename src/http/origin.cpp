/*
 * Reduces a parsed URL to one string for comparing, leaving out user info, path, query and
 * fragment.
 */
#include "http/origin.hpp"

#include "platform/encoding.hpp"

namespace olvarn::http {

std::string url_origin(const boost::urls::url_view& url) {
  const std::string scheme = platform::ascii_lower(url.scheme());
  std::string origin = scheme + "://" + platform::ascii_lower(url.encoded_host());
  if (url.has_port() && !url.port().empty()) {
    const auto port = url.port_number();
    const bool is_default = (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
    if (!is_default) origin += ":" + std::to_string(port);
  }
  return origin;
}

}  // namespace olvarn::http
