// Moving files and folders to the desktop's trash (the freedesktop.org trash, through GIO), from
// where the user can restore them.
//
//   if (auto moved = platform::move_to_trash(path); !moved) log(moved.error());
//
// Thread safety: any thread; blocks on the disk (a folder is moved whole, usually by a rename).
#pragma once

#include <tl/expected.hpp>

#include <filesystem>
#include <string>

namespace olvarn::platform {

// Moves the file or folder (a link itself, never its target) to the trash. Fails with the
// system's message, for instance when the file system has no trash.
[[nodiscard]] tl::expected<void, std::string> move_to_trash(const std::filesystem::path& path);

}  // namespace olvarn::platform
