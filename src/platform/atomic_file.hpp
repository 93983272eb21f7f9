// Replacing a file's whole content so that a reader sees either the complete old content or the
// complete new content, never a mixture or a half-written file, even when the process or the
// machine stops in the middle. Settings files, library notes and the updated program all go
// through here.
//
//   auto written = write_file_atomically(folder / "library-folders.json", text);
//   if (!written) return tl::make_unexpected(std::string("Could not save the folder choice. Please retry."));
//
//   // Inside a folder held open (the library's walked handle), never following a link:
//   auto saved = write_file_atomically_at(entry.dir.get(), entry.name, content);
//
//   // A settings file a dotfile manager keeps as a link: the link's target is replaced.
//   auto kept = write_file_atomically(path, text, {.follow_links = true});
//
//   // A new file that must not replace anything (a note's image under a fresh name):
//   auto added = write_file_atomically_at(images.get(), name, bytes, {.replace_existing = false});
//   if (!added && added.error() == std::errc::file_exists) ...   // the name was taken: try the next
//
// The content goes to a new temporary file beside the target, ".olvarn-<16 hex digits>.tmp" with
// a random part (short whatever the target's name, and created exclusively, retrying with a fresh
// name on a clash), is flushed to the disk, takes the old file's permission bits (and its owner
// and group where the process may set them), and is then renamed over the target; the folder is
// flushed after the rename so that the rename itself survives a power loss. Any failure removes
// the temporary file and leaves the target as it was.
//
// A writer holds an exclusive lock (flock) on its temporary file until the rename, so the
// temporary of a writer that was killed is the only kind whose lock can be taken: each write
// first removes such leftovers from its folder, those of earlier versions
// (".<name>.olvarn-<pid>-<n>.tmp", unlocked, once they are a minute old) included.
//
// Thread safety: any thread. Concurrent calls for one target each use their own temporary file;
// the last rename decides the content.
#pragma once

#include <sys/types.h>

#include <tl/expected.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace olvarn::platform {

struct AtomicWriteOptions {
  // The replacement's permission bits. None: the replaced file's (with its owner and group where
  // allowed); for a new file the usual ones, 0666 less the umask.
  std::optional<::mode_t> mode = std::nullopt;
  // A target that is a symbolic link: true writes through it (the file it finally names is
  // replaced, the link stays); false replaces the link itself with a plain file.
  bool follow_links = false;
  // False: the content only goes in under a name that nothing holds yet; when something is there
  // (before the write, or put there by another writer meanwhile) the write fails with
  // std::errc::file_exists and leaves it alone.
  bool replace_existing = true;
};

// Replaces (or creates) `target` with `content`. Blocks on the disk. The target's folder must
// exist. Fails with std::errc::invalid_argument when the path has no file name ("", ".", "..", a
// trailing "/"), else with the system's error of the step that failed.
[[nodiscard]] tl::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& target,
                                                                        std::string_view content,
                                                                        const AtomicWriteOptions& options = {});

// The same for the entry `name` of the open folder `dir` (any descriptor of a folder, O_PATH
// included); `name` is one component. Links are never followed (`options.follow_links` is
// ignored): a link at the name is replaced.
[[nodiscard]] tl::expected<void, std::error_code> write_file_atomically_at(int dir, const std::string& name,
                                                                           std::string_view content,
                                                                           const AtomicWriteOptions& options = {});

// Removes, from the open folder `dir`, the temporaries of writers that stopped before finishing
// (their lock is free); a writer still at work keeps its own. Returns how many were removed.
std::size_t remove_abandoned_temporaries(int dir);

// Gives the entry `from` of the open folder `dir` the name `to` without ever replacing what is
// there: 0, or the error number (EEXIST when the name is taken). Where the file system lacks
// RENAME_NOREPLACE (FUSE mounts, NFS), a file takes the new name as a second hard link and then
// drops the old one; a folder, or a file where hard links are not supported, first reserves the
// new name with an empty entry of its own, created exclusively, which the plain rename then
// replaces. Blocks on the disk.
[[nodiscard]] int rename_without_replacing(int dir, const std::string& from, const std::string& to, bool is_folder);

// Whether `name` is the name of a temporary file of this writer (the current or an earlier form).
[[nodiscard]] bool is_atomic_temporary_name(std::string_view name);

}  // namespace olvarn::platform
