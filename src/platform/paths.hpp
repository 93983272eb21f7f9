// The user's folders, from the XDG base-directory and user-dirs conventions.
//
//   auto logs = olvarn::platform::local_data_dir().map([](auto p) { return p / "com.vyr.app" / "logs"; });
//
// Roaming application data maps to $XDG_CONFIG_HOME, local application data to $XDG_DATA_HOME,
// logs to $XDG_STATE_HOME, caches to $XDG_CACHE_HOME, Documents to the XDG documents folder.
// Nothing is created here, except by `adopt_old_folder`.
//
// Thread safety: any thread; each call reads the environment afresh.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace olvarn::platform {

// $XDG_DATA_HOME, else $HOME/.local/share. Fails when neither gives an absolute path.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> local_data_dir();
// $XDG_CONFIG_HOME, else $HOME/.config.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> config_dir();
// $XDG_STATE_HOME, else $HOME/.local/state: what the program keeps about its own running (logs).
[[nodiscard]] tl::expected<std::filesystem::path, std::string> state_dir();
// $XDG_CACHE_HOME, else $HOME/.cache.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> cache_dir();
// A folder that an earlier version kept elsewhere: when `new_place` does not exist yet and
// `old_place` is a folder, the old folder is moved there (its parents created), so that what it
// holds is read from the new place from now on. Returns whether it was moved; on another file
// system, or on any failure, nothing moves and the new place starts empty.
bool adopt_old_folder(const std::filesystem::path& old_place, const std::filesystem::path& new_place);
// The most of user-dirs.dirs that is read: a line per folder, each path as long as a path may be,
// fits many times over. A longer file counts as absent.
inline constexpr std::size_t kMaxUserDirsBytes = 64 * 1024;
// XDG_DOCUMENTS_DIR from user-dirs.dirs (at most kMaxUserDirsBytes of it), else $HOME/Documents.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> documents_dir();
// The documents folder that a user-dirs.dirs text names for the home folder `home`: the first
// XDG_DOCUMENTS_DIR line's value (quotes removed), an absolute path or "$HOME" followed by "/" and
// the rest; none when it names none, names the home folder itself (the feature switched off), or
// holds a NUL byte.
[[nodiscard]] std::optional<std::filesystem::path> user_dirs_documents(std::string_view user_dirs,
                                                                       const std::filesystem::path& home);
// $XDG_RUNTIME_DIR, else a per-user folder under the system's temporary folder.
[[nodiscard]] std::filesystem::path runtime_dir();

}  // namespace olvarn::platform
