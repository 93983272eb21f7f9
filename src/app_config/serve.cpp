/*
 * Answers a request path with an embedded file, its content type and, for HTML, a content-security
 * policy. The path becomes up to four candidate names, each normalised to a lookup key, and the
 * first one found is read in full. The type is then judged from the resolved file's name and
 * bytes, and that type decides whether a policy is completed over the same bytes. A failed lookup,
 * read or policy returns an error and no partial response.
 */
#include "app_config/serve.hpp"

#include <array>

#include "platform/encoding.hpp"

namespace olvarn::app_config {
namespace {

constexpr std::string_view kStartPage = "index.html";
constexpr std::string_view kHtml = "text/html";

// An offset of 8 also acts as a marker: content_type_for demands "RIFF" at the start for every
// entry that has it, so another format placed at that offset would be held to the same test.
struct Signature {
  std::size_t offset;
  std::string_view bytes;
  std::string_view type;
};

// Leading bytes of common binary formats. Both font formats share one type.
constexpr std::array<Signature, 7> kSignatures{{
    {0, std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
    {0, "\xFF\xD8\xFF", "image/jpeg"},
    {0, "GIF87a", "image/gif"},
    {0, "GIF89a", "image/gif"},
    {8, "WEBP", "image/webp"},  // after "RIFF" and the chunk size, checked below
    {0, "wOFF", "application/font-woff"},
    {0, "wOF2", "application/font-woff"},
}};

struct Extension {
  std::string_view ext;
  std::string_view type;
};

constexpr std::array<Extension, 16> kExtensions{{
    {"css", "text/css"},
    {"less", "text/css"},
    {"sass", "text/css"},
    {"styl", "text/css"},
    {"csv", "text/csv"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"mp4", "video/mp4"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
    {"bin", "application/octet-stream"},
}};

bool starts_with_at(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view sig) {
  // Files too short to hold the signature do not match, which keeps the loop inside the buffer.
  if (bytes.size() < offset + sig.size()) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    // Without the cast a signed char such as \xFF would compare as -1 and never equal the byte
    // 0xFF.
    if (bytes[offset + i] != static_cast<std::uint8_t>(sig[i])) return false;
  }
  return true;
}

// The extension of the path's last component, without the dot; empty when it has none.
std::string_view extension_of(std::string_view path) {
  // The dot is searched only after the last separator, so "/v1.2/readme" has no extension.
  const auto slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// How much of a request path a refusal quotes.
constexpr std::size_t kQuotedCharacters = 64;

// The path as a refusal quotes it: its first kQuotedCharacters characters, each control character
// percent-encoded as in a URL, with "…" after them when there was more.
std::string quoted_path(std::string_view path) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  const std::string_view start = platform::utf8_prefix(path, kQuotedCharacters);
  std::string out;
  for (const char c : start) {
    const auto byte = static_cast<unsigned char>(c);
    // A newline becomes "%0A", which keeps the refusal on one line. Bytes from 0x80 up pass
    // unchanged, so multi-byte UTF-8 characters stay whole.
    if (byte < 0x20 || byte == 0x7F) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  if (start.size() < path.size()) out += "\u2026";
  return out;
}

std::string strip_one_slash(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(path);
}

}  // namespace

std::string normalize_asset_path(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  // The bound is inclusive so that a path ending in a separator, or an empty one, takes one last
  // pass with an empty part, which is dropped. For example, "a//./b\c" gives "/a/b/c". A ".."
  // component gets no special treatment and stays in the key as written.
  while (start <= path.size()) {
    const auto end = path.find_first_of("/\\", start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // With no component left, as for "" or "/./", the key is a single slash.
  return key.empty() ? std::string("/") : key;
}

std::string_view content_type_for(std::string_view path, std::span<const std::uint8_t> bytes) {
  const std::string_view ext = extension_of(path);
  // An SVG is typed by its extension alone, even if its bytes happen to match a signature.
  if (ext != "svg") {
    for (const Signature& sig : kSignatures) {
      if (sig.offset == 8 && !starts_with_at(bytes, 0, "RIFF")) continue;
      if (starts_with_at(bytes, sig.offset, sig.bytes)) return sig.type;
    }
  }
  // A name without an extension is binary data, unlike an unknown extension, which falls through
  // to HTML below and so makes serve attach a policy.
  if (ext.empty()) return "application/octet-stream";
  for (const Extension& e : kExtensions) {
    if (e.ext == ext) return e.type;
  }
  return kHtml;
}

tl::expected<AssetResponse, std::string> serve(const EmbeddedAssetSet& assets, const Csp& policy,
                                               std::string_view request_path, const DebugHook& debug) {
  const std::string base = request_path.empty() ? std::string(kStartPage) : strip_one_slash(request_path);
  // The order is the priority: "/dashboard" tries "dashboard", "dashboard.html",
  // "dashboard/index.html", then "index.html". The start page comes last, so it answers only when
  // the others are absent.
  const std::array<std::string, 4> candidates{base, base + ".html", base + "/index.html", std::string(kStartPage)};

  const AssetRecord* record = nullptr;
  for (std::size_t i = 0; i < candidates.size() && record == nullptr; ++i) {
    const std::string key = normalize_asset_path(candidates[i]);
    record = assets.lookup(key);
    // The hook is tested first because calling an empty std::function throws. The last candidate
    // has no successor to report, so its failure shows up only in the error below.
    if (record == nullptr && debug && i + 1 < candidates.size()) {
      debug("asset " + key + " not found, trying " + normalize_asset_path(candidates[i + 1]));
    }
  }
  if (record == nullptr) {
    return tl::unexpected("Nothing is embedded at " + quoted_path(request_path) +
                          ", and the embedded files hold no start page either.");
  }

  auto bytes = assets.read(*record);
  if (!bytes) return tl::unexpected(std::move(bytes.error()));

  AssetResponse response;
  response.resolved_path = std::string(record->path);
  response.content_type = std::string(content_type_for(record->path, *bytes));
  // The resolved file's type counts, not the request's: a missing "/logo.png" that falls back to
  // an HTML start page gets a policy.
  if (response.content_type == kHtml) {
    const auto hashes = assets.script_hashes(record->path);
    // The policy must be completed before the bytes are moved into the response below.
    auto header = complete_csp(policy, *bytes, hashes);
    if (!header) return tl::unexpected(std::move(header.error()));
    response.csp_header = std::move(*header);
  }
  response.bytes = std::move(*bytes);
  return response;
}

}  // namespace olvarn::app_config
