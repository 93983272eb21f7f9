#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "library/library.hpp"
#include "library/library_json.hpp"
#include "library/text_check.hpp"
#include "platform/atomic_file.hpp"
#include "platform/files.hpp"

namespace olvarn::library {

namespace {

// Reads up to `limit` bytes from the start of an open file; false on a read error.
bool read_up_to(int fd, std::string& out, std::size_t limit) {
  char buf[65536];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// The five common steps: the note's resolved entry, which must be a regular file.
tl::expected<ResolvedEntry, LibraryError> find_note(const std::filesystem::path& folder, bool custom,
                                                    std::string_view path) {
  if (!ensure_kind_folder(folder, custom)) return tl::make_unexpected(LibraryError::Io);
  auto components = parse_note_path(path);
  if (!components) return tl::make_unexpected(components.error());
  auto base = canonical_kind_folder(folder);
  if (!base) return tl::make_unexpected(base.error());
  auto entry = walk_components(*base, *components);
  if (!entry) return tl::make_unexpected(entry.error());
  if (!S_ISREG(entry->st.st_mode)) return tl::make_unexpected(LibraryError::NotFound);
  return entry;
}

// Never through a link, and never waiting on a named pipe swapped in since the walk.
Fd open_for_reading(const ResolvedEntry& entry) { return Fd(platform::open_regular_file_at(entry.dir.get(), entry.name.c_str())); }

}  // namespace

Work read_library_file(const std::filesystem::path& folder, bool custom, std::string_view path) {
  auto entry = find_note(folder, custom, path);
  if (!entry) return tl::make_unexpected(entry.error());
  Fd fd = open_for_reading(*entry);
  if (!fd.valid()) return tl::make_unexpected(errno == ELOOP || errno == ENXIO ? LibraryError::NotFound : file_error_kind(errno));
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::make_unexpected(LibraryError::Io);
  if (!S_ISREG(st.st_mode)) return tl::make_unexpected(LibraryError::NotFound);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxTextBytes) return tl::make_unexpected(LibraryError::TooLarge);
  std::string bytes;
  bytes.reserve(size);
  if (!read_up_to(fd.get(), bytes, kMaxTextBytes + 1)) return tl::make_unexpected(LibraryError::Io);
  if (bytes.size() > kMaxTextBytes) return tl::make_unexpected(LibraryError::TooLarge);
  auto text = check_text(bytes);
  if (!text) return tl::make_unexpected(LibraryError::NotText);
  const auto length = text->size();
  return Outcome{"{\"text\":" + json_quote(*text) + ",\"version\":" + json_quote(file_version(st.st_mtim, size)) + "}",
                 " bytes=" + std::to_string(length)};
}

Work write_library_file(const std::filesystem::path& folder, bool custom, std::string_view path, std::string_view text,
                        std::string_view version) {
  const std::string suffix_bytes = " bytes=" + std::to_string(text.size());
  auto entry = find_note(folder, custom, path);
  if (!entry) return tl::make_unexpected(entry.error());
  const auto current = file_version(entry->st.st_mtim, static_cast<std::uint64_t>(entry->st.st_size));
  if (version.empty() || version != current) return Outcome{"{\"status\":\"conflict\"}", " status=conflict" + suffix_bytes};

  // The old file's format, from its first 64 KiB; an unreadable file counts as LF without a mark.
  std::string head;
  if (Fd fd = open_for_reading(*entry); fd.valid()) (void)read_up_to(fd.get(), head, kFormatProbeBytes);
  const bool bom = head.size() >= 3 && head.compare(0, 3, "\xEF\xBB\xBF") == 0;
  const auto first_lf = head.find('\n');
  const bool crlf = first_lf != std::string::npos && first_lf > 0 && head[first_lf - 1] == '\r';

  std::string content;
  content.reserve(text.size() + 3);
  if (bom) content += "\xEF\xBB\xBF";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // CR LF becomes LF first
    if (c == '\n' && crlf) content += '\r';
    content += c;
    if (content.size() > kMaxTextBytes) return tl::make_unexpected(LibraryError::TooLarge);
  }

  // Through the folder handle the walk holds, so a folder swapped for a link meanwhile is not
  // followed; a note swapped for a link is replaced, never written through.
  auto written = platform::write_file_atomically_at(entry->dir.get(), entry->name, content);
  if (!written) {
    return tl::make_unexpected(written.error() == std::errc::permission_denied ? LibraryError::Busy : LibraryError::Io);
  }
  struct ::stat st {};
  if (::fstatat(entry->dir.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return tl::make_unexpected(LibraryError::Io);
  }
  return Outcome{"{\"status\":\"saved\",\"version\":" +
                     json_quote(file_version(st.st_mtim, static_cast<std::uint64_t>(st.st_size))) + "}",
                 " status=saved" + suffix_bytes};
}

}  // namespace olvarn::library
