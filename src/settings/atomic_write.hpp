// Saving a settings file whole, creating the settings folder first.
//
//   auto saved = write_settings_file(*settings_dir(id) / kFocusBehaviorFile, settings_text(behavior));
//   if (!saved) return tl::make_unexpected(std::string("Could not save the setting. Please retry."));
//
// The file is replaced atomically (platform/atomic_file.hpp): a reader sees the old or the new
// content, never a mixture, even when the process or the machine stops in the middle. The file
// keeps its permission bits, owner and group, and a file that is a symbolic link (as dotfile
// managers keep them) stays one: the file it names is replaced.
//
// Thread safety: any thread. Concurrent calls for one file each use their own temporary file; the
// last rename decides the content.
#pragma once

#include <tl/expected.hpp>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace olvarn::settings {

// Creates the target's folder with all missing parents, then replaces the file (through a link)
// with `content`. Blocks. Fails with the system's error of the step that failed.
[[nodiscard]] tl::expected<void, std::error_code> write_settings_file(const std::filesystem::path& target,
                                                                      std::string_view content);

}  // namespace olvarn::settings
