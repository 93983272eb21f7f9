// Inside the updater: the install's replacement of the program, which takes only a whole
// executable for this machine (the package checks themselves are declared in updater.hpp).
//
// Thread safety: blocks on the file system; call it from a blocking job, never on a strand.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <span>

#include "updater/updater.hpp"

namespace olvarn::updater {

// Replaces `program` with `bytes` in one rename once `check_executable` passes them and the
// system's loader says it can start them (bounded; run on a copy in memory): the restart that
// follows would otherwise die in the loader with no way back.
[[nodiscard]] tl::expected<void, InstallFailure> install_program(const std::filesystem::path& program,
                                                                 std::span<const std::uint8_t> bytes);

}  // namespace olvarn::updater
