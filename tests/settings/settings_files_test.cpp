/*
 * Checks how settings are read from small files in a temporary folder, above all input that must
 * be refused: there the readers fall back to the setting's default and report no error. The table
 * tests send contents through `file_for`, which reuses one path, so a case has to be read before
 * the next is made. Later tests cover paths that hold no regular file, the size bound, and round
 * trips from `settings_text` through `write_settings_file` to the readers. The folder tests change
 * the environment step by step, so each expectation depends on the `set_env` calls before it.
 */
#include "settings/settings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <tuple>

#include "settings/atomic_write.hpp"
#include "support.hpp"

namespace olvarn::settings::testing {
namespace {

// Put before otherwise valid JSON in the tables: the readers do not skip the mark, so the whole
// file counts as malformed.
const std::string kBom = "\xEF\xBB\xBF";

// One row of a table for a setting that is a single word. The expected value is an int so that
// rows for different enums can share the type; the tests cast the reader's result to match.
struct WordCase {
  std::optional<std::string> content;  // no file when nullopt
  int expected;
};

class SettingsFiles : public TempFolder {
 protected:
  // The file for a case: a missing one, or one holding the content.
  fs::path file_for(const std::optional<std::string>& content) {
    const fs::path file = dir_ / "setting.json";
    // Without this, a case with no content would find the previous case's file and test that
    // instead of a missing one.
    fs::remove_all(file);
    if (content) write("setting.json", *content);
    return file;
  }
};

TEST_F(SettingsFiles, DetectionModeReader) {
  // These must equal the numeric values of the `DetectionMode` enumerators, as the results are
  // compared after a cast to int.
  const int off = 0, assist = 1, autom = 2;
  // `Assist` is the default, so rows expecting it cannot tell a refusal from an accepted "assist";
  // the `off` and `autom` rows show that a form is really parsed. The last row gives its length,
  // 6, to keep the trailing NUL: built from the bare literal, the string would end after the 5
  // characters of a valid "off".
  const WordCase cases[] = {
      {std::nullopt, assist},
      {"\"off\"", off},
      {"\"assist\"", assist},
      {"\"auto\"", autom},
      {"\"off\"\n", off},
      {" \t\r\n\"auto\"\r\n ", autom},
      {"\"\\u0061uto\"", autom},          // escapes are decoded first
      {"{\"auto\": null}", autom},        // the object form of the same word
      {"{ \"off\" : null }", off},
      {"", assist},
      {"assist", assist},                  // not JSON
      {"\"Auto\"", assist},                // words are case-sensitive
      {"\"auto\" more", assist},           // text after the value
      {"\"auto\"\"off\"", assist},
      {"\"auto\"\x0b", assist},            // vertical tab is not JSON white space
      {"\"auto\" // comment", assist},
      {kBom + "\"off\"", assist},          // byte-order mark
      {"{\"auto\": 1}", assist},
      {"{\"auto\": null, \"off\": null}", assist},
      {"{\"auto\": null, \"auto\": null}", assist},  // a repeated member
      {"{\"detect\": null}", assist},
      {"[\"auto\"]", assist},
      {"2", assist},
      {"null", assist},
      {"\"off\xff\"", assist},             // not UTF-8
      {std::string("\"off\"\0", 6), assist},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("<missing>"));
    EXPECT_EQ(static_cast<int>(read_detection_mode(file_for(c.content))), c.expected);
  }
}

TEST_F(SettingsFiles, FocusBehaviorReader) {
  const int hide = 0, keep = 1;
  const WordCase cases[] = {
      {std::nullopt, hide},
      {"", hide},
      {"\"hide\"", hide},
      {"\n  \"keepVisible\"  \n\n", keep},
      {"{\"keepVisible\":null}", keep},
      {"\"keepvisible\"", hide},
      {"\"keep-visible\"", hide},
      {"{\"keepVisible\":\"yes\"}", hide},
      {"true", hide},
      {kBom + "\"keepVisible\"", hide},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("<missing>"));
    EXPECT_EQ(static_cast<int>(read_focus_behavior(file_for(c.content))), c.expected);
  }
}

