// The notes and scripts library: each kind's folder, and the blocking work of every library
// command (listing, reading, writing, creating, renaming, deleting, note images).
//
//   auto [folder, custom] = library_folder(*state, LibraryKind::Notes);
//   auto outcome = read_library_file(folder, custom, "Work/plan.md");   // on the blocking pool
//   // outcome: {json: {"text":...,"version":...}, suffix: " bytes=42"} or a LibraryError
//
// Every operation starts with `ensure_kind_folder`, checks its arguments with the rules of
// library_paths.hpp, reaches its entry with `walk_components` and acts through the parent
// folder's handle, so no link below the kind's folder is ever followed.
//
// Thread safety: `library_folder` and `save_folder_choice` take the state's lock (the latter
// across its file write); every other function touches only the file system and blocks on it:
// call them on the blocking pool.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "library/library_paths.hpp"
#include "library/library_state.hpp"

namespace olvarn::library {

// The result of an operation: its JSON text and the suffix of its success log line.
struct Outcome {
  std::string json;
  std::string suffix;
};
using Work = tl::expected<Outcome, LibraryError>;

inline constexpr std::size_t kMaxListing = 5000;
inline constexpr std::uint64_t kMaxTextBytes = 1'048'576;
inline constexpr std::uint64_t kMaxImageBytes = 10'485'760;
inline constexpr std::size_t kFormatProbeBytes = 65'536;

// --- folders ---------------------------------------------------------------------------------

// The kind's folder and whether the user chose it (else root/"Notes" or root/"Scripts").
[[nodiscard]] std::pair<std::filesystem::path, bool> library_folder(LibraryState& state, LibraryKind kind);
// Creates a default folder with its parents; nothing for a chosen one. Io on failure.
[[nodiscard]] tl::expected<void, LibraryError> ensure_kind_folder(const std::filesystem::path& folder, bool custom);
// Whether a path is a folder (links followed) that is not itself a link after resolution.
[[nodiscard]] bool is_real_folder(const std::filesystem::path& path);

struct FolderStatus {
  std::filesystem::path path;
  bool custom = false;
  bool available = false;  // always true for a default folder
};
[[nodiscard]] FolderStatus library_folder_status(LibraryState& state, LibraryKind kind);
// {"notes":{"path","custom","available"},"scripts":{...}}, invalid UTF-8 in paths replaced.
[[nodiscard]] std::string library_folders_json(LibraryState& state);

// Puts the choice (none: the default) in place, writing "library-folders.json" first when the
// state has one. Fails with "Could not save the folder choice. Please retry.", leaving all as it was.
[[nodiscard]] tl::expected<void, std::string> save_folder_choice(LibraryState& state, LibraryKind kind,
                                                                 std::optional<std::filesystem::path> folder);

// --- the blocking work of the commands ---------------------------------------------------------

// {"entries":[...],"truncated":bool}, walked without recursion, at most 5000 entries.
[[nodiscard]] Work walk_library(const std::filesystem::path& folder, bool custom);
// {"text","version"}.
[[nodiscard]] Work read_library_file(const std::filesystem::path& folder, bool custom, std::string_view path);
// {"status":"saved","version"} or {"status":"conflict"}.
[[nodiscard]] Work write_library_file(const std::filesystem::path& folder, bool custom, std::string_view path,
                                      std::string_view text, std::string_view version);
// The new entry as a listing entry.
[[nodiscard]] Work create_library_entry(const std::filesystem::path& folder, bool custom, std::string_view parent,
                                        std::string_view name, bool is_folder);
[[nodiscard]] Work rename_library_entry(const std::filesystem::path& folder, bool custom, std::string_view path,
                                        std::string_view name);
// Moves the entry to the desktop's trash; null.
[[nodiscard]] Work delete_library_entry(const std::filesystem::path& folder, bool custom, std::string_view path);
// The image reference ".images/image-{ms}.{ext}" as a JSON string. `now_ms` names the file.
[[nodiscard]] Work save_note_image(const std::filesystem::path& folder, bool custom, std::string_view note,
                                   std::string_view data, std::uint64_t now_ms);
// "data:{mime};base64,..." as a JSON string.
[[nodiscard]] Work read_note_image(const std::filesystem::path& folder, bool custom, std::string_view note,
                                   std::string_view src);

}  // namespace olvarn::library
