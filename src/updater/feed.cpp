// Fetching over https with redirects, and the update feed: its address, its reply, its offer.
#include "updater/feed.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include <utility>

#include "http/retry_after.hpp"
#include "platform/json_read.hpp"
#include "runtime/clock.hpp"
#include "runtime/timeout.hpp"
#include "updater/versions.hpp"

namespace olvarn::updater {
namespace {

// Folds the HTTP client's error kinds into the failures a check reports. A kind without a case of
// its own counts as Offline, so a new kind lands there without notice.
UpdateCheckFailure classify(const http::Error& error) {
  switch (error.kind) {
    case http::ErrorKind::TimedOut: return UpdateCheckFailure::Timeout;
    case http::ErrorKind::TooLarge: return UpdateCheckFailure::BadResponse;
    case http::ErrorKind::InvalidRequest: return UpdateCheckFailure::Failed;
    default: return UpdateCheckFailure::Offline;
  }
}

// The search resumes behind the inserted text, so a value that itself contains the placeholder is
// not expanded again. The searched text must not be empty: it would match at each position and the
// loop would not end.
bool replace_all(std::string& text, std::string_view from, std::string_view to) {
  bool any = false;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    any = true;
  }
  return any;
}


// The feed's reply, through at most kMaxRedirects redirects, each to an "https" address.
asio::awaitable<tl::expected<http::Response, UpdateCheckFailure>> follow_feed(http::Client& client,
                                                                              http::Request request) {
  // The hop count is tested after the status, so the reply to the fifth redirect still counts if
  // it is a final one. With a limit of 5 there are at most six requests, and a sixth redirect ends
  // as Offline.
  for (int hops = 0;; ++hops) {
    const std::string asked = request.url;
    // The request is passed without a move because the next hop sends it again with the same
    // headers and a new address.
    auto fetching = client.fetch(request);
    auto reply = co_await std::move(fetching);
    if (!reply) co_return tl::unexpected(classify(reply.error()));
    if (!is_redirect(reply->status)) co_return std::move(*reply);
    if (hops == kMaxRedirects) co_return tl::unexpected(UpdateCheckFailure::Offline);
    auto next = redirect_target(asked, reply->headers);
    if (next.hop == Hop::Insecure) co_return tl::unexpected(UpdateCheckFailure::InsecureUrl);
    if (next.hop == Hop::Invalid) co_return tl::unexpected(UpdateCheckFailure::Offline);
    request.url = std::move(next.url);
  }
}

}  // namespace

// An absolute URI in this grammar has no fragment, so an address with "#..." fails to parse and
// counts as not https.
bool is_https(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  return parsed && parsed->scheme() == "https";
}

// Other 3xx codes, such as 304, are handed back as the final reply, which read_update_feed then
// reports as a Server failure.
bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

NextHop redirect_target(std::string_view asked, const http::Headers& headers) {
  const auto* location = http::find_header(headers, "Location");
  // An empty NextHop stands for Hop::Invalid, its default, so each early return here means there
  // is no usable next address.
  if (!location || location->empty()) return {};
  auto base = boost::urls::parse_absolute_uri(asked);
  // A Location may be relative: "/b/feed.json" keeps the scheme and host of the address asked and
  // replaces its path.
  auto reference = boost::urls::parse_uri_reference(*location);
  if (!base || !reference) return {};
  boost::urls::url next;
  if (!boost::urls::resolve(*base, *reference, next)) return {};
  // The fragment has to go before the https test, which would refuse it. The result also becomes
  // the base of the next hop, and that is parsed by the same rule.
  next.remove_fragment();
  std::string text(next.buffer());
  if (!is_https(text)) return {Hop::Insecure, std::move(text)};
  return {Hop::Next, std::move(text)};
}

// No bound on the whole check is set here; ask_feed puts check_limit around the full chain of
// redirects.
tl::expected<http::Client, std::string> make_client(const UpdateComponentConfig& c) {
  http::ClientOptions options;
  options.connect_limit = c.connect_limit;
  options.read_limit = c.read_limit;
  options.extra_ca_file = c.extra_ca_file;
  return http::Client::create(options);
}

std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view version) {
  std::string url(endpoint);
  for (const auto& [name, value] : {std::pair{std::string_view("target"), target}, std::pair{std::string_view("arch"), arch},
                                    std::pair{std::string_view("current_version"), version}}) {
    // A placeholder may stand in the endpoint as written or percent-encoded, with upper-case or
    // lower-case hex digits, so "{{arch}}" and "%7B%7Barch%7D%7D" are both filled. The values go
    // in as they are, without encoding.
    replace_all(url, "{{" + std::string(name) + "}}", value);
    replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
    replace_all(url, "%7b%7b" + std::string(name) + "%7d%7d", value);
  }
  return url;
}

