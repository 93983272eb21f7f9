// Inside the updater: fetching over https with redirects, and asking the update feed for an offer.
//
//   auto outcome = co_await ask_feed(config, endpoint, "1.5.0", clock);   // never fails
//   auto next = redirect_target(asked, reply->headers);                  // a redirect's next hop
//
// Thread safety: pure functions, and `ask_feed`, which may run on any strand.
#pragma once

#include "runtime/asio.hpp"  // before any other Asio header

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "updater/updater.hpp"

namespace olvarn::updater {

// The release a feed reply offers over `current_version`; none when it offers nothing newer.
// Fails with the failure class and a detail for the log.
struct FeedFailure {
  UpdateCheckFailure kind;
  std::string detail;
};
[[nodiscard]] tl::expected<std::optional<UpdateRelease>, FeedFailure> read_update_feed(
    std::uint16_t status, std::string_view body, std::string_view current_version, std::string_view target,
    std::string_view arch);
// The endpoint with its placeholders filled in.
[[nodiscard]] std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                                        std::string_view version);

// Redirects followed for the feed and for the package; each hop must stay on "https".
inline constexpr int kMaxRedirects = 5;

// Whether `url` is an absolute URL with the "https" scheme.
[[nodiscard]] bool is_https(std::string_view url);
// Whether the status is a redirect the updater follows (301, 302, 303, 307 or 308).
[[nodiscard]] bool is_redirect(std::uint16_t status);

// Where a redirect reply sends the request next: its Location resolved against the URL asked.
enum class Hop : std::uint8_t { Next, Insecure, Invalid };
struct NextHop {
  Hop hop = Hop::Invalid;
  std::string url;
};
[[nodiscard]] NextHop redirect_target(std::string_view asked, const http::Headers& headers);

// A client with the component's connect and read limits and its extra certificate authority.
[[nodiscard]] tl::expected<http::Client, std::string> make_client(const UpdateComponentConfig& config);

struct CheckOutcome {
  std::optional<UpdateCheckFailure> failure;  // none: success
  std::optional<UpdateRelease> release;       // success with an offer
  std::optional<std::uint64_t> retry_after_secs{};  // a failed reply's Retry-After
};

// Asks the feed at `endpoint` (placeholders filled in) what it offers over `current`, within
// `config.check_limit`; an offer whose package is not on https is refused.
asio::awaitable<CheckOutcome> ask_feed(const UpdateComponentConfig& config, const std::string& endpoint,
                                       const std::string& current, runtime::Clock& clock);

}  // namespace olvarn::updater
