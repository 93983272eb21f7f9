// Request paths of the application's scheme, as the page asks for them and as the shell hands them
// over (percent escapes decoded by GLib, the raw path kept when they do not decode): every answer
// is a file of the embedded table, the first of the path, the path with ".html", the path's
// "index.html" and the start page that the table holds; its type is one of the known types, a
// page (and only a page) carries a policy, both are printable header values, and the body is the
// file with every nonce placeholder replaced. Without a start page the request fails with a
// sentence.
#include "app_config/serve.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"

namespace olvarn::app_config::testing {
// The tests' own small front end (tests/app_config/fixture_dist), embedded by the same tool.
const AssetTable& fixture_asset_table();
}  // namespace olvarn::app_config::testing

namespace {

using namespace olvarn;
using namespace olvarn::app_config;

constexpr std::array<std::string_view, 17> kKnownTypes{
    "text/html",        "text/css",      "text/csv",   "text/javascript", "text/plain",
    "application/json", "application/ld+json", "application/rtf", "application/octet-stream",
    "application/font-woff", "image/png", "image/jpeg", "image/gif", "image/webp", "image/svg+xml",
    "image/vnd.microsoft.icon", "video/mp4"};

bool known_type(std::string_view type) {
  return std::find(kKnownTypes.begin(), kKnownTypes.end(), type) != kKnownTypes.end();
}

// What a header value may hold: printable ASCII, at least one character.
bool header_value(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// The documented lookup key, written out apart from the server: the components between "/" and
// "\" without the empty ones and ".", each behind one "/".
std::string key_of(std::string_view path) {
  std::string key;
  std::string part;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (!part.empty() && part != ".") key += "/" + part;
      part.clear();
    } else {
      part += path[i];
    }
  }
  return key.empty() ? "/" : key;
}

std::size_t count_of(const Bytes& bytes, std::string_view needle) {
  std::size_t n = 0;
  for (auto it = bytes.begin();; ++n, it += static_cast<std::ptrdiff_t>(needle.size())) {
    it = std::search(it, bytes.end(), needle.begin(), needle.end());
    if (it == bytes.end()) return n;
  }
}

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// A table with its paths and files, read once.
struct Table {
  explicit Table(const AssetTable& table) : set(table) {
    for (const AssetRecord& record : set.records()) {
      paths.insert(record.path);
      auto bytes = set.find(record.path);
      if (!bytes) std::abort();
      files.emplace(record.path, std::move(*bytes));
    }
  }
  EmbeddedAssetSet set;
  std::set<std::string_view> paths;
  std::map<std::string_view, Bytes, std::less<>> files;
};

void check_answer(const Table& table, const Csp& policy, std::string_view request) {
  const EmbeddedAssetSet& set = table.set;
  const std::set<std::string_view>& paths = table.paths;
  std::size_t fallbacks = 0;
  const auto response = serve(set, policy, request, [&](std::string_view) { ++fallbacks; });
  FUZZ_CHECK(response.has_value());

  // The file: in the table, and the first candidate the table holds.
  FUZZ_CHECK(paths.count(response->resolved_path) == 1);
  const std::string base = request.empty() ? std::string("index.html")
                                           : std::string(request.substr(request.front() == '/' ? 1 : 0));
  const std::array<std::string, 4> candidates{key_of(base), key_of(base + ".html"), key_of(base + "/index.html"),
                                              "/index.html"};
  std::size_t first = 0;
  while (paths.count(candidates[first]) == 0) ++first;
  FUZZ_CHECK(response->resolved_path == candidates[first]);
  FUZZ_CHECK(fallbacks == first);

  // The headers.
  FUZZ_CHECK(known_type(response->content_type));
  FUZZ_CHECK(header_value(response->content_type));
  FUZZ_CHECK(response->csp_header.has_value() == (response->content_type == "text/html"));
  if (response->csp_header) {
    FUZZ_CHECK(header_value(*response->csp_header));
    FUZZ_CHECK(response->csp_header->starts_with("base-uri 'self'; "));
  }

  // The body: the file, each placeholder replaced by a nonce that the policy names.
  const auto file = table.files.find(response->resolved_path);
  FUZZ_CHECK(file != table.files.end());
  const Bytes& bytes = file->second;
  const std::size_t placeholders =
      count_of(bytes, kScriptNoncePlaceholder) + count_of(bytes, kStyleNoncePlaceholder);
  if (placeholders == 0) {
    FUZZ_CHECK(response->bytes == bytes);
  } else {
    FUZZ_CHECK(response->csp_header.has_value());
    FUZZ_CHECK(count_of(response->bytes, kScriptNoncePlaceholder) == 0);
    FUZZ_CHECK(count_of(response->bytes, kStyleNoncePlaceholder) == 0);
    FUZZ_CHECK(count_of(*response->csp_header, "'nonce-") == placeholders);
  }
}

void check_request(std::string_view request) {
  static const Table fixture(testing::fixture_asset_table());
  static const Table program(embedded_asset_table());
  static const Csp policy = production_csp();
  check_answer(fixture, policy, request);
  check_answer(program, policy, request);

  const auto nothing = serve(EmbeddedAssetSet(), policy, request);
  FUZZ_CHECK(!nothing.has_value());
  FUZZ_CHECK(fuzz::is_sentence(nothing.error()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (std::string_view message : fuzz::split_messages(data, size)) {
    check_request(message);
    // What the shell passes on: the path with its escapes decoded (GLib refuses a path that
    // decodes to a NUL or holds a broken escape; the shell then passes the raw path, seen above).
    const std::string raw(message);
    if (raw.find('\0') != std::string::npos) continue;
    if (char* decoded = g_uri_unescape_string(raw.c_str(), nullptr)) {
      const std::string path(decoded);
      g_free(decoded);
      if (path != raw) check_request(path);
    }
  }
  return 0;
}