// Checks the whole reply before it asks whether the version is newer, so a malformed feed is
// reported as such even when it offers nothing. Fields are read in order and the first bad one
// decides the failure.
tl::expected<std::optional<UpdateRelease>, FeedFailure> read_update_feed(std::uint16_t status, std::string_view body,
                                                                         std::string_view current_version,
                                                                         std::string_view target,
                                                                         std::string_view arch) {
  using R = tl::expected<std::optional<UpdateRelease>, FeedFailure>;
  const auto fail = [](UpdateCheckFailure kind, std::string detail) -> R {
    return tl::unexpected(FeedFailure{kind, std::move(detail)});
  };
  // 204 carries no body, so it is answered before the parse: success without an offer.
  if (status == 204) return std::optional<UpdateRelease>{};
  if (status < 200 || status > 299) return fail(UpdateCheckFailure::Server, "status " + std::to_string(status));
  const auto feed = platform::parse_json(body);
  if (feed.is_discarded() || !feed.is_object()) return fail(UpdateCheckFailure::BadResponse, "the feed is not a JSON object");
  const auto version = feed.find("version");
  if (version == feed.end() || !version->is_string()) return fail(UpdateCheckFailure::BadResponse, "no version");
  UpdateRelease release;
  release.version = version->get<std::string>();
  // One leading "v" is dropped, so "v1.6.0" is compared and stored as "1.6.0".
  if (!release.version.empty() && release.version[0] == 'v') release.version.erase(0, 1);
  // Two answers in one: an empty result means the versions could not be compared, while the value
  // inside says whether the feed's is newer. The second is used at the end.
  const auto newer = is_newer_version(release.version, current_version);
  if (!newer) return fail(UpdateCheckFailure::BadResponse, "the version is not a semantic version");
  // A missing field and a null one both mean no notes; a value of another type fails the reply.
  if (const auto notes = feed.find("notes"); notes != feed.end() && !notes->is_null()) {
    if (!notes->is_string()) return fail(UpdateCheckFailure::BadResponse, "notes are not text");
    release.notes = notes->get<std::string>();
  }
  if (const auto date = feed.find("pub_date"); date != feed.end() && !date->is_null()) {
    if (!date->is_string()) return fail(UpdateCheckFailure::BadResponse, "pub_date is not text");
    const auto ms = parse_rfc3339(date->get_ref<const std::string&>());
    if (!ms) return fail(UpdateCheckFailure::BadResponse, "pub_date is not an RFC 3339 date");
    // A date before 1970 gives negative milliseconds, which the unsigned field cannot hold, so it
    // is left out without failing the reply.
    if (*ms >= 0) release.date = static_cast<std::uint64_t>(*ms);
  }
  const nlohmann::json* entry = nullptr;
  if (const auto platforms = feed.find("platforms"); platforms != feed.end()) {
    if (!platforms->is_object()) return fail(UpdateCheckFailure::BadResponse, "platforms is not an object");
    const std::string word = std::string(target) + "-" + std::string(arch);
    if (auto exact = platforms->find(word); exact != platforms->end()) {
      entry = &*exact;
    } else {
      // Without an exact key, the first key that extends it is taken. For "windows-x86_64" that
      // may be "windows-x86_64-msi" ahead of "windows-x86_64-nsis", as the JSON object keeps its
      // keys sorted. The added dash keeps "windows-x86" from matching "windows-x86_64".
      for (auto it = platforms->begin(); it != platforms->end(); ++it) {
        if (it.key().starts_with(word + "-")) {
          entry = &it.value();
          break;
        }
      }
    }
    if (!entry) return fail(UpdateCheckFailure::BadResponse, "no entry for " + word);
  } else {
    // A feed without platforms describes a single package, with url and signature at its top
    // level.
    entry = &feed;
  }
  if (!entry->is_object()) return fail(UpdateCheckFailure::BadResponse, "the platform entry is not an object");
  const auto url = entry->find("url");
  const auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string()) {
    return fail(UpdateCheckFailure::BadResponse, "the entry lacks url or signature");
  }
  release.url = url->get<std::string>();
  release.signature = signature->get<std::string>();
  // Only the form of the address is tested here; ask_feed applies the https rule to the offer.
  if (!boost::urls::parse_absolute_uri(release.url)) return fail(UpdateCheckFailure::BadResponse, "the url does not parse");
  if (!*newer) return std::optional<UpdateRelease>{};
  return std::optional<UpdateRelease>(std::move(release));
}

asio::awaitable<CheckOutcome> ask_feed(const UpdateComponentConfig& config, const std::string& endpoint,
                                       const std::string& current, runtime::Clock& clock) {
  http::Request request;
  request.url = fill_endpoint(endpoint, config.target, config.arch, current);
  // Tested after the placeholders are filled, because the inserted values are part of the address
  // that will be asked.
  if (!is_https(request.url)) co_return CheckOutcome{UpdateCheckFailure::InsecureUrl, std::nullopt};
  auto client = make_client(config);
  if (!client) co_return CheckOutcome{UpdateCheckFailure::Failed, std::nullopt};
  request.headers.push_back({"Accept", "application/json"});
  // follow_feed keeps a reference to the client, so the client must stay in this frame until the
  // await below has ended.
  auto following = follow_feed(*client, std::move(request));
  auto fetching = runtime::with_timeout(clock, config.check_limit, std::move(following));
  auto reply = co_await std::move(fetching);
  // The outer result fails when the time limit wins, the inner one when the fetch itself failed;
  // they must be unwrapped in this order.
  if (!reply) co_return CheckOutcome{UpdateCheckFailure::Timeout, std::nullopt};
  if (!*reply) co_return CheckOutcome{reply->error(), std::nullopt};
  const auto& response = **reply;
  const std::string_view body(reinterpret_cast<const char*>(response.body.data()), response.body.size());
  auto offer = read_update_feed(response.status, body, current, config.target, config.arch);
  if (!offer) {
    // Retry-After is read for a refused status alone. A 200 with a broken body fails without a
    // waiting time.
    const bool refused = response.status < 200 || response.status > 299;
    co_return CheckOutcome{offer.error().kind, std::nullopt,
                           refused ? http::retry_after_secs(response.headers) : std::nullopt};
  }
  if (*offer && !is_https((*offer)->url)) co_return CheckOutcome{UpdateCheckFailure::InsecureUrl, std::nullopt};
  // With neither a failure nor a release, the outcome means that the feed has nothing newer.
  co_return CheckOutcome{std::nullopt, std::move(*offer)};
}

}  // namespace olvarn::updater
