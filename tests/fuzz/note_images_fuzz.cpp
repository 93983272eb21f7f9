// Note images: a picture the page sends as base64 goes into the note's ".images" folder only when
// it is strict standard base64 of a PNG, JPEG, GIF or WebP, under a fresh name that nothing held
// before, whole, with no temporary left beside it; and reading any entry that another program put
// in ".images" (a file of any bytes and name, a link, a folder, a pipe) either gives back exactly
// the file's bytes as a data URL of the kind its first bytes say, or refuses with the library's
// error, never waiting on a pipe nor following a link.
//
// Input: a byte that picks what the other program leaves in ".images" (a file, a link, a folder or
// a pipe), then messages split at 0x1E: the base64 the page sends, the bytes of the other
// program's entry, that entry's name, and a reference the page asks to read.
#include "library/library.hpp"
#include "library/library_paths.hpp"
#include "platform/atomic_file.hpp"
#include "platform/encoding.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz/fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace olvarn;
using library::LibraryError;

constexpr std::uint64_t kNow = 1'700'000'000'000;

// A kind's folder holding one note, made once.
const fs::path& notes() {
  static const fuzz::ScratchFolder folder("olvarn-fuzz-images");
  static const fs::path base = [] {
    const fs::path root = folder.path() / "Notes";
    fs::create_directories(root);
    std::ofstream(root / "note.md") << "# Pictures\n";
    return root;
  }();
  return base;
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string unquote(const std::string& json) {
  const auto value = nlohmann::json::parse(json, nullptr, false);
  FUZZ_CHECK(value.is_string());
  return value.get<std::string>();
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The page sends `data`: a new, whole image, or a refusal that leaves the folder as it was.
void check_save(std::string_view data) {
  const fs::path images = notes() / ".images";
  const auto before = entries(images);
  const auto saved = library::save_note_image(notes(), true, "note.md", data, kNow);
  const auto after = entries(images);
  for (const auto& name : after) FUZZ_CHECK(!platform::is_atomic_temporary_name(name));
  if (!saved) {
    FUZZ_CHECK(saved.error() == LibraryError::NotImage || saved.error() == LibraryError::TooLarge ||
               saved.error() == LibraryError::Exists);
    FUZZ_CHECK(after == before);
    return;
  }
  const std::string reference = unquote(saved->json);
  FUZZ_CHECK(reference.starts_with(".images/image-1700000000000"));
  const std::string name = reference.substr(8);
  FUZZ_CHECK(!before.contains(name) && after.contains(name) && after.size() == before.size() + 1);
  // The bytes on disk are the ones sent, and of the kind the name says.
  const std::string bytes = file_bytes(images / name);
  FUZZ_CHECK(platform::base64_encode(as_bytes(bytes)) == data);
  const auto kind = library::image_kind(as_bytes(bytes));
  FUZZ_CHECK(kind && name.ends_with("." + std::string(library::image_extension(*kind))));
  // And they read back as the same picture.
  const auto read = library::read_note_image(notes(), true, "note.md", reference);
  FUZZ_CHECK(read && unquote(read->json) == "data:" + std::string(library::image_mime(*kind)) + ";base64," + std::string(data));
}

// The page reads `src`: exactly the file's bytes, or a refusal.
void check_read(std::string_view src, const fs::path& entry) {
  const auto read = library::read_note_image(notes(), true, "note.md", src);
  if (!read) {
    FUZZ_CHECK(read.error() == LibraryError::NotFound || read.error() == LibraryError::NotImage ||
               read.error() == LibraryError::TooLarge || read.error() == LibraryError::Busy ||
               read.error() == LibraryError::Io);
    return;
  }
  // Only a plain file directly in ".images" is ever read.
  FUZZ_CHECK(src.starts_with(".images/") && src.find('/', 8) == std::string_view::npos);
  const fs::path path = notes() / std::string(src);
  struct ::stat st {};
  FUZZ_CHECK(::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode));
  const std::string bytes = file_bytes(path);
  const auto kind = library::image_kind(as_bytes(bytes));
  FUZZ_CHECK(kind);
  FUZZ_CHECK(unquote(read->json) ==
             "data:" + std::string(library::image_mime(*kind)) + ";base64," + platform::base64_encode(as_bytes(bytes)));
  (void)entry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t what = data[0];
  const auto messages = fuzz::split_messages(data + 1, size - 1);
  const auto message = [&](std::size_t i) { return i < messages.size() ? messages[i] : std::string_view(); };
  const fs::path images = notes() / ".images";
  std::error_code ec;
  fs::remove_all(images, ec);

  check_save(message(0));

  // What another program leaves in ".images", under a name of its own (when the system takes it).
  const std::string name(message(2).empty() ? std::string_view("x.png") : message(2));
  fs::create_directories(images, ec);
  const fs::path entry = images / name;
  const bool plain = name != "." && name != ".." && name.find('/') == std::string::npos &&
                     name.find('\0') == std::string::npos && name.size() <= 255;
  if (plain) {
    switch (what % 4) {
      case 0: std::ofstream(entry, std::ios::binary) << message(1); break;
      case 1: fs::create_symlink(notes() / "note.md", entry, ec); break;
      case 2: fs::create_directory(entry, ec); break;
      case 3: (void)::mkfifo(entry.c_str(), 0600); break;
    }
  }
  check_read(".images/" + name, entry);
  check_read(message(3), entry);
  // A picture saved beside what the other program left never replaces it. A name the system does
  // not take (a NUL in it, say) left nothing, and its path would name another file: a later save
  // may rightly take that one.
  if (!plain) {
    check_save(message(0));
    return 0;
  }
  const auto before = fs::symlink_status(entry, ec).type();
  check_save(message(0));
  FUZZ_CHECK(fs::symlink_status(entry, ec).type() == before);
  return 0;
}
