// The billing reply: a page is opened only from a 2xx reply, and only when it is a one-time page
// of the server's own gateway, also as the browser resolves it (no dot segment, escaped or not,
// climbs out of the gateway); every other reply ends with a finished sentence, the reason's own
// for the reasons the program knows.
#include "billing/billing.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#pragma GCC diagnostic pop

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "platform/json_read.hpp"
#include "http/origin.hpp"

namespace {

using namespace olvarn;

constexpr std::string_view kOrigin = "https://api.olvarn.test";
constexpr std::string_view kGateway = "/api/billing/go/";
constexpr std::array<std::string_view, 3> kKinds{"plan", "pack", "portal"};

void check_page(std::string_view text) {
  const auto url = boost::urls::parse_uri(text);
  FUZZ_CHECK(url.has_value());
  FUZZ_CHECK(http::url_origin(*url) == kOrigin);
  FUZZ_CHECK(!url->has_userinfo() && !url->has_fragment());
  // Where the browser goes: the path with its dot segments resolved and its escapes of unreserved
  // characters decoded.
  boost::urls::url resolved(*url);
  resolved.normalize_path();
  for (const auto& path : {std::string_view(url->encoded_path()), std::string_view(resolved.encoded_path())}) {
    FUZZ_CHECK(path.starts_with(kGateway));
    const std::string_view segment = path.substr(kGateway.size());
    FUZZ_CHECK(!segment.empty() && segment.find('/') == std::string_view::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view kind = kKinds[data[0] % kKinds.size()];
  const std::uint16_t status = (data[0] & 0x80U) != 0 ? static_cast<std::uint16_t>(200U + data[1] % 100U)
                                                       : static_cast<std::uint16_t>(100U + (data[1] * 2U + (data[0] >> 2)) % 500U);
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  // The url alone, as the check that guards the browser reads it.
  if (billing::is_billing_page(text, kOrigin)) check_page(text);

  const nlohmann::json body = text.empty() ? nlohmann::json(nullptr) : olvarn::platform::parse_json(text);
  const bool readable = !body.is_discarded();
  const auto reply = billing::read_billing_reply(kind, status, readable ? &body : nullptr, kOrigin);
  if (reply.url) {
    FUZZ_CHECK(status >= 200 && status <= 299);
    FUZZ_CHECK(reply.failure.empty() && !reply.reason);
    check_page(*reply.url);
    FUZZ_CHECK(body.at("url") == *reply.url);
  } else {
    FUZZ_CHECK(fuzz::is_sentence(reply.failure));
  }
  if (reply.reason) {
    FUZZ_CHECK(billing::is_reason_code(*reply.reason));
    FUZZ_CHECK(status < 200 || status > 299);
  }
  return 0;
}
