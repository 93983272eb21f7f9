// The content-security policy under which the front end runs, and its completion for one page.
//
//   Csp policy = production_csp();
//   auto header = complete_csp(policy, page_bytes, assets.script_hashes("/index.html"));
//   // page_bytes now carries fresh nonces in place of the placeholders; *header is the text of
//   // the "Content-Security-Policy" header.
//
// A policy maps directive names to their sources (one text of space-separated source
// expressions). The production policy applies whenever the front end is served from the
// embedded files; the development policy only when a development build loads the front end from
// the local development server.
//
// Thread safety: the policies are plain values; `complete_csp` touches only its arguments and the
// process-wide random generator (which is thread-safe), so it may run on any thread at once.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/asset_table.hpp"

namespace olvarn::app_config {

// The shell's IPC sources. Page-to-native calls travel as script messages inside the web view,
// never over a network connection, so the scheme source is the only one.
inline constexpr std::string_view kIpcSources = "ipc:";

// The development server (port 1420, path "/") that a development build loads the front end from.
inline constexpr std::string_view kDevServerHost = "localhost";
inline constexpr std::uint16_t kDevServerPort = 1420;

// Texts in served pages that are replaced by a fresh nonce in each response.
inline constexpr std::string_view kScriptNoncePlaceholder = "__OLVARN_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__OLVARN_STYLE_NONCE__";

// The outside image host of signed-in accounts' profile pictures (a build setting).
[[nodiscard]] std::string_view profile_image_host();

// Directive name -> its sources.
using Csp = std::map<std::string, std::string, std::less<>>;

// The production policy (eight directives) with the given outside image host.
[[nodiscard]] Csp production_csp(std::string_view image_host = profile_image_host());
// The development policy (seven directives): no form-action, inline scripts allowed and
// connections to the development server.
[[nodiscard]] Csp development_csp(std::string_view image_host = profile_image_host());

// The header text: each directive as "name sources", joined by "; ".
[[nodiscard]] std::string csp_header(const Csp& policy);

// Completes `policy` for one page: replaces every nonce placeholder in `page` with its own fresh
// nonce and adds the nonces and the page's hashes to script-src and style-src. Returns the header
// text. Fails with a sentence only when the random generator fails.
[[nodiscard]] tl::expected<std::string, std::string> complete_csp(const Csp& policy, Bytes& page,
                                                                  std::span<const HashSource> hashes);

// A fresh nonce: 16 random bytes in standard base64 (24 characters).
[[nodiscard]] tl::expected<std::string, std::string> make_nonce();

}  // namespace olvarn::app_config
