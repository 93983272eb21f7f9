/*
 * Turns one local source into a hashed identifier. `compute_device_id` tries the machine-id file
 * first and goes to the credential store only when the file gives nothing usable, creating a
 * random secret there if needed. Either source ends in `derive_device_id`, so only a digest leaves
 * this code. `load_device_id` keeps the first result for the whole process.
 */
#include "device/device_id.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "logging/log.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/credentials/secret_service_store.hpp"

namespace olvarn::device {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kLogTarget = "vyr_lib::device";
// Names the derivation scheme and its version; part of every identifier, so it never changes.
constexpr std::string_view kLabel = "olvarn-device-v1";
// A label of another length would change every identifier; this stops the build instead.
static_assert(kLabel.size() == 16);
constexpr std::size_t kSecretBytes = 32;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

bool random_bytes(Bytes& out) {
  out.assign(kSecretBytes, 0);
  std::size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from
    // `filled` until all 32 are there.
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

// The stored device secret; a missing or damaged one is replaced by a new one. Nothing when the
// store cannot be used.
std::optional<Bytes> device_secret(credentials::CredentialStore& store) {
  const credentials::CredentialKey key{std::string(kDeviceSecretService), std::string(kDeviceSecretAccount)};
  auto stored = store.read(key);
  if (stored) {
    // A stored text that does not decode to 32 bytes falls through and is replaced below, just as
    // a missing entry is.
    if (auto bytes = read_device_secret(*stored)) return bytes;
  } else if (stored.error().kind != credentials::CredentialErrorKind::NoEntry) {
    return std::nullopt;  // unreachable or refused: do not overwrite what may be there
  }
  Bytes secret;
  if (!random_bytes(secret)) return std::nullopt;
  // A secret that could not be saved is not used: the next run would make another one, and the
  // identifier would change with it.
  if (!store.write(key, platform::base64_encode(secret, platform::Base64::Url))) return std::nullopt;
  return secret;
}

}  // namespace

std::optional<std::string> read_machine_id(std::string_view content) {
  const std::string_view text = trim(content);
  // The length is taken after trimming: 32 characters and a newline count as 32.
  if (text.size() < 16 || text.size() > 64) return std::nullopt;
  std::string value;
  value.reserve(text.size());
  for (const char c : text) {
    // Refuses inner spaces and control characters. Bytes above 0x7F fail as well, whether `char`
    // is signed (negative, below 0x21) or not (above 0x7E).
    if (c < 0x21 || c > 0x7E) return std::nullopt;
    value += platform::ascii_lower(c);
  }
  return value;
}

std::optional<Bytes> read_device_secret(std::string_view text) {
  auto bytes = platform::base64_decode(trim(text), platform::Base64::Url);
  // 32 bytes are 43 characters of unpadded base64url; a shorter or longer secret counts as
  // damaged.
  if (!bytes || bytes->size() != kSecretBytes) return std::nullopt;
  return bytes;
}

std::optional<std::string> derive_device_id(std::string_view source) {
  std::string input(kLabel);
  // The zero byte marks where the label ends, so label and source cannot run into each other. It
  // is part of the hashed input and must stay.
  input += '\0';
  input += source;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    return std::nullopt;
  }
  return "v1." + platform::base64_encode(std::span<const std::uint8_t>(digest.data(), length), platform::Base64::Url);
}

std::optional<std::string> compute_device_id(const DeviceIdSources& sources) {
  const auto machine_file = platform::read_regular_file(sources.machine_id_file, kMaxMachineIdFileBytes);
  std::optional<std::string> source = machine_file ? read_machine_id(*machine_file) : std::nullopt;
  std::string_view word = "platform";
  if (!source) {
    auto store = sources.store ? sources.store : credentials::system_credential_store();
    if (auto secret = device_secret(*store)) {
      // Raw bytes, zeros included: the string carries its length, so nothing is cut off.
      source = std::string(secret->begin(), secret->end());
      word = "keyring";
    } else {
      word = "none";
    }
  }
  OLVARN_INFO(kLogTarget, "device.id source={}", word);
  if (!source) return std::nullopt;
  return derive_device_id(*source);
}

const std::optional<std::string>& load_device_id() {
  // The language runs this initialiser once, even with several threads arriving together. A
  // missing identifier is cached too and not tried again until the next start.
  static const std::optional<std::string> id = compute_device_id(DeviceIdSources{});
  return id;
}

}  // namespace olvarn::device
