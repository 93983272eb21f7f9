// The page server's answer for one request of the application's scheme, from the embedded files.
//
//   auto response = serve(context.assets, context.config.security.csp, "/dashboard",
//                         [](std::string_view line) { OLVARN_DEBUG("olvarn::assets", "{}", line); });
//   // response->resolved_path == "/index.html", content_type "text/html", csp set
//
// Path handling: an empty path means "index.html"; otherwise one leading "/" is removed. The
// lookup key is the path's components (split on "/" and "\", empty and "." components dropped)
// joined by "/" behind one leading "/". A path that is not found is tried again with ".html"
// appended, then with "/index.html" appended, and at last the start page "index.html" is served;
// each fallback is reported through the debug hook with the path that was not found.
//
// Every response served as "text/html" (pages, the start page reached by a fallback, and files
// whose extension has no type of its own) carries the content-security policy completed for the
// resolved file; no other response carries one.
//
// Thread safety: pure function of its arguments (plus the random generator for nonces); any
// thread, concurrently. The hook is called on the calling thread.
#pragma once

#include <tl/expected.hpp>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app_config/assets.hpp"
#include "app_config/csp.hpp"

namespace olvarn::app_config {

struct AssetResponse {
  Bytes bytes;
  std::string content_type;
  std::optional<std::string> csp_header;  // text of the "Content-Security-Policy" header
  std::string resolved_path;              // the file that was served, for example "/index.html"
};

// Receives one debug line per fallback.
using DebugHook = std::function<void(std::string_view)>;

// Serves one request path. Fails with a sentence when nothing, not even the start page, is in
// the set (quoting the path's first 64 characters, control characters percent-encoded), when a
// stream is damaged or when no nonce could be made. Blocks only to decompress.
[[nodiscard]] tl::expected<AssetResponse, std::string> serve(const EmbeddedAssetSet& assets, const Csp& policy,
                                                             std::string_view request_path,
                                                             const DebugHook& debug = {});

// The lookup key of a path: its components joined by "/" behind one leading "/".
[[nodiscard]] std::string normalize_asset_path(std::string_view path);

// The content type of a file: known binary signatures first (never for ".svg"), then the
// extension of the file name; "text/html" for any extension without a type of its own.
[[nodiscard]] std::string_view content_type_for(std::string_view path, std::span<const std::uint8_t> bytes);

}  // namespace olvarn::app_config
