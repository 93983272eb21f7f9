// The library listing: whatever another program leaves in a kind's folder (files, folders, links,
// pipes, under any names and as deep as it likes), the walk lists exactly the plain folders and
// Markdown files whose every name is valid, within the depth the library allows, once each, never
// through a link, as one JSON object.
//
// Input: messages split at 0x1E, each one entry to make: a byte that picks a file, a folder, a
// link or a pipe, then its path below the folder, names split at '/'.
#include "library/library.hpp"
#include "library/library_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace olvarn;

const fs::path& scratch() {
  static const fuzz::ScratchFolder folder("olvarn-fuzz-listing");
  return folder.path();
}

// A name the system takes: not empty, no '/', no NUL, not "." or "..", at most 255 bytes.
bool makeable(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::vector<std::string> names_of(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    out.emplace_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// What the walk must list: every entry below `dir` (at `depth` names) that is a plain folder or a
// Markdown file under valid names all the way down, within the depth bound.
void expected_entries(const fs::path& dir, const std::string& prefix, std::size_t depth, std::set<std::string>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!library::is_valid_name(name)) continue;
    struct ::stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      if (depth + 1 > library::kMaxComponents - 1) continue;
      out.insert(path);
      expected_entries(it->path(), path, depth + 1, out);
    } else if (S_ISREG(st.st_mode) && library::is_markdown_name(name) && depth + 1 <= library::kMaxComponents) {
      out.insert(path);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;  // a few dozen entries say everything a larger tree would
  const fs::path root = scratch() / "Notes";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);

  std::size_t made = 0;
  for (std::string_view message : fuzz::split_messages(data, size)) {
    if (message.empty() || made == 64) continue;
    const std::uint8_t what = static_cast<std::uint8_t>(message.front());
    const auto names = names_of(message.substr(1));
    bool ok = true;
    for (const auto& name : names) ok = ok && makeable(name);
    if (!ok || names.size() > library::kMaxComponents + 2) continue;
    fs::path entry = root;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) entry /= names[i];
    fs::create_directories(entry, ec);
    entry /= names.back();
    switch (what % 5) {
      case 0: std::ofstream(entry, std::ios::binary) << "# " << made; break;
      case 1: fs::create_directory(entry, ec); break;
      case 2: fs::create_directory_symlink(root, entry, ec); break;  // a link back up: a loop if followed
      case 3: fs::create_symlink(scratch(), entry, ec); break;        // a link out of the folder
      case 4: (void)::mkfifo(entry.c_str(), 0600); break;
    }
    ++made;
  }

  const auto listed = library::walk_library(root, true);
  FUZZ_CHECK(listed.has_value());
  const auto value = nlohmann::json::parse(listed->json, nullptr, false);
  FUZZ_CHECK(value.is_object() && value.size() == 2 && value["entries"].is_array() && value["truncated"].is_boolean());
  std::set<std::string> seen;
  for (const auto& item : value["entries"]) {
    FUZZ_CHECK(item.is_object() && item["path"].is_string() && item["kind"].is_string());
    const std::string path = item["path"].get<std::string>();
    FUZZ_CHECK(seen.insert(path).second);
    const auto names = names_of(path);
    FUZZ_CHECK(names.size() <= library::kMaxComponents);
    for (const auto& name : names) FUZZ_CHECK(library::is_valid_name(name));
    // Never a link nor anything but a folder or a Markdown file.
    struct ::stat st {};
    FUZZ_CHECK(::lstat((root / path).c_str(), &st) == 0);
    if (item["kind"] == "folder") {
      FUZZ_CHECK(S_ISDIR(st.st_mode));
    } else {
      FUZZ_CHECK(item["kind"] == "file" && S_ISREG(st.st_mode) && library::is_markdown_name(names.back()));
    }
  }
  FUZZ_CHECK(seen.size() <= library::kMaxListing);
  if (!value["truncated"].get<bool>()) {
    std::set<std::string> expected;
    expected_entries(root, "", 0, expected);
    FUZZ_CHECK(seen == expected);
  }
  return 0;
}