TEST_F(SettingsFiles, LibraryFoldersReader) {
  // Separate expectations for the two folders, since one can be dropped while the other is kept.
  // An empty `notes` or `scripts` means no choice.
  struct Case {
    std::optional<std::string> content;
    std::optional<std::string> notes;
    std::optional<std::string> scripts;
  };
  const std::nullopt_t none = std::nullopt;
  // Two kinds of bad input differ here. A string that is not an absolute path loses just its own
  // choice: notes "Notes" with scripts "/s" still gives "/s". A fault in type or structure loses
  // both: notes 5 with scripts "/s" gives nothing. Repeated members count as such a fault even
  // under an unknown name like "x", but not inside the value of a skipped member. The array form
  // goes by position, notes first, and may stop early.
  const Case cases[] = {
      {none, none, none},
      {"{\"notes\":\"/home/u/Notes\",\"scripts\":null}", "/home/u/Notes", none},
      {"{\"notes\":\"/n\",\"extra\":[1,{\"a\":2,\"a\":3}],\"scripts\":\"/s\"}", "/n", "/s"},  // skipped member
      {"{\"scripts\":\"/s\"}", none, "/s"},
      {"{}", none, none},
      {"{\"notes\":\"Notes\",\"scripts\":\"/s\"}", none, "/s"},  // a relative path is no choice
      {"{\"notes\":\"\",\"scripts\":\"~/Scripts\"}", none, none},
      {"{\"notes\":\"./n\",\"scripts\":\"s/t\"}", none, none},
      {"{\"notes\":\"/a\",\"notes\":\"/b\",\"scripts\":\"/s\"}", none, none},  // repeated member
      {"{\"x\":1,\"x\":2,\"scripts\":\"/s\"}", none, none},
      {"{\"notes\":5,\"scripts\":\"/s\"}", none, none},
      {"{\"notes\":[\"/n\"]}", none, none},
      {"[\"/n\",\"/s\"]", "/n", "/s"},
      {"[null,\"/s\"]", none, "/s"},
      {"[\"/n\"]", "/n", none},
      {"[]", none, none},
      {"[\"/n\",\"/s\",null]", none, none},  // a third value
      {"[5]", none, none},
      {"\"/n\"", none, none},
      {"null", none, none},
      {kBom + "{\"notes\":\"/n\"}", none, none},
      {"{\"notes\":\"/n\"} {}", none, none},
      {"{\"notes\":\"/n\"", none, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("<missing>"));
    const FolderChoices got = read_library_folders(file_for(c.content));
    const FolderChoices expected{c.notes ? std::optional<fs::path>(*c.notes) : std::nullopt,
                                 c.scripts ? std::optional<fs::path>(*c.scripts) : std::nullopt};
    // Compared one by one so that a failure shows which folder is wrong.
    EXPECT_EQ(got.notes, expected.notes);
    EXPECT_EQ(got.scripts, expected.scripts);
  }
}

