// Library names and paths: a relative path the page sends is split into at most eight valid names
// that join back to the same text; a name that passes never holds a separator, a reserved device
// name or a dot or space at either end; walking the names inside a folder never leaves it and
// never passes a link; a file's text keeps its lines and holds no byte-order mark, NUL or invalid
// UTF-8.
#include "library/library_paths.hpp"
#include "library/text_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace olvarn::library;

// A kind's folder with a note, a sub-folder and a link out of the folder, made once.
const fs::path& fixture() {
  static const olvarn::fuzz::ScratchFolder folder("olvarn-fuzz-library");
  static const fs::path base = [] {
    const fs::path root = folder.path();
    fs::create_directories(root / "Work" / "Plans");
    std::ofstream(root / "Work" / "q3.md") << "# Q3\n";
    fs::create_directory_symlink("/", root / "Out");
    fs::create_directory_symlink(root / "Work", root / "Work" / "Again");
    return root;
  }();
  return base;
}

void check_name(std::string_view name) {
  if (!is_valid_name(name)) return;
  FUZZ_CHECK(!name.empty() && name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos);
  FUZZ_CHECK(name.front() != '.' && name.back() != '.' && name.front() != ' ' && name.back() != ' ');
  FUZZ_CHECK(!is_reserved_name(name));
  FUZZ_CHECK(is_utf8(name) && olvarn::fuzz::is_utf8_text(name));
  for (const char c : name) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
}

void check_path(std::string_view path) {
  for (const bool allow_empty : {false, true}) {
    const auto parts = split_relative_path(path, allow_empty);
    if (!parts) continue;
    FUZZ_CHECK(parts->size() <= kMaxComponents);
    FUZZ_CHECK(!parts->empty() || (allow_empty && path.empty()));
    for (const auto& part : *parts) FUZZ_CHECK(is_valid_name(part));
    FUZZ_CHECK(join_components(*parts) == path);
    if (!parts->empty()) {
      FUZZ_CHECK(child_components(parent_components(*parts), parts->back()) == *parts);
    }

    const auto entry = walk_components(fixture(), *parts);
    if (entry) {
      FUZZ_CHECK(entry->dir.valid());
      FUZZ_CHECK(!S_ISLNK(entry->st.st_mode));
      const fs::path relative = entry->path.lexically_relative(fixture());
      FUZZ_CHECK(!relative.empty() && *relative.begin() != "..");
      // Through its held folder the entry is the very one that was checked.
      struct ::stat st {};
      FUZZ_CHECK(::fstatat(entry->dir.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0);
      FUZZ_CHECK(st.st_ino == entry->st.st_ino);
    } else {
      FUZZ_CHECK(entry.error() == LibraryError::NotFound || entry.error() == LibraryError::Io);
    }
  }
  const auto note = parse_note_path(path);
  if (note) {
    FUZZ_CHECK(!note->empty() && is_markdown_name(note->back()));
    FUZZ_CHECK(join_components(*note) == path);
  } else {
    FUZZ_CHECK(note.error() == LibraryError::NotFound);
  }
}

void check_text_rules(std::string_view bytes) {
  const auto text = check_text(bytes);
  if (!text) return;
  FUZZ_CHECK(text->rfind("\xEF\xBB\xBF", 0) != 0 || bytes.rfind("\xEF\xBB\xBF\xEF\xBB\xBF", 0) == 0);
  FUZZ_CHECK(text->find('\0') == std::string::npos);
  // CR LF became LF: every line end is kept, one byte shorter each.
  const auto lines = [](std::string_view t) { return std::count(t.begin(), t.end(), '\n'); };
  FUZZ_CHECK(lines(*text) == lines(bytes));
  FUZZ_CHECK(is_utf8(*text) && olvarn::fuzz::is_utf8_text(*text));
  FUZZ_CHECK(text->size() <= bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  check_text_rules(all);
  for (std::string_view piece : olvarn::fuzz::split_messages(data, size)) {
    check_name(piece);
    check_path(piece);
  }
  return 0;
}
