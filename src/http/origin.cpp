#include "http/origin.hpp"

#include <algorithm>
#include <string_view>

namespace olvarn::http {

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

std::string url_origin(const boost::urls::url_view& url) {
  const std::string scheme = ascii_lowercase(url.scheme());
  std::string origin = scheme + "://" + ascii_lowercase(url.encoded_host());
  if (url.has_port() && !url.port().empty()) {
    const auto port = url.port_number();
    const bool is_default = (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
    if (!is_default) origin += ":" + std::to_string(port);
  }
  return origin;
}

}  // namespace olvarn::http
