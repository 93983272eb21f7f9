// Settings handed to the deep-link and updater plugins when they start.
//
//   const nlohmann::json& deep_link = context.config.plugins.at("deep-link");  // {"desktop":{"schemes":[...]}}
//   auto ok = validate_updater_pubkey(updater_pubkey());                        // form check of the key
//
// Thread safety: pure functions and constants; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace olvarn::app_config {

// The one deep-link scheme the program claims (the application identifier).
inline constexpr std::string_view kDeepLinkScheme = "com.vyr.app";
// How the Windows installer runs an update: with a progress display and no questions.
inline constexpr std::string_view kInstallMode = "passive";

// The release owner's update-signing public key (a build setting; empty when not configured):
// standard base64 of a minisign public-key file.
[[nodiscard]] std::string_view updater_pubkey();

// Checks the form of an update-signing public key: 152 characters of standard base64 that
// decode to an untrusted-comment line naming the 16-hex-digit key id and a key line of 56 base64
// characters (tag "Ed", the 8-byte key id, the 32-byte Ed25519 key). Fails with a sentence.
[[nodiscard]] tl::expected<void, std::string> validate_updater_pubkey(std::string_view key);

// The plugin settings, keyed by plugin name:
// {"deep-link":{"desktop":{"schemes":["com.vyr.app"]}},
//  "updater":{"pubkey":…,"requireSignedVersion":true,"windows":{"installMode":"passive"}}}
[[nodiscard]] nlohmann::json plugin_settings(std::string_view pubkey = updater_pubkey());

}  // namespace olvarn::app_config
