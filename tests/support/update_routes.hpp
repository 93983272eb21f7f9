// The update feed and package downloads on a `StandInServer`, with update-signing keys and
// signatures made by the system's minisign tool at run time.
//
//   auto keys = make_update_keys(dir);                                  // minisign -G
//   auto sig = sign_update(*keys, package_file, "version:1.5.3");       // base64 of the .minisig
//   serve_update_feed(server, feed_json(server, "1.5.3", *sig));        // GET /api/updates/*
//   serve_package(server, "/downloads/olvarn", bytes, {.chunk = 4096, .pause = 20ms});
//   serve_redirect(server, "/r/olvarn", "/downloads/olvarn", 307);       // Location as given
//
// Thread safety: as for StandInServer; the minisign helpers run the tool and wait for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "support/stand_in_server.hpp"

namespace olvarn::test_support {

struct UpdateKeys {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string pubkey_base64;  // the form the build setting takes
};

// A fresh key pair without a password in `dir`; a sentence when minisign fails.
[[nodiscard]] tl::expected<UpdateKeys, std::string> make_update_keys(const std::filesystem::path& dir);
// Signs `file` with the trusted comment `trusted`; `legacy` signs the bytes themselves instead of
// their hash. Returns the base64 of the signature file, as a feed carries it.
[[nodiscard]] tl::expected<std::string, std::string> sign_update(const UpdateKeys& keys,
                                                                 const std::filesystem::path& file,
                                                                 const std::string& trusted, bool legacy = false);
// Base64 of any text (for hand-made signature files).
[[nodiscard]] std::string base64_text(std::string_view text);

// Answers GET /api/updates/* with `status` and `body` (JSON).
void serve_update_feed(StandInServer& server, std::string body, int status = 200);

// Answers GET `path` (a trailing "*" as for routes) with a redirect `status` to `location`.
void serve_redirect(StandInServer& server, std::string path, std::string location, int status = 302);

struct PackageServing {
  std::size_t chunk = 65'536;
  std::chrono::milliseconds pause{0};  // between chunks
  bool content_length = true;          // false: a chunked reply without Content-Length
  std::optional<std::size_t> announced;  // a Content-Length other than the real size (with a raw body)
};
// Answers GET `path` with the bytes, piece by piece.
void serve_package(StandInServer& server, std::string path, std::shared_ptr<const std::string> bytes,
                   PackageServing how = {});

}  // namespace olvarn::test_support
