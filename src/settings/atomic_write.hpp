// Replacing a file's whole content so that a reader sees either the complete old content or the
// complete new content, never a mixture or a half-written file, even when the process or the
// machine stops in the middle.
//
//   auto written = write_file_atomically(folder / "note.md", text);
//   if (!written) return tl::make_unexpected(std::string("Could not save the note. Please retry."));
//
//   // A settings file, creating the settings folder first:
//   auto saved = write_settings_file(*settings_dir(id) / kFocusBehaviorFile, settings_text(behavior));
//
// The content goes to a new temporary file beside the target (".<name>.olvarn-<pid>-<n>.tmp", n a
// process-wide counter from 0), is flushed to the disk and is then renamed over the target. Any
// failure removes the temporary file and leaves the target as it was. A temporary file survives
// only when the process stops between creating and renaming it; it is never read.
//
// Thread safety: any thread. Concurrent calls for one target each use their own temporary file;
// the last rename decides the content.
#pragma once

#include <tl/expected.hpp>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace olvarn::settings {

// Replaces (or creates) `target` with `content`. Blocks on the disk. The target's folder must
// exist. Fails with std::errc::invalid_argument when the path has no file name ("", ".", "..", a
// trailing "/"), else with the system's error of the step that failed.
[[nodiscard]] tl::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& target,
                                                                        std::string_view content);

// Creates the target's folder with all missing parents, then `write_file_atomically`. Blocks.
[[nodiscard]] tl::expected<void, std::error_code> write_settings_file(const std::filesystem::path& target,
                                                                      std::string_view content);

}  // namespace olvarn::settings
