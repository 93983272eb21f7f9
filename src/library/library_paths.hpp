// The rules every library command shares: the kind argument, relative paths and names, how a
// path is resolved inside a kind's folder without following a link, which names are notes, how
// an image format is recognised, and the error kinds with the sentence the user sees for each.
//
//   auto parts = split_relative_path("Work/Plans/q3.md", false);     // {"Work", "Plans", "q3.md"}
//   auto base = canonical_kind_folder(folder);                       // or FolderMissing
//   auto entry = walk_components(*base, *parts);                     // openat, no link followed
//   if (!entry) return tl::make_unexpected(entry.error());
//   int fd = ::openat(entry->dir.get(), entry->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
//
// A resolved entry is named by an open handle on its parent folder and its name there, so the
// operation that follows acts on the entry that was checked even when a folder on the way is
// swapped for a link meanwhile.
//
// Thread safety: pure functions and file-system reads; no state, no locks.
#pragma once

#include <sys/stat.h>

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace olvarn::library {

enum class LibraryKind : std::uint8_t { Notes = 0, Scripts = 1 };

enum class LibraryOperation : std::uint8_t {
  List = 0,
  Read = 1,
  Write = 2,
  Create = 3,
  Rename = 4,
  Delete = 5,
  SaveImage = 6,
  ReadImage = 7,
};

enum class LibraryError : std::uint8_t {
  FolderMissing = 0,
  NotFound = 1,
  Exists = 2,
  TooLarge = 3,
  NotText = 4,
  NotImage = 5,
  InvalidName = 6,
  Busy = 7,
  Io = 8,
};

enum class ImageKind : std::uint8_t { Png = 0, Jpeg = 1, Gif = 2, WebP = 3 };

// "notes" or "scripts".
[[nodiscard]] std::string_view kind_word(LibraryKind kind);
// "list", "read", "write", "create", "rename", "delete", "save_image", "read_image".
[[nodiscard]] std::string_view operation_word(LibraryOperation operation);
// Whether the operation's success line is written at Info (else Debug).
[[nodiscard]] bool logs_success_at_info(LibraryOperation operation);
// "folder-missing", "not-found", ...
[[nodiscard]] std::string_view error_word(LibraryError error);
// The sentence the user sees for this error of this operation.
[[nodiscard]] std::string_view error_text(LibraryError error, LibraryOperation operation);

// "png", "jpg", "gif", "webp".
[[nodiscard]] std::string_view image_extension(ImageKind kind);
// "image/png", "image/jpeg", "image/gif", "image/webp".
[[nodiscard]] std::string_view image_mime(ImageKind kind);
// The format named by the first bytes; none for anything else.
[[nodiscard]] std::optional<ImageKind> image_kind(std::span<const std::uint8_t> bytes);

// The most components a relative path may have.
inline constexpr std::size_t kMaxComponents = 8;
// The most UTF-16 code units in one name.
inline constexpr std::size_t kMaxNameUnits = 120;
// The most bytes in one name (UTF-8), the longest name the file systems take.
inline constexpr std::size_t kMaxNameBytes = 255;

using Components = std::vector<std::string>;

// One component: 1 to 120 UTF-16 units and at most 255 bytes of valid UTF-8, no white space at either end, no dot at
// either end, no control character or one of " * / : < > ? \ |, not a device name.
[[nodiscard]] bool is_valid_name(std::string_view name);
// CON, PRN, AUX, NUL, COM1-9, LPT1-9 (ASCII case ignored) before the first dot.
[[nodiscard]] bool is_reserved_name(std::string_view name);
// Ends with ".md" or ".markdown" (ASCII case ignored), with something before the ending.
[[nodiscard]] bool is_markdown_name(std::string_view name);

// Splits at "/" and checks each component; at most 8. The empty path gives the empty list only
// when `allow_empty`. Failure carries no kind: each caller picks one.
[[nodiscard]] std::optional<Components> split_relative_path(std::string_view path, bool allow_empty);
// The path of a note or script file (last component a Markdown name), or NotFound.
[[nodiscard]] tl::expected<Components, LibraryError> parse_note_path(std::string_view note);
// The components without the last one.
[[nodiscard]] Components parent_components(const Components& components);
// The components with `name` appended.
[[nodiscard]] Components child_components(const Components& components, std::string name);
// The components joined with "/".
[[nodiscard]] std::string join_components(const Components& components);

// An owned file descriptor (closed when destroyed).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// An entry reached inside a kind's folder.
struct ResolvedEntry {
  Fd dir;                      // the folder that holds the entry (O_PATH); the base itself for no components
  std::string name;            // the entry's name in `dir`; "." for the base
  struct ::stat st {};         // metadata read without following links
  std::filesystem::path path;  // the full path, for messages and the trash
};

// The kind's folder made canonical (every link resolved), checked to be a folder; else
// FolderMissing.
[[nodiscard]] tl::expected<std::filesystem::path, LibraryError> canonical_kind_folder(const std::filesystem::path& folder);

// Resolves `components` inside `base` one by one with openat and O_NOFOLLOW. A missing component,
// a link, or a file on the way gives NotFound; an unreadable base FolderMissing; any other
// failure Io. Whether the entry is a file or a folder is the caller's check.
[[nodiscard]] tl::expected<ResolvedEntry, LibraryError> walk_components(const std::filesystem::path& base,
                                                                        const Components& components);

// NotFound for "not found", Busy for "permission denied", Io for everything else.
[[nodiscard]] LibraryError file_error_kind(std::error_code error);
[[nodiscard]] LibraryError file_error_kind(int errno_value);

// Milliseconds since 1970 of a file time; 0 before 1970.
[[nodiscard]] std::uint64_t modified_ms(const struct ::timespec& time);

}  // namespace olvarn::library
