/*
 * Lists a kind's folder and its subfolders as one JSON text, using a stack of folders still to
 * read instead of recursion. Each folder is opened again from the base handle, one component at a
 * time, so a link is not followed at any level below the base. A folder's entry is written before
 * it goes on the stack, so it precedes its contents; otherwise the order is the one `readdir`
 * gives.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "library/library.hpp"
#include "library/library_json.hpp"

namespace olvarn::library {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// Opens the folder at `components` below `base` for reading, never passing through a link.
Fd open_folder_beneath(int base, const Components& components) {
  // Opening "." gives a descriptor of its own, so the caller's `base` stays open for the next
  // folder. With no components this is the base folder itself.
  Fd dir(::openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto& name : components) {
    if (!dir.valid()) break;
    dir = Fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return dir;
}

// A folder waiting to be read, kept as names and not as an open handle, so a wide tree does not
// use up the descriptors.
struct Pending {
  Components components;
};

}  // namespace

Work walk_library(const std::filesystem::path& folder, bool custom) {
  if (!ensure_kind_folder(folder, custom)) return tl::make_unexpected(LibraryError::Io);
  auto base_path = canonical_kind_folder(folder);
  if (!base_path) return tl::make_unexpected(base_path.error());
  Fd base(::open(base_path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base.valid()) return tl::make_unexpected(LibraryError::Io);

  std::string entries;
  std::size_t count = 0;
  bool truncated = false;
  std::vector<Pending> stack{Pending{}};
  while (!stack.empty() && !truncated) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    const bool is_root = item.components.empty();
    Fd dir_fd = open_folder_beneath(base.get(), item.components);
    if (!dir_fd.valid()) {
      if (is_root) return tl::make_unexpected(LibraryError::Io);
      continue;  // an unreadable subfolder is left out
    }
    // Kept because `release` gives up ownership and `fdopendir` takes it over only on success; on
    // failure the descriptor must be closed by hand.
    const int fd = dir_fd.get();
    DirStream dir(::fdopendir(dir_fd.release()));
    if (!dir) {
      ::close(fd);
      if (is_root) return tl::make_unexpected(LibraryError::Io);
      continue;
    }
    while (const ::dirent* entry = ::readdir(dir.get())) {
      const std::string_view name(entry->d_name);
      if (!is_valid_name(name)) continue;  // also drops ".", ".." and every hidden name
      struct ::stat st {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) continue;
      Components components = child_components(item.components, std::string(name));
      if (S_ISDIR(st.st_mode)) {
        // A folder at the last allowed level is left out, since a file inside it would exceed
        // `kMaxComponents`.
        if (components.size() > kMaxComponents - 1) continue;
      } else if (!S_ISREG(st.st_mode) || !is_markdown_name(name) || components.size() > kMaxComponents) {
        continue;
      }
      if (count > 0) entries += ',';
      entries += entry_json(join_components(components), st);
      ++count;
      if (S_ISDIR(st.st_mode)) stack.push_back(Pending{std::move(components)});
      if (count == kMaxListing) {
        // The flag also ends the outer loop, so folders still on the stack are not read.
        truncated = true;
        break;
      }
    }
  }
  return Outcome{"{\"entries\":[" + entries + "],\"truncated\":" + (truncated ? "true" : "false") + "}",
                 " entries=" + std::to_string(count) + " truncated=" + (truncated ? "true" : "false")};
}

}  // namespace olvarn::library
