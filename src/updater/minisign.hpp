// Checking a downloaded package against the update-signing key: minisign signatures (Ed25519 over
// the bytes, or over their BLAKE2b-512 hash for prehashed signatures), the trusted comment signed
// with them, and the version that comment names.
//
//   auto key = parse_public_key(pubkey_base64);                 // the build's key, base64 text
//   auto sig = parse_signature(release.signature);              // the feed's text, base64
//   auto ok = verify_package(*key, *sig, bytes, "1.5.3", true); // tl::expected<void, std::string>
//
// The signed version is read only from the trusted comment, whose text the global signature
// covers: a token "version:<text>" among its whitespace-separated tokens. The untrusted comment
// is never read for it, so text nobody signed cannot claim a version.
//
// Thread safety: pure functions.
#pragma once

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace olvarn::updater {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the bytes
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key from the base64 text of a minisign public-key file. Fails with a sentence.
[[nodiscard]] tl::expected<MinisignKey, std::string> parse_public_key(std::string_view base64_file);
// The signature from the base64 text of a minisign signature file. Fails with a sentence.
[[nodiscard]] tl::expected<MinisignSignature, std::string> parse_signature(std::string_view base64_file);

// The version the trusted comment names, if it names one.
[[nodiscard]] std::optional<std::string> signed_version(const MinisignSignature& signature);

// Incremental BLAKE2b-512 of a package, for prehashed signatures.
class PackageHasher {
 public:
  PackageHasher();
  void update(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::array<std::uint8_t, 64> finish();

 private:
  alignas(64) std::array<std::uint8_t, 384> state_{};
};

// Verifies `bytes` against `key`: key id, the signature over the bytes (or their hash), the global
// signature over the trusted comment and, with `require_signed_version`, that the trusted comment
// names `announced_version`. Fails with a sentence.
[[nodiscard]] tl::expected<void, std::string> verify_package(const MinisignKey& key,
                                                             const MinisignSignature& signature,
                                                             std::span<const std::uint8_t> bytes,
                                                             std::string_view announced_version,
                                                             bool require_signed_version);
// The same with the package's BLAKE2b-512 hash computed beforehand (while it downloaded); a
// signature over the bytes themselves is checked against `bytes`.
[[nodiscard]] tl::expected<void, std::string> verify_package(const MinisignKey& key,
                                                             const MinisignSignature& signature,
                                                             std::span<const std::uint8_t> bytes,
                                                             const std::array<std::uint8_t, 64>& hash,
                                                             std::string_view announced_version,
                                                             bool require_signed_version);

}  // namespace olvarn::updater
