// Reading a small file whole, from a path that outside programs or the user may have replaced.
//
//   auto text = olvarn::platform::read_regular_file(folder / "settings.json");
//   if (!text) ...                                  // absent, unreadable or not a regular file
//
//   int fd = olvarn::platform::open_regular_file_at(dir, "note.md");   // never a link, never a pipe
//   if (fd < 0) ...                                 // errno; ENXIO: something other than a file
//
// Only regular files are read: a named pipe, a device or a socket at the path counts as absent, so
// that reading never blocks on something that is not a file. Symbolic links are followed.
//
// Thread safety: any thread; blocks only for the read itself.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace olvarn::platform {

// The file's bytes; none when it cannot be opened or read, is not a regular file, or holds more
// than `limit` bytes.
[[nodiscard]] std::optional<std::string> read_regular_file(
    const std::filesystem::path& file, std::size_t limit = std::numeric_limits<std::size_t>::max());

// Opens the entry `name` of the open folder `dir` for reading, without following a link at the
// name and without blocking: a named pipe, a device or a socket there (swapped in after a check,
// say) is refused with ENXIO instead of waiting for a writer. The descriptor returned reads
// normally (blocking); -1 with errno set on failure (ELOOP for a link).
[[nodiscard]] int open_regular_file_at(int dir, const char* name);

// Writes all of `bytes` to `fd`, continuing after partial writes and signals; 0 when done, else
// the error number (EIO when the file takes nothing more).
[[nodiscard]] int write_all(int fd, std::string_view bytes);

}  // namespace olvarn::platform
