// The documents folder that user-dirs.dirs names.
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

namespace {

using olvarn::platform::user_dirs_documents;

TEST(UserDirs, DocumentsFolder) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {"below home", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", "/home/ada/Dokumente"},
      {"absolute", "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "/srv/docs"},
      {"without quotes", "XDG_DOCUMENTS_DIR=/srv/docs", "/srv/docs"},
      {"the first line counts", "XDG_DOCUMENTS_DIR=\"$HOME/A\"\nXDG_DOCUMENTS_DIR=\"$HOME/B\"\n", "/home/ada/A"},
      // The feature switched off: the home folder itself, however it is written.
      {"$HOME/ alone", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n", std::nullopt},
      {"$HOME alone", "XDG_DOCUMENTS_DIR=\"$HOME\"\n", std::nullopt},
      {"$HOME/.", "XDG_DOCUMENTS_DIR=\"$HOME/.\"\n", std::nullopt},
      {"the home folder written out", "XDG_DOCUMENTS_DIR=\"/home/ada/\"\n", std::nullopt},
      // "$HOME" is a variable only when a "/" or the end follows it.
      {"$HOME followed by letters", "XDG_DOCUMENTS_DIR=\"$HOMEX/docs\"\n", std::nullopt},
      {"relative", "XDG_DOCUMENTS_DIR=\"docs\"\n", std::nullopt},
      {"a NUL byte", std::string("XDG_DOCUMENTS_DIR=\"/srv/a\0b\"\n", 29), std::nullopt},
      {"a key that does not begin its line", " XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", std::nullopt},
      {"no line for it", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt},
      {"an empty file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = user_dirs_documents(c.text, "/home/ada");
    if (c.folder) {
      ASSERT_TRUE(folder);
      EXPECT_EQ(folder->string(), *c.folder);
    } else {
      EXPECT_FALSE(folder) << folder->string();
    }
  }
}

// user-dirs.dirs is read up to its bound: a documents line padded with comments to the bound is
// taken, one byte more and the usual folder is used.
TEST(UserDirs, AFileOverItsBoundCountsAsAbsent) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "olvarn-user-dirs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  fs::create_directories(root / "config");
  const auto restore = [](const char* name) {
    const char* was = std::getenv(name);
    return std::pair<const char*, std::optional<std::string>>(name, was ? std::optional<std::string>(was) : std::nullopt);
  };
  const auto saved = {restore("HOME"), restore("XDG_CONFIG_HOME")};
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  for (const std::size_t size : {olvarn::platform::kMaxUserDirsBytes, olvarn::platform::kMaxUserDirsBytes + 1}) {
    SCOPED_TRACE(size);
    std::string text = "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n#";
    text.resize(size - 1, 'x');
    text += '\n';
    std::ofstream(root / "config" / "user-dirs.dirs", std::ios::binary | std::ios::trunc) << text;
    const auto folder = olvarn::platform::documents_dir();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, size <= olvarn::platform::kMaxUserDirsBytes ? fs::path("/srv/docs") : root / "home" / "Documents");
  }
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  fs::remove_all(root);
}

// A folder an earlier version kept elsewhere moves once, and only into an empty place.
TEST(AdoptOldFolder, MovesTheOldFolderOnlyWhenTheNewPlaceIsFree) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "olvarn-adopt-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  const fs::path old_place = root / "data" / "com.vyr.app" / "logs";
  const fs::path new_place = root / "state" / "com.vyr.app" / "logs";
  const auto make = [](const fs::path& folder, const char* line) {
    fs::create_directories(folder);
    std::ofstream(folder / "vyr.log") << line;
  };
  const auto line_in = [](const fs::path& folder) {
    std::ifstream in(folder / "vyr.log");
    std::string line;
    std::getline(in, line);
    return line;
  };

  make(old_place, "old");
  EXPECT_TRUE(olvarn::platform::adopt_old_folder(old_place, new_place));
  EXPECT_EQ(line_in(new_place), "old");
  EXPECT_FALSE(fs::exists(old_place));

  // Once the new place exists, a folder that turns up at the old one stays where it is.
  make(old_place, "later");
  EXPECT_FALSE(olvarn::platform::adopt_old_folder(old_place, new_place));
  EXPECT_EQ(line_in(new_place), "old");
  EXPECT_EQ(line_in(old_place), "later");

  // No old folder, or a file in its place: nothing to take over.
  EXPECT_FALSE(olvarn::platform::adopt_old_folder(root / "none", root / "fresh"));
  EXPECT_FALSE(fs::exists(root / "fresh"));
  std::ofstream(root / "a-file") << "x";
  EXPECT_FALSE(olvarn::platform::adopt_old_folder(root / "a-file", root / "fresh"));
  EXPECT_TRUE(fs::is_regular_file(root / "a-file"));
  fs::remove_all(root);
}

}  // namespace