TEST_F(SettingsFiles, UnreadableFilesGiveDefaults) {
  // A folder under a settings file's name: the path exists but has no text to read.
  fs::create_directories(dir_ / "folder.json");
  EXPECT_EQ(read_detection_mode(dir_ / "folder.json"), DetectionMode::Assist);
  EXPECT_EQ(read_focus_behavior(dir_ / "folder.json"), FocusBehavior::Hide);
  EXPECT_EQ(read_library_folders(dir_ / "folder.json"), FolderChoices{});
  // Reading creates nothing, not even the missing folder of a missing file.
  EXPECT_EQ(read_detection_mode(dir_ / "absent" / kQuestionDetectionFile), DetectionMode::Assist);
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

TEST_F(SettingsFiles, APathThatIsNotARegularFileIsAbsent) {
  // A named pipe with no writer: opening it to read would wait for one for ever.
  const fs::path pipe = dir_ / "pipe.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Run on its own thread so that a blocked reader cannot hang the test. The braces evaluate the
  // three reads from left to right, so at most one of them waits on the pipe at a time.
  auto read_all = std::async(std::launch::async, [&] {
    return std::tuple{read_detection_mode(pipe), read_focus_behavior(pipe), read_library_folders(pipe)};
  });
  // Recorded before the loop below releases any reader; afterwards the future becomes ready even
  // if a reader had blocked.
  const bool finished = read_all.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Let blocked readers go, one for each reader at most: a writer that comes and leaves ends a wait.
  for (int i = 0; i < 3 && read_all.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready; ++i) {
    // With O_NONBLOCK this open fails at once when no reader has the pipe open, where a plain open
    // would itself wait. A negative descriptor is therefore expected at times and skipped.
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  const auto [mode, focus, folders] = read_all.get();
  EXPECT_TRUE(finished) << "a reader waited on the named pipe";
  EXPECT_EQ(mode, DetectionMode::Assist);
  EXPECT_EQ(focus, FocusBehavior::Hide);
  EXPECT_EQ(folders, FolderChoices{});
}

// A file is read up to its bound and no further: a value the readers take, padded with JSON white
// space to the bound, is read; one byte more and the file gives the default, as does the shortcuts'
// file through the same reader.
TEST_F(SettingsFiles, AFileOverItsBoundGivesTheDefault) {
  // Gives a text of exactly `size` bytes. `resize` would cut a value longer than that, so the
  // bound has to exceed the values used here.
  const auto padded = [](std::string value, std::size_t size) {
    value.resize(size, ' ');
    return value;
  };
  const std::string bindings = R"({"toggleFocus":"Ctrl+Alt+K"})";
  for (const std::size_t size : {kMaxSettingsFileBytes, kMaxSettingsFileBytes + 1}) {
    SCOPED_TRACE(size);
    const bool within = size <= kMaxSettingsFileBytes;
    EXPECT_EQ(read_detection_mode(file_for(padded("\"auto\"", size))), within ? DetectionMode::Auto : DetectionMode::Assist);
    EXPECT_EQ(read_focus_behavior(file_for(padded("\"keepVisible\"", size))),
              within ? FocusBehavior::KeepVisible : FocusBehavior::Hide);
    const FolderChoices chosen{.notes = fs::path("/srv/notes"), .scripts = std::nullopt};
    EXPECT_EQ(read_library_folders(file_for(padded(R"({"notes":"/srv/notes","scripts":null})", size))),
              within ? chosen : FolderChoices{});
    // This reader hands back the text itself, so a file over the bound shows as a missing value,
    // not as a default.
    const auto text = read_settings_file(file_for(padded(bindings, size)));
    EXPECT_EQ(text.has_value(), within);
    if (text) {
      // Just the start is compared, because the file goes on with padding up to the bound.
      EXPECT_TRUE(text->starts_with(bindings));
    }
  }
}

TEST_F(SettingsFiles, WrittenTextIsWhatTheReadersAccept) {
  EXPECT_EQ(settings_text(DetectionMode::Assist), "\"assist\"");
  EXPECT_EQ(settings_text(FocusBehavior::KeepVisible), "\"keepVisible\"");
  EXPECT_EQ(settings_text(FolderChoices{"/home/u/My Notes", std::nullopt}),
            "{\"notes\":\"/home/u/My Notes\",\"scripts\":null}");

  const fs::path settings = dir_ / "config" / "com.vyr.app";
  // The three modes overwrite one file in turn, so a write that left the old content would show at
  // the next read. `Off` and `Auto` carry the proof, as `Assist` is also what a failed read gives.
  for (auto mode : {DetectionMode::Off, DetectionMode::Assist, DetectionMode::Auto}) {
    ASSERT_TRUE(write_settings_file(settings / kQuestionDetectionFile, settings_text(mode)));
    EXPECT_EQ(read_detection_mode(settings / kQuestionDetectionFile), mode);
  }
  // `Hide` comes second because it is the default: read after `KeepVisible`, it shows that the
  // file was replaced.
  for (auto behavior : {FocusBehavior::KeepVisible, FocusBehavior::Hide}) {
    ASSERT_TRUE(write_settings_file(settings / kFocusBehaviorFile, settings_text(behavior)));
    EXPECT_EQ(read_focus_behavior(settings / kFocusBehaviorFile), behavior);
  }
  // The quotes must be escaped in the JSON and the two-byte UTF-8 letter kept intact for the paths
  // to come back equal.
  const FolderChoices choices{"/data/notes \"quoted\" \xc3\xa9", "/data/scripts"};
  ASSERT_TRUE(write_settings_file(settings / kLibraryFoldersFile, settings_text(choices)));
  EXPECT_EQ(read_library_folders(settings / kLibraryFoldersFile), choices);
}

TEST_F(SettingsFiles, SettingsFolderIsTheConfigFolderJoinedWithTheIdentifier) {
  set_env("XDG_CONFIG_HOME", (dir_ / "cfg").string());
  EXPECT_EQ(settings_dir("com.vyr.app"), dir_ / "cfg" / "com.vyr.app");
  EXPECT_EQ(settings_dir("com.vyr.app.dev"), dir_ / "cfg" / "com.vyr.app.dev");

  set_env("XDG_CONFIG_HOME", "relative/cfg");  // only an absolute folder counts
  // The fallback for a refused XDG_CONFIG_HOME: `.config` under this folder.
  set_env("HOME", (dir_ / "home").string());
  EXPECT_EQ(settings_dir("com.vyr.app"), dir_ / "home" / ".config" / "com.vyr.app");

  set_env("XDG_CONFIG_HOME", std::nullopt);
  set_env("HOME", std::nullopt);
  auto missing = settings_dir("com.vyr.app");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not locate Olvarn's settings.");
}

TEST_F(SettingsFiles, LibraryRootPrefersDocumentsThenLocalDataThenTemp) {
  const fs::path home = dir_ / "home";
  set_env("HOME", home.string());
  set_env("XDG_CONFIG_HOME", std::nullopt);
  set_env("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(library_root("com.vyr.app", "Olvarn"), home / "Documents" / "Olvarn");
  // Every identifier shares the one documents folder.
  EXPECT_EQ(library_root("com.vyr.app.dev", "Olvarn"), home / "Documents" / "Olvarn");

  // An ofstream does not create missing parent folders, so this has to come before the write.
  fs::create_directories(home / ".config");
  // The temporary stream is closed at the end of this statement, so the line is on file before
  // `library_root` looks for it. `$HOME` in it stands for the `home` folder set above.
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
  EXPECT_EQ(library_root("com.vyr.app", "Olvarn"), home / "Dokumente" / "Olvarn");

  set_env("HOME", std::nullopt);  // no documents folder can be determined
  set_env("XDG_DATA_HOME", (dir_ / "data").string());
  // Unlike the documents folder, the data folder has a part for each identifier.
  EXPECT_EQ(library_root("com.vyr.app.dev", "Olvarn"), dir_ / "data" / "com.vyr.app.dev" / "Olvarn");

  set_env("XDG_DATA_HOME", std::nullopt);
  fs::create_directories(dir_ / "tmp");
  set_env("TMPDIR", (dir_ / "tmp").string());
  // The last resort leaves the identifier out again.
  EXPECT_EQ(library_root("com.vyr.app", "Olvarn"), dir_ / "tmp" / "Olvarn");
  EXPECT_FALSE(fs::exists(dir_ / "tmp" / "Olvarn"));  // the root is not created here
}

}  // namespace
}  // namespace olvarn::settings::testing
