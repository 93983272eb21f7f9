/*
 * Holds the rules for names and paths that the library commands share, along with their log words
 * and the user's sentences. A path from the caller is first split into checked names, then
 * `walk_components` follows them from the canonical base, one folder handle at a time. The name
 * rules keep "..", separators and hidden names out of the walk, and the walk itself refuses links.
 * What it returns is the handle of the parent folder plus the entry's name, so later steps need
 * not resolve the whole path again.
 */
#include "library/library_paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "library/text_check.hpp"
#include "platform/encoding.hpp"

namespace olvarn::library {

std::string_view kind_word(LibraryKind kind) { return kind == LibraryKind::Notes ? "notes" : "scripts"; }

std::string_view operation_word(LibraryOperation operation) {
  // Indexed by the enum's value, so the words must stay in the order of the enumerators; a new
  // operation needs its word here. The tables for errors and image kinds below work the same way.
  static constexpr std::array<std::string_view, 8> kWords{"list",   "read",   "write",      "create",
                                                          "rename", "delete", "save_image", "read_image"};
  return kWords[static_cast<std::size_t>(operation)];
}

bool logs_success_at_info(LibraryOperation operation) {
  switch (operation) {
    case LibraryOperation::Create:
    case LibraryOperation::Rename:
    case LibraryOperation::Delete:
    case LibraryOperation::SaveImage: return true;
    default: return false;
  }
}

std::string_view error_word(LibraryError error) {
  static constexpr std::array<std::string_view, 9> kWords{"folder-missing", "not-found", "exists",
                                                          "too-large",      "not-text",  "not-image",
                                                          "invalid-name",   "busy",      "io"};
  return kWords[static_cast<std::size_t>(error)];
}

// Only TooLarge and Io depend on the operation. Io leaves the first switch and picks its sentence
// in the second, where ReadImage falls through to the last return.
std::string_view error_text(LibraryError error, LibraryOperation operation) {
  using Op = LibraryOperation;
  switch (error) {
    case LibraryError::FolderMissing: return "This folder can't be found. Choose another folder or use the default.";
    case LibraryError::NotFound: return "It's no longer in the folder. Refresh the list and retry.";
    case LibraryError::Exists: return "Something with that name is already there. Choose another name.";
    case LibraryError::TooLarge:
      switch (operation) {
        case Op::Write: return "This is over 1 MB, so Olvarn can't save it. Shorten it and retry.";
        case Op::SaveImage: return "This image is over 10 MB, so Olvarn can't add it. Use a smaller one.";
        case Op::ReadImage: return "This image is over 10 MB, so Olvarn can't show it.";
        default: return "This file is over 1 MB, so Olvarn can't open it.";
      }
    case LibraryError::NotText: return "This file isn't plain text, so Olvarn can't open it.";
    case LibraryError::NotImage: return "Only PNG, JPEG, GIF and WebP images can go in a note.";
    case LibraryError::InvalidName:
      return "Use a name without \\ / : * ? \" < > |, and without a dot or space at the end.";
    case LibraryError::Busy: return "Another app is using this file. Close it there and retry.";
    case LibraryError::Io: break;
  }
  switch (operation) {
    case Op::List: return "Could not read the folder. Check it and retry.";
    case Op::Read: return "Could not open the file. Check the folder and retry.";
    case Op::Write: return "Could not save the file. Check the folder and retry.";
    case Op::Create: return "Could not create it. Check the folder and retry.";
    case Op::Rename: return "Could not rename it. Check the folder and retry.";
    case Op::Delete: return "Could not move it to the Trash. Check the folder and retry.";
    case Op::SaveImage: return "Could not save the image. Check the folder and retry.";
    case Op::ReadImage: break;
  }
  return "Could not open the image. Check the folder and retry.";
}

std::string_view image_extension(ImageKind kind) {
  static constexpr std::array<std::string_view, 4> kExt{"png", "jpg", "gif", "webp"};
  return kExt[static_cast<std::size_t>(kind)];
}

std::string_view image_mime(ImageKind kind) {
  static constexpr std::array<std::string_view, 4> kMime{"image/png", "image/jpeg", "image/gif", "image/webp"};
  return kMime[static_cast<std::size_t>(kind)];
}

// Looks at the signature only, so a damaged image with a good start still gets a kind. Input too
// short for a signature does not match it.
std::optional<ImageKind> image_kind(std::span<const std::uint8_t> bytes) {
  auto starts = [&](std::size_t at, std::string_view sig) {
    if (bytes.size() < at + sig.size()) return false;
    for (std::size_t i = 0; i < sig.size(); ++i) {
      // The cast matters where `char` is signed: "\x89" would be negative there and never equal
      // the byte 0x89.
      if (bytes[at + i] != static_cast<unsigned char>(sig[i])) return false;
    }
    return true;
  };
  if (starts(0, "\x89PNG\r\n\x1a\n")) return ImageKind::Png;
  if (starts(0, "\xFF\xD8\xFF")) return ImageKind::Jpeg;
  if (bytes.size() < 6) return std::nullopt;
  if (starts(0, "GIF87a") || starts(0, "GIF89a")) return ImageKind::Gif;
  // WebP needs twelve bytes: "RIFF" at 0 to 3, a length at 4 to 7 that is not checked, and "WEBP"
  // at 8 to 11.
  if (bytes.size() < 12) return std::nullopt;
  if (starts(0, "RIFF") && starts(8, "WEBP")) return ImageKind::WebP;
  return std::nullopt;
}

// The device names of Windows, compared without regard to case and only up to the first dot:
// "con.md" and "Com1.a.md" are refused, "console.md" and "COM0.md" are not.
bool is_reserved_name(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (auto& c : stem) c = platform::ascii_upper(c);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

bool is_valid_name(std::string_view name) {
  // Checked first, since the steps below decode the name as UTF-8.
  if (name.empty() || !is_utf8(name)) return false;
  if (name.size() > kMaxNameBytes || platform::utf16_units(name) > kMaxNameUnits) return false;
  if (platform::trim_unicode(name).size() != name.size()) return false;
  // The leading dot rules out ".", ".." and hidden names, so no path from a caller can lead into
  // ".images".
  if (name.front() == '.' || name.back() == '.') return false;
  for (std::size_t at = 0; at < name.size();) {
    const char32_t c = platform::next_code_point(name, at);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    // The range check comes before the cast, which would cut U+012A down to 0x2A and take it for
    // "*".
    if (c < 0x80 && std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return !is_reserved_name(name);
}

// The size checks ask for something before the extension, so ".md" alone is not a Markdown name.
bool is_markdown_name(std::string_view name) {
  return (name.size() > 3 && platform::ascii_iends_with(name, ".md")) ||
         (name.size() > 9 && platform::ascii_iends_with(name, ".markdown"));
}

// Gives the names of a "/"-separated path, or none when one of them is invalid or there are more
// than `kMaxComponents`. "a/b.md" becomes "a" and "b.md"; "/a", "a//b" and "a/" each hold an empty
// piece and are refused. An empty path passes only with `allow_empty`, where it stands for the
// base folder.
std::optional<Components> split_relative_path(std::string_view path, bool allow_empty) {
  if (path.empty()) return allow_empty ? std::optional<Components>(Components{}) : std::nullopt;
  Components out;
  for (std::size_t start = 0;;) {
    const auto slash = path.find('/', start);
    const auto piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (out.size() == kMaxComponents || !is_valid_name(piece)) return std::nullopt;
    out.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

tl::expected<Components, LibraryError> parse_note_path(std::string_view note) {
  auto parts = split_relative_path(note, false);
  // `back` has an element to return, because a split without `allow_empty` never gives an empty
  // list.
  if (!parts || !is_markdown_name(parts->back())) return tl::make_unexpected(LibraryError::NotFound);
  return std::move(*parts);
}

Components parent_components(const Components& components) {
  // An empty list has no last element to drop, and `end() - 1` would be undefined for it.
  if (components.empty()) return {};
  return Components(components.begin(), components.end() - 1);
}

Components child_components(const Components& components, std::string name) {
  Components out = components;
  out.push_back(std::move(name));
  return out;
}

std::string join_components(const Components& components) {
  std::string out;
  for (const auto& c : components) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this check, a move onto itself would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Links in the path of the kind's folder itself are resolved here, so the user may choose a folder
// through a link; links are refused only below it. A failure to resolve the path, whatever its
// cause, counts as FolderMissing.
tl::expected<std::filesystem::path, LibraryError> canonical_kind_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(folder, ec);
  if (ec) return tl::make_unexpected(LibraryError::FolderMissing);
  struct ::stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return tl::make_unexpected(LibraryError::FolderMissing);
  return canonical;
}

// Follows the components from `base` and returns the last one's parent handle, name, path and
// metadata. For "a" and "b.md", the first round opens "a" and moves `dir` to it; the second
// records "b.md" and leaves `dir` on "a". With no components, the result is the base itself.
tl::expected<ResolvedEntry, LibraryError> walk_components(const std::filesystem::path& base, const Components& components) {
  ResolvedEntry entry;
  entry.dir = Fd(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!entry.dir.valid() || ::fstat(entry.dir.get(), &entry.st) != 0) return tl::make_unexpected(LibraryError::FolderMissing);
  // An `openat` on `dir` with this name then opens the base again, so callers need no special case
  // for an empty path.
  entry.name.push_back('.');  // the base names itself
  entry.path = base;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string& name = components[i];
    struct ::stat st {};
    if (::fstatat(entry.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR) return tl::make_unexpected(LibraryError::NotFound);
      return tl::make_unexpected(LibraryError::Io);
    }
    if (S_ISLNK(st.st_mode)) return tl::make_unexpected(LibraryError::NotFound);
    entry.path /= name;
    // The last entry is examined but not opened, so it may be a file, a folder or something else;
    // the caller checks the type.
    if (i + 1 == components.size()) {
      entry.name = name;
      entry.st = st;
      break;
    }
    if (!S_ISDIR(st.st_mode)) return tl::make_unexpected(LibraryError::NotFound);
    // O_NOFOLLOW: a folder swapped for a link since the check above is refused here.
    Fd next(::openat(entry.dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR || err == ELOOP) return tl::make_unexpected(LibraryError::NotFound);
      return tl::make_unexpected(LibraryError::Io);
    }
    entry.dir = std::move(next);
  }
  return entry;
}

LibraryError file_error_kind(int errno_value) {
  if (errno_value == ENOENT) return LibraryError::NotFound;
  if (errno_value == EACCES || errno_value == EPERM) return LibraryError::Busy;
  return LibraryError::Io;
}

LibraryError file_error_kind(std::error_code error) {
  // Only these two categories carry errno numbers; the same number in another category could mean
  // something else.
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    return file_error_kind(error.value());
  }
  return LibraryError::Io;
}

std::uint64_t modified_ms(const struct ::timespec& time) {
  // A time before 1970 becomes 0, since the cast to unsigned would turn it into a huge number.
  // Otherwise parts of a millisecond are cut off: 12 s and 345,678,900 ns give 12345.
  if (time.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(time.tv_sec) * 1000U + static_cast<std::uint64_t>(time.tv_nsec) / 1'000'000U;
}

}  // namespace olvarn::library
