// The sign-in server's replies: the start reply gives a flow and an address only from a 2xx body
// whose "url" is this server's authorisation page (the address is opened in the browser); the
// exchange reply gives a token only from a 2xx body whose "token" is a text; every other reply
// ends with one of the start's or the completion's sentences.
#include "desktop_auth/sign_in.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/url/parse.hpp>
#pragma GCC diagnostic pop

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "http/origin.hpp"

namespace {

using namespace olvarn;

constexpr std::string_view kOrigin = "http://127.0.0.1:8787";

constexpr std::array<std::string_view, 5> kStartSentences{
    "Google sign-in is unavailable. Check the server's Google credentials and database.",
    "Could not start sign-in. Please wait and retry.",
    "Invalid sign-in response.",
    "Invalid browser sign-in URL.",
    "The server returned an unexpected sign-in URL.",
};
constexpr std::array<std::string_view, 3> kExchangeSentences{
    "Sign-in expired or could not be verified. Please try again.",
    "Invalid sign-in response.",
    "No session was returned by the auth server.",
};

bool one_of(std::string_view text, auto& list) { return std::find(list.begin(), list.end(), text) != list.end(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // A status from 100 to 599, weighted to 2xx; a body that could not be read half as often.
  const std::uint16_t status =
      (data[0] & 3U) != 0 ? static_cast<std::uint16_t>(200U + data[1] % 100U) : static_cast<std::uint16_t>(100U + (data[1] * 2U + (data[0] >> 2)) % 500U);
  std::optional<http::Bytes> body;
  if ((data[2] & 7U) != 0) body.emplace(data + 3, data + size);
  const bool ok_status = status >= 200 && status <= 299;

  const auto start = desktop_auth::read_start_reply(status, body, kOrigin);
  if (start) {
    FUZZ_CHECK(ok_status && body);
    FUZZ_CHECK(fuzz::is_utf8_text(start->flow));
    const auto url = boost::urls::parse_uri(start->url);
    FUZZ_CHECK(url.has_value());
    FUZZ_CHECK(http::url_origin(*url) == kOrigin);
    FUZZ_CHECK(url->encoded_path() == "/api/desktop/authorize");
    FUZZ_CHECK(!url->has_userinfo());
    FUZZ_CHECK(start->url.find_first_of(" \t\r\n") == std::string_view::npos);
  } else {
    FUZZ_CHECK(one_of(start.error(), kStartSentences));
    if (status == 503) FUZZ_CHECK(start.error() == kStartSentences[0]);
    if (!ok_status && status != 503) FUZZ_CHECK(start.error() == kStartSentences[1]);
  }

  const auto token = desktop_auth::read_exchange_reply(status, body);
  if (token) {
    FUZZ_CHECK(ok_status && body);
    FUZZ_CHECK(fuzz::is_utf8_text(*token));
  } else {
    FUZZ_CHECK(one_of(token.error(), kExchangeSentences));
    if (!ok_status) FUZZ_CHECK(token.error() == kExchangeSentences[0]);
  }
  // A reply that gives neither cannot have been a good one for both.
  if (start && token) FUZZ_CHECK(ok_status);
  return 0;
}
