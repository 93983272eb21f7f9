#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "library/library.hpp"
#include "library/library_json.hpp"
#include "platform/atomic_file.hpp"
#include "platform/trash.hpp"

namespace olvarn::library {

namespace {

// A handle on the resolved folder itself (the walk's entry is named through its parent).
Fd open_resolved_folder(const ResolvedEntry& entry) {
  return Fd(::openat(entry.dir.get(), entry.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Whether the folder lists an entry of exactly this name. A lookup on a file system that ignores
// case finds "Note.md" for "note.md"; the listing holds only the name the entry really has.
bool lists_name(int dir, const std::string& name) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;  // unknown: assume taken, which refuses rather than replaces
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    ::close(fd);
    return true;
  }
  bool found = false;
  while (const ::dirent* item = ::readdir(stream)) {
    if (name == item->d_name) {
      found = true;
      break;
    }
  }
  ::closedir(stream);
  return found;
}

}  // namespace

Work create_library_entry(const std::filesystem::path& folder, bool custom, std::string_view parent,
                          std::string_view name, bool is_folder) {
  if (!ensure_kind_folder(folder, custom)) return tl::make_unexpected(LibraryError::Io);
  auto parent_parts = split_relative_path(parent, true);
  if (!parent_parts) return tl::make_unexpected(LibraryError::NotFound);
  const Components components = child_components(*parent_parts, std::string(name));
  if (!is_valid_name(name)) return tl::make_unexpected(LibraryError::InvalidName);
  if (is_folder ? components.size() > kMaxComponents - 1
                : (!is_markdown_name(name) || components.size() > kMaxComponents)) {
    return tl::make_unexpected(LibraryError::InvalidName);
  }
  auto base = canonical_kind_folder(folder);
  if (!base) return tl::make_unexpected(base.error());
  auto parent_entry = walk_components(*base, *parent_parts);
  if (!parent_entry) return tl::make_unexpected(parent_entry.error());
  if (!S_ISDIR(parent_entry->st.st_mode)) return tl::make_unexpected(LibraryError::NotFound);
  Fd dir = open_resolved_folder(*parent_entry);
  if (!dir.valid()) return tl::make_unexpected(errno == ENOENT || errno == ELOOP ? LibraryError::NotFound : LibraryError::Io);

  const std::string target(name);
  if (is_folder) {
    if (::mkdirat(dir.get(), target.c_str(), 0777) != 0) {
      return tl::make_unexpected(errno == EEXIST ? LibraryError::Exists : LibraryError::Io);
    }
  } else {
    const int fd = ::openat(dir.get(), target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return tl::make_unexpected(errno == EEXIST ? LibraryError::Exists : LibraryError::Io);
    ::close(fd);
  }
  struct ::stat st {};
  if (::fstatat(dir.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return tl::make_unexpected(LibraryError::Io);
  return Outcome{entry_json(join_components(components), st), is_folder ? " what=folder" : " what=file"};
}

Work rename_library_entry(const std::filesystem::path& folder, bool custom, std::string_view path, std::string_view name) {
  if (!ensure_kind_folder(folder, custom)) return tl::make_unexpected(LibraryError::Io);
  auto components = split_relative_path(path, false);
  if (!components) return tl::make_unexpected(LibraryError::NotFound);
  if (!is_valid_name(name)) return tl::make_unexpected(LibraryError::InvalidName);
  auto base = canonical_kind_folder(folder);
  if (!base) return tl::make_unexpected(base.error());
  auto entry = walk_components(*base, *components);
  if (!entry) return tl::make_unexpected(entry.error());
  if (S_ISREG(entry->st.st_mode) && !is_markdown_name(name)) return tl::make_unexpected(LibraryError::InvalidName);

  const std::string target(name);
  const int dir = entry->dir.get();
  struct ::stat there {};
  int failed = 0;
  if (::fstatat(dir, target.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    // Something answers to the new name. It may be the entry itself: the same name, or one that
    // differs only in letter case on a file system that ignores case. A second hard link of the
    // same file is another name, and taken.
    const bool same_inode = there.st_dev == entry->st.st_dev && there.st_ino == entry->st.st_ino;
    if (!same_inode || (target != entry->name && lists_name(dir, target))) {
      return tl::make_unexpected(LibraryError::Exists);
    }
    if (target != entry->name && ::renameat(dir, entry->name.c_str(), dir, target.c_str()) != 0) failed = errno;
  } else {
    // A file that takes the name after the check above survives, and the rename is refused as a
    // collision.
    failed = platform::rename_without_replacing(dir, entry->name, target, S_ISDIR(entry->st.st_mode));
  }
  if (failed == EEXIST || failed == ENOTEMPTY) return tl::make_unexpected(LibraryError::Exists);
  if (failed == EACCES || failed == EPERM) return tl::make_unexpected(LibraryError::Busy);
  if (failed != 0) return tl::make_unexpected(LibraryError::Io);
  struct ::stat st {};
  if (::fstatat(entry->dir.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return tl::make_unexpected(LibraryError::Io);
  return Outcome{entry_json(join_components(child_components(parent_components(*components), target)), st), ""};
}

Work delete_library_entry(const std::filesystem::path& folder, bool custom, std::string_view path) {
  if (!ensure_kind_folder(folder, custom)) return tl::make_unexpected(LibraryError::Io);
  auto components = split_relative_path(path, false);
  if (!components) return tl::make_unexpected(LibraryError::NotFound);
  auto base = canonical_kind_folder(folder);
  if (!base) return tl::make_unexpected(base.error());
  auto entry = walk_components(*base, *components);
  if (!entry) return tl::make_unexpected(entry.error());
  // The trash works on paths: make sure the path still names the entry the walk reached, so a
  // folder on the way swapped for a link since is not followed out of the kind's folder.
  struct ::stat by_path {};
  if (::lstat(entry->path.c_str(), &by_path) != 0 || by_path.st_dev != entry->st.st_dev ||
      by_path.st_ino != entry->st.st_ino) {
    return tl::make_unexpected(LibraryError::NotFound);
  }
  if (!platform::move_to_trash(entry->path)) return tl::make_unexpected(LibraryError::Io);
  return Outcome{"null", ""};
}

}  // namespace olvarn::library
