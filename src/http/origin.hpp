// The origin of a URL as it is written and compared: the scheme, "://", the host and the port only
// when it is not the scheme's default, all in small letters.
//
//   url_origin(*boost::urls::parse_uri("HTTPS://Api.Example.com:443/x?y"))   // "https://api.example.com"
//
// Thread safety: a pure function.
#pragma once

#include <string>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"  // g++ 12 misreads Boost.URL's accessors
#include <boost/url/url_view.hpp>
#pragma GCC diagnostic pop

namespace olvarn::http {

[[nodiscard]] std::string url_origin(const boost::urls::url_view& url);

}  // namespace olvarn::http
