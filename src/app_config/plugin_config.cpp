/*
 * Checks the form of the update-signing key and builds the JSON settings for the deep-link and
 * updater plugins. Validation peels the key layer by layer: outer base64, comment line, key line,
 * inner base64, then the two copies of the key id. The first layer that does not fit ends the
 * check with its own sentence, so later steps may rely on the earlier ones.
 */
#include "app_config/plugin_config.hpp"

#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/encoding.hpp"

namespace olvarn::app_config {
namespace {

// 152 characters are 38 groups of four, which decode to 112 to 114 bytes depending on the padding.
constexpr std::size_t kPubkeyChars = 152;
// 42 bytes are 14 groups of three, so the key line is 14 × 4 = 56 characters without padding.
constexpr std::size_t kKeyLineChars = 56;
constexpr std::size_t kKeyBytes = 42;  // tag (2) + key id (8) + Ed25519 key (32)
constexpr std::string_view kCommentPrefix = "untrusted comment: ";

// Strict standard base64 with padding, as text; nothing when the text is not of that form.
std::optional<std::string> decode_base64(std::string_view text) {
  auto bytes = platform::base64_decode(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// True for empty text; the caller passes exactly 16 characters. The cast matters because isxdigit
// is undefined for negative values.
bool is_hex(std::string_view text) {
  for (const char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

}  // namespace

tl::expected<void, std::string> validate_updater_pubkey(std::string_view key) {
  const auto refuse = [](std::string why) -> tl::expected<void, std::string> {
    return tl::unexpected("The update-signing public key " + why);
  };
  if (key.size() != kPubkeyChars) {
    return refuse("must be " + std::to_string(kPubkeyChars) + " characters of base64, not " +
                  std::to_string(key.size()) + ".");
  }
  const auto file = decode_base64(key);
  if (!file) return refuse("is not valid base64.");
  // This view and those cut from it point into file, which must outlive them.
  std::string_view text = *file;
  const auto newline = text.find('\n');
  if (newline == std::string_view::npos) return refuse("does not hold a minisign public-key file.");
  const std::string_view comment = text.substr(0, newline);
  std::string_view key_line = text.substr(newline + 1);
  if (!key_line.empty() && key_line.back() == '\n') key_line.remove_suffix(1);
  // The length test must come before the substr: a comment shorter than 16 characters would wrap
  // the subtraction. It also keeps the 16 digits from overlapping the prefix.
  if (!comment.starts_with(kCommentPrefix) || comment.size() < kCommentPrefix.size() + 16 ||
      !is_hex(comment.substr(comment.size() - 16))) {
    return refuse("does not begin with an untrusted comment naming its key id.");
  }
  if (key_line.size() != kKeyLineChars) return refuse("does not hold a key line of 56 base64 characters.");
  const auto raw = decode_base64(key_line);
  if (!raw || raw->size() != kKeyBytes || raw->compare(0, 2, "Ed") != 0) {
    return refuse("does not hold an Ed25519 minisign key.");
  }
  // The comment shows the key id as the hexadecimal form of its little-endian number.
  std::uint64_t id = 0;
  // Byte i lands at bit 8 × i, so bytes 01 02 followed by zeros give 0x0201. The cast to an
  // unsigned byte prevents sign extension.
  for (std::size_t i = 0; i < 8; ++i) id |= std::uint64_t{static_cast<std::uint8_t>((*raw)[2 + i])} << (8U * i);
  // This cannot throw: the 16 characters are known to be hexadecimal, and 16 digits fit in 64
  // bits.
  const std::uint64_t named = std::stoull(std::string(comment.substr(comment.size() - 16)), nullptr, 16);
  if (id != named) return refuse("names a key id in its comment that differs from the key's own.");
  return {};
}

nlohmann::json plugin_settings(std::string_view pubkey) {
  // Braced pairs that start with a string become JSON objects; the explicit array call keeps the
  // single scheme a list.
  return nlohmann::json{
      {"deep-link", {{"desktop", {{"schemes", nlohmann::json::array({std::string(kDeepLinkScheme)})}}}}},
      {"updater",
       {{"pubkey", std::string(pubkey)},
        {"requireSignedVersion", true},
        {"windows", {{"installMode", std::string(kInstallMode)}}}}},
  };
}

}  // namespace olvarn::app_config
