// Inside the updater: the package's checks (its signature and version, and that it is a whole
// executable for this machine) and the install's replacement of the program.
//
// Thread safety: blocks on the file system; call it from a blocking job, never on a strand.
#pragma once

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "updater/updater.hpp"

namespace olvarn::updater {

// Checks the package against the release's signature and version. Fails with a sentence.
// `hash`, when given, is the BLAKE2b-512 of `bytes` computed as they arrived.
[[nodiscard]] tl::expected<void, std::string> verify_release(const UpdateComponentConfig& config,
                                                             const UpdateRelease& release,
                                                             std::span<const std::uint8_t> bytes,
                                                             const std::optional<std::array<std::uint8_t, 64>>& hash = {});
// Why an install did not put the new program in place: "io" (a file could not be written or
// renamed), "format" (the package is not an executable for this machine, or the loader cannot
// start it here).
enum class InstallFailureKind : std::uint8_t { Io, Format };
[[nodiscard]] std::string_view install_failure_word(InstallFailureKind kind);
struct InstallFailure {
  InstallFailureKind kind = InstallFailureKind::Io;
  std::string detail;  // for the log
};
// Whether `bytes` are a whole ELF executable of the running program's kind: the same class (32 or
// 64 bits), byte order and machine; an executable, or a position-independent one (a shared object
// with an interpreter); a non-zero entry point; program headers, loadable segments and the
// interpreter's path inside the file; and that interpreter present on this system. Only headers
// are read, each within the file. Fails with a detail. The install checks a package with this
// before it replaces the program.
[[nodiscard]] tl::expected<void, std::string> check_executable(std::span<const std::uint8_t> bytes);
// Replaces `program` with `bytes` in one rename, once they begin with an ELF header of the
// running program's kind (class, byte order, machine, executable or shared-object type); bytes
// that do not leave the program as it is.
[[nodiscard]] tl::expected<void, InstallFailure> replace_program(const std::filesystem::path& program,
                                                                 std::span<const std::uint8_t> bytes);

// Replaces `program` with `bytes` in one rename once `check_executable` passes them and the
// system's loader says it can start them (bounded; run on a copy in memory): the restart that
// follows would otherwise die in the loader with no way back.
[[nodiscard]] tl::expected<void, InstallFailure> install_program(const std::filesystem::path& program,
                                                                 std::span<const std::uint8_t> bytes);

}  // namespace olvarn::updater
