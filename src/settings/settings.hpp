// The settings folder, the settings files that start-up reads, and the library's root folder.
//
//   auto dir = settings_dir("com.vyr.app");                       // $XDG_CONFIG_HOME/com.vyr.app
//   if (!dir) return tl::make_unexpected(dir.error());             // "Could not locate Olvarn's settings."
//   DetectionMode mode = read_detection_mode(*dir / kQuestionDetectionFile);   // Assist when missing
//   ...
//   auto saved = write_settings_file(*dir / kQuestionDetectionFile, settings_text(mode));  // atomic_write.hpp
//
// Each file holds one JSON value. The readers never fail and never log: a missing, unreadable or
// malformed file (not exactly one JSON value with optional JSON white space around it, a UTF-8
// byte-order mark, a member name repeated in the top-level object) or one over
// kMaxSettingsFileBytes gives the default. They never
// create or rewrite anything; the owner of a setting rewrites its file whole when it changes.
//
// Thread safety: every function may be called from any thread; the readers touch nothing but the
// file they are given, the folder functions read the environment afresh.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace olvarn::settings {

inline constexpr std::string_view kQuestionDetectionFile = "question-detection.json";
inline constexpr std::string_view kFocusBehaviorFile = "focus-behavior.json";
inline constexpr std::string_view kLibraryFoldersFile = "library-folders.json";
inline constexpr std::string_view kKeybindingsFile = "keybindings.json";

// Question detection: off, questions shown without answers, or answered automatically.
// File: one JSON string, "off", "assist" or "auto". Default: Assist.
enum class DetectionMode : std::uint8_t { Off = 0, Assist = 1, Auto = 2 };

// What the focus shortcut does with the window. File: "hide" or "keepVisible". Default: Hide.
enum class FocusBehavior : std::uint8_t { Hide = 0, KeepVisible = 1 };

// The folder chosen for each library kind. File: {"notes":<path or null>,"scripts":<path or null>}.
// Default: no choice for either. A chosen path is always absolute.
struct FolderChoices {
  std::optional<std::filesystem::path> notes;
  std::optional<std::filesystem::path> scripts;
  friend bool operator==(const FolderChoices&, const FolderChoices&) = default;
};

// The user's configuration folder joined with the application identifier. Does not create it.
// Fails with "Could not locate Olvarn's settings." when no configuration folder can be found.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> settings_dir(std::string_view identifier);

// The folder that holds the library's default notes and scripts folders: the documents folder,
// else the local data folder joined with the identifier, else the temporary folder; then joined
// with the product name. Never fails; creates nothing.
[[nodiscard]] std::filesystem::path library_root(std::string_view identifier, std::string_view product_name);

// The most a settings file holds: the largest, two folder paths of the longest length a path may
// have, every byte written as a six-byte escape, fits in less than half of it. A file over it is
// read no further and gives the default.
inline constexpr std::size_t kMaxSettingsFileBytes = 64 * 1024;

// The text of a settings file (these and the shortcuts' "keybindings.json"); none when it is
// missing, unreadable, not a regular file or over kMaxSettingsFileBytes.
[[nodiscard]] std::optional<std::string> read_settings_file(const std::filesystem::path& file);

// The saved mode, or Assist. Reads the whole file; never fails.
[[nodiscard]] DetectionMode read_detection_mode(const std::filesystem::path& file);
// The saved behaviour, or Hide. Reads the whole file; never fails.
[[nodiscard]] FocusBehavior read_focus_behavior(const std::filesystem::path& file);
// The saved choices, or none. Relative paths count as no choice. Reads the whole file; never fails.
[[nodiscard]] FolderChoices read_library_folders(const std::filesystem::path& file);


// The file words: "off", "assist", "auto"; "hide", "keepVisible".
[[nodiscard]] std::string_view detection_mode_word(DetectionMode mode);
[[nodiscard]] std::string_view focus_behavior_word(FocusBehavior behavior);

// The whole content of a settings file as its writer saves it (compact JSON, no line break).
[[nodiscard]] std::string settings_text(DetectionMode mode);
[[nodiscard]] std::string settings_text(FocusBehavior behavior);
[[nodiscard]] std::string settings_text(const FolderChoices& choices);

}  // namespace olvarn::settings
