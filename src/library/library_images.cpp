/*
 * Saves an image into the ".images" folder beside a note and reads one back as a data URL. Both
 * directions check the note's path, walk to the note without following links and keep the handle
 * of its folder, through which ".images" and the image are then reached. The format is taken from
 * the image's leading bytes, not from its file name. The path that a save replies with is the
 * `src` text that `read_note_image` accepts.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "library/library.hpp"
#include "library/library_json.hpp"
#include "platform/atomic_file.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"

namespace olvarn::library {

namespace {

// The note's own folder, as a handle: the note must be a file, its folder a real folder.
tl::expected<Fd, LibraryError> resolve_note_dir(const std::filesystem::path& folder, const Components& note) {
  auto base = canonical_kind_folder(folder);
  if (!base) return tl::make_unexpected(base.error());
  auto entry = walk_components(*base, note);
  if (!entry) return tl::make_unexpected(entry.error());
  if (!S_ISREG(entry->st.st_mode)) return tl::make_unexpected(LibraryError::NotFound);
  // The note's entry was reached through its folder's handle; that handle is the note folder.
  return std::move(entry->dir);
}

// The ".images" folder beside the note, created on demand.
tl::expected<Fd, LibraryError> images_dir(const Fd& note_dir, bool create) {
  struct ::stat st {};
  if (::fstatat(note_dir.get(), ".images", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return tl::make_unexpected(LibraryError::Io);
    if (!create) return tl::make_unexpected(LibraryError::NotFound);
    // EEXIST is no failure: another save may have made the folder since the check above, and the
    // open below still refuses anything that is not a real folder.
    if (::mkdirat(note_dir.get(), ".images", 0777) != 0 && errno != EEXIST) return tl::make_unexpected(LibraryError::Io);
  } else if (!S_ISDIR(st.st_mode)) {
    return tl::make_unexpected(LibraryError::NotFound);
  }
  Fd dir(::openat(note_dir.get(), ".images", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Either errno here means that a link or a plain file holds the name, so it ends like the
  // S_ISDIR check above.
  if (!dir.valid()) return tl::make_unexpected(errno == ELOOP || errno == ENOTDIR ? LibraryError::NotFound : LibraryError::Io);
  return dir;
}

bool ends_with_image_extension(std::string_view name) {
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".gif", ".webp"}) {
    if (platform::ascii_iends_with(name, ext)) return true;
  }
  return false;
}

}  // namespace

Work save_note_image(const std::filesystem::path& folder, bool custom, std::string_view note, std::string_view data,
                     std::uint64_t now_ms) {
  if (!ensure_kind_folder(folder, custom)) return tl::make_unexpected(LibraryError::Io);
  auto bytes = platform::base64_decode(data);
  if (!bytes) return tl::make_unexpected(LibraryError::NotImage);
  auto note_parts = parse_note_path(note);
  if (!note_parts) return tl::make_unexpected(note_parts.error());
  // The limit applies to the decoded bytes, not to the longer base64 text.
  if (bytes->size() > kMaxImageBytes) return tl::make_unexpected(LibraryError::TooLarge);
  const auto kind = image_kind(*bytes);
  if (!kind) return tl::make_unexpected(LibraryError::NotImage);
  auto note_dir = resolve_note_dir(folder, *note_parts);
  if (!note_dir) return tl::make_unexpected(note_dir.error());
  // Created only after the data and the note have passed their checks, so a refused image leaves
  // no empty ".images" folder behind.
  auto dir = images_dir(*note_dir, true);
  if (!dir) return tl::make_unexpected(dir.error());

  // Each name is taken only when nothing holds it yet; the image reaches it whole or not at all
  // (written beside it, flushed, then renamed in, and the folder flushed after).
  const std::string stamp = "image-" + std::to_string(now_ms);
  const std::string ext = "." + std::string(image_extension(*kind));
  const std::string_view content(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::string name;
  bool saved = false;
  // At most 100 names are tried. With `now_ms` 5 and a PNG they are "image-5.png", "image-5-1.png"
  // and so on up to "image-5-99.png". A taken name moves on to the next one, while another write
  // error ends the save at once.
  for (int n = 0; n <= 99 && !saved; ++n) {
    name = n == 0 ? stamp + ext : stamp + "-" + std::to_string(n) + ext;
    auto written = platform::write_file_atomically_at(dir->get(), name, content, {.replace_existing = false});
    if (written) {
      saved = true;
    } else if (written.error() != std::errc::file_exists) {
      return tl::make_unexpected(LibraryError::Io);
    }
  }
  if (!saved) return tl::make_unexpected(LibraryError::Exists);
  return Outcome{json_quote(".images/" + name),
                 " format=" + std::string(image_mime(*kind)) + " bytes=" + std::to_string(bytes->size())};
}

Work read_note_image(const std::filesystem::path& folder, bool custom, std::string_view note, std::string_view src) {
  if (!ensure_kind_folder(folder, custom)) return tl::make_unexpected(LibraryError::Io);
  auto note_parts = parse_note_path(note);
  if (!note_parts) return tl::make_unexpected(note_parts.error());
  constexpr std::string_view kPrefix = ".images/";
  if (!src.starts_with(kPrefix)) return tl::make_unexpected(LibraryError::NotFound);
  const std::string name(src.substr(kPrefix.size()));
  // The rest must be one plain name: `is_valid_name` refuses "/" and a leading dot, so
  // ".images/../a.png" leaves "../a.png" and ends as NotFound.
  if (!is_valid_name(name) || !ends_with_image_extension(name)) return tl::make_unexpected(LibraryError::NotFound);
  auto note_dir = resolve_note_dir(folder, *note_parts);
  if (!note_dir) return tl::make_unexpected(note_dir.error());
  auto dir = images_dir(*note_dir, false);
  if (!dir) return tl::make_unexpected(dir.error());

  struct ::stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return tl::make_unexpected(file_error_kind(errno));
  if (!S_ISREG(st.st_mode)) return tl::make_unexpected(LibraryError::NotFound);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes) return tl::make_unexpected(LibraryError::TooLarge);
  Fd fd(platform::open_regular_file_at(dir->get(), name.c_str()));  // a pipe swapped in is refused, not waited on
  if (!fd.valid()) return tl::make_unexpected(errno == ELOOP || errno == ENXIO ? LibraryError::NotFound : file_error_kind(errno));
  // One byte more than the reported size, so a file that has not grown reaches its end before the
  // buffer is full. It also gives an empty file a buffer that `read` can be called with.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::make_unexpected(file_error_kind(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // A full buffer means the file grew after the `fstatat`. The buffer doubles, for example from
    // 1001 to 2002 bytes, but stops at one byte over the limit: that byte is enough to tell
    // TooLarge, and filling it ends the loop.
    if (got == bytes.size() && got <= kMaxImageBytes) bytes.resize(std::min<std::size_t>(bytes.size() * 2, kMaxImageBytes + 1));
  }
  bytes.resize(got);
  if (got > kMaxImageBytes) return tl::make_unexpected(LibraryError::TooLarge);
  // A PNG stored under a ".jpg" name is therefore still sent as image/png.
  const auto kind = image_kind(bytes);
  if (!kind) return tl::make_unexpected(LibraryError::NotImage);
  return Outcome{json_quote("data:" + std::string(image_mime(*kind)) + ";base64," + platform::base64_encode(bytes)),
                 " bytes=" + std::to_string(got)};
}

}  // namespace olvarn::library
