// The documents folder that user-dirs.dirs names.
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

}  // namespace
