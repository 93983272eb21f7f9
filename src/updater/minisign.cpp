/*
 * Reads minisign key and signature files and checks an update package against them with libsodium.
 * Both files arrive as base64 of the whole text, whose own lines hold base64 again, so parsing
 * decodes twice before it splits the raw bytes into fields. The check then runs in a fixed order:
 * key id, package signature, the signature over the trusted comment, and last, if required, the
 * version named in that comment. PackageHasher supplies the 64-byte hash that prehashed signatures
 * cover, fed piece by piece or in one go.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace olvarn::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  if (sodium_init() < 0) return std::nullopt;
  // Four characters give at most three bytes, and the extra 3 covers what the division cuts off.
  // For 56 characters the buffer has 45 bytes, of which 42 remain after the resize.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character outside the alphabet and still
  // reports success. Comparing the end with the text's own end refuses such input, a trailing
  // newline included.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The file's lines without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    auto line = text.substr(0, newline);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are kept, since the parsers find their fields by line position. A newline at the
    // very end adds no further line.
    lines.push_back(line);
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return lines;
}

std::optional<std::string> decode_file(std::string_view base64_file) {
  auto bytes = from_base64(base64_file);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

tl::expected<MinisignKey, std::string> parse_public_key(std::string_view base64_file) {
  const auto file = decode_file(base64_file);
  if (!file) return tl::unexpected(std::string("The update-signing key is not valid base64."));
  const auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) {
    return tl::unexpected(std::string("The update-signing key is not a minisign public-key file."));
  }
  const auto raw = from_base64(lines[1]);
  // The 42 bytes are a 2-byte algorithm mark, an 8-byte key id and the 32-byte Ed25519 key, which
  // the copies below take from offsets 2 and 10.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return tl::unexpected(std::string("The update-signing key is not an Ed25519 minisign key."));
  }
  MinisignKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.public_key.begin());
  return key;
}

tl::expected<MinisignSignature, std::string> parse_signature(std::string_view base64_file) {
  const auto file = decode_file(base64_file);
  if (!file) return tl::unexpected(std::string("The update signature is not valid base64."));
  const auto lines = lines_of(*file);
  // The four lines are the untrusted comment, the signature, the trusted comment and the signature
  // over that comment. Lines after them are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return tl::unexpected(std::string("The update signature is not a minisign signature file."));
  }
  const auto raw = from_base64(lines[1]);
  // 2 bytes of mark, 8 of key id and 64 of signature make 74. The mark "Ed" means the package
  // bytes were signed directly, "ED" that their hash was.
  if (!raw || raw->size() != 74 || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D')) {
    return tl::unexpected(std::string("The update signature is not an Ed25519 minisign signature."));
  }
  const auto global = from_base64(lines[3]);
  if (!global || global->size() != 64) {
    return tl::unexpected(std::string("The update signature's trusted comment carries no valid signature."));
  }
  MinisignSignature sig;
  sig.prehashed = (*raw)[1] == 'D';
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  // The text after the prefix is kept without trimming, because the global signature covers
  // exactly these bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

// Splits the comment at spaces and tabs and returns the first token with text after "version:".
// From "file:app.zip version:1.6.0" it returns "1.6.0"; a bare "version:" is passed over. It
// checks no signature, so verify_with calls it after the comment has been verified.
std::optional<std::string> signed_version(const MinisignSignature& signature) {
  constexpr std::string_view kField = "version:";
  std::string_view rest = signature.trusted_comment;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \t");
    const auto token = rest.substr(0, end);
    if (token.starts_with(kField) && token.size() > kField.size()) return std::string(token.substr(kField.size()));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

// The hasher's methods use state_ as libsodium's hash state, so the build stops here if that state
// outgrows 384 bytes.
static_assert(sizeof(crypto_generichash_state) <= 384);

PackageHasher::PackageHasher() {
  if (sodium_init() < 0) return;  // libsodium then works without its faster code paths
  // No key is used, and the output length given here must equal the one finish passes.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0, 64);
}

// The pieces count as one stream: "ab" followed by "c" gives the same hash as "abc", so a package
// can be hashed in chunks of varying size.
void PackageHasher::update(std::span<const std::uint8_t> bytes) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()), bytes.data(), bytes.size());
}

// Finalising uses up the state; a further package needs a new hasher.
std::array<std::uint8_t, 64> PackageHasher::finish() {
  std::array<std::uint8_t, 64> out{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), out.data(), out.size());
  return out;
}

namespace {

// Both overloads of verify_package end here; a null hash means that it is computed from the bytes
// when the signature needs one. A hash passed in must belong to the same bytes, as the two are not
// compared.
tl::expected<void, std::string> verify_with(const MinisignKey& key, const MinisignSignature& signature,
                                            std::span<const std::uint8_t> bytes,
                                            const std::array<std::uint8_t, 64>* hash,
                                            std::string_view announced_version, bool require_signed_version) {
  if (sodium_init() < 0) return tl::unexpected(std::string("The signature check could not start."));
  // A different key would fail the signature check as well; comparing the ids first gives the
  // clearer message.
  if (signature.key_id != key.key_id) {
    return tl::unexpected(std::string("The update was signed with a key other than the update-signing key."));
  }
  int verified = -1;
  if (signature.prehashed) {
    // Declared outside the inner block because hash may point to it until the verification call
    // below.
    std::array<std::uint8_t, 64> computed{};
    if (!hash) {
      PackageHasher hasher;
      hasher.update(bytes);
      computed = hasher.finish();
      hash = &computed;
    }
    verified = crypto_sign_verify_detached(signature.signature.data(), hash->data(), hash->size(), key.public_key.data());
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(), bytes.data(), bytes.size(), key.public_key.data());
  }
  if (verified != 0) return tl::unexpected(std::string("The update's signature does not match its contents."));
  // The second signature covers the 64 signature bytes followed by the comment. That binds the
  // comment to this signature, so one copied from another release signed with the same key does
  // not pass.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.public_key.data()) != 0) {
    return tl::unexpected(std::string("The update signature's trusted comment was not signed with the key."));
  }
  if (!require_signed_version) return {};
  // The version is read at this point because the comment's text has now been shown to come from
  // the key's holder.
  const auto version = signed_version(signature);
  if (!version) {
    return tl::unexpected(std::string(
        "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
        "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."));
  }
  // The versions are compared as text, so a signed "v1.6.0" does not match an announced "1.6.0".
  if (*version != announced_version) {
    return tl::unexpected("The update was signed for version " + *version + " but the update endpoint announced version " +
                          std::string(announced_version) +
                          ". The endpoint response may have been tampered with to force installing a different release.");
  }
  return {};
}

}  // namespace

tl::expected<void, std::string> verify_package(const MinisignKey& key, const MinisignSignature& signature,
                                               std::span<const std::uint8_t> bytes,
                                               std::string_view announced_version, bool require_signed_version) {
  return verify_with(key, signature, bytes, nullptr, announced_version, require_signed_version);
}

// Saves hashing the package again when the caller already has its hash. The bytes are still
// needed, since a signature that is not prehashed is checked over them and the hash is then not
// used.
tl::expected<void, std::string> verify_package(const MinisignKey& key, const MinisignSignature& signature,
                                               std::span<const std::uint8_t> bytes,
                                               const std::array<std::uint8_t, 64>& hash,
                                               std::string_view announced_version, bool require_signed_version) {
  return verify_with(key, signature, bytes, &hash, announced_version, require_signed_version);
}

}  // namespace olvarn::updater
