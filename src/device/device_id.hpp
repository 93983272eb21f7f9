// The device identifier that the server uses to tell this machine from others.
//
//   if (auto id = load_device_id()) request.headers.emplace_back("X-Vyr-Device", *id);
//
// The identifier is "v1." followed by the unpadded base64url text of a SHA-256 digest (46
// characters). It is stable for the machine and reveals neither of its sources: the machine's
// identifier from /etc/machine-id when that holds 16 to 64 visible ASCII characters, else a
// 32-byte random device secret kept in the credential store (service "com.vyr.app", account
// "device:v1"), created on the first run and reused afterwards. When neither works there is no
// identifier and requests go out without one. One Info line under "vyr_lib::device" tells which
// source was used ("device.id source=platform|keyring|none").
//
// Thread safety: `load_device_id` from any thread; the first call computes (the others wait for
// it), later calls return the cached result without locking. `compute_device_id` has no shared
// state of its own beyond the store it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credentials/credential_store.hpp"

namespace olvarn::device {

inline constexpr std::string_view kMachineIdPath = "/etc/machine-id";
// The most of the machine-id file that is read: an identifier is 64 characters at most, with
// white space around it. A longer file counts as unusable.
inline constexpr std::size_t kMaxMachineIdFileBytes = 4096;
// The device secret's entry. The service is the release identifier for every build.
inline constexpr std::string_view kDeviceSecretService = "com.vyr.app";
inline constexpr std::string_view kDeviceSecretAccount = "device:v1";

// Where the identifier comes from; the program uses the defaults.
struct DeviceIdSources {
  std::filesystem::path machine_id_file{kMachineIdPath};
  std::shared_ptr<credentials::CredentialStore> store;  // the system store when empty
};

// The identifier, or nothing when none can be made. Computed once per process on the first call
// (blocks on the file and the credential store), cached afterwards. Never fails.
[[nodiscard]] const std::optional<std::string>& load_device_id();

// The machine's identifier from the text of a machine-id file: trimmed of ASCII white space, 16
// to 64 visible ASCII characters, capitals made small; none otherwise.
[[nodiscard]] std::optional<std::string> read_machine_id(std::string_view text);
// The device secret's bytes from its stored text (unpadded base64url of exactly 32 bytes, white
// space around it ignored); none for any other text.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> read_device_secret(std::string_view text);
// The identifier that a source (the machine's identifier or the secret's bytes) gives.
[[nodiscard]] std::optional<std::string> derive_device_id(std::string_view source);

// Computes the identifier from the given sources without caching, and logs the source line.
// Blocks. Never fails.
[[nodiscard]] std::optional<std::string> compute_device_id(const DeviceIdSources& sources);

}  // namespace olvarn::device
