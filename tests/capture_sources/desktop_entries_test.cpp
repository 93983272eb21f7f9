// Display names from desktop entries: which entry names an executable, and folder precedence.
#include "listening/sources/desktop_entries.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace olvarn::listening::sources {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh folder of its own, so entries written by one test are not seen by
// another. TearDown runs even when the test body stops at a failed assertion.
class EntryFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "olvarn-entries-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, which is why it needs the writable buffer
    // of a local string. A fatal failure here keeps the test body from running.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    root_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }
  void write(const std::string& relative, const std::string& text) {
    const fs::path file = root_ / relative;
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the next step reads the folder.
    std::ofstream(file) << text;
  }
  fs::path root_;
};

TEST_F(EntryFolders, EntriesNameExecutablesByTheirProgramOrWindowClass) {
  // The Name[de] line follows the plain Name and must not replace it.
  write("user/applications/noteplayer.desktop",
        "[Desktop Entry]\nType=Application\nName=Note Player\nName[de]=Notenspieler\nExec=noteplayer %U\n");
  // Has the same path below its folder as the system's gone.desktop, so Hidden=true here must also
  // suppress "Still There".
  write("user/applications/gone.desktop", "[Desktop Entry]\nType=Application\nName=Gone\nHidden=true\nExec=gone\n");
  write("sys/applications/noteplayer.desktop",
        "[Desktop Entry]\nType=Application\nName=System Copy\nExec=noteplayer\n");
  write("sys/applications/gone.desktop", "[Desktop Entry]\nType=Application\nName=Still There\nExec=gone\n");
  // The spaces around the equals sign and after the value must be trimmed. The program is the last
  // part of the quoted path, space included, so the lookup key is "vendor tool".
  write("sys/applications/vendor/tool.desktop",
        "[Desktop Entry]\nType=Application\nName = Vendor Tool \nExec=\"/opt/vendor/bin/Vendor Tool\" --new\n");
  // Both assignments after env have to be skipped to reach /usr/bin/envapp.
  write("sys/applications/envapp.desktop",
        "# a comment\n[Desktop Entry]\nType=Application\nName=Env App\nExec=env GDK_BACKEND=x11 A=1 /usr/bin/envapp\n");
  // Its file name sorts before webbrowse.desktop, so simply keeping the first entry in name order
  // would give "URL Handler".
  write("sys/applications/a-url-handler.desktop",
        "[Desktop Entry]\nType=Application\nName=URL Handler\nNoDisplay=true\nExec=webbrowse %u\n");
  write("sys/applications/webbrowse.desktop", "[Desktop Entry]\nType=Application\nName=Web Browse\nExec=webbrowse\n");
  // Its window class equals the program name realapp apart from case, and its file name sorts
  // first, yet the entry that runs realapp must win.
  write("sys/applications/a-wrapper.desktop",
        "[Desktop Entry]\nType=Application\nName=Wrapped\nExec=/usr/bin/run-real\nStartupWMClass=RealApp\n");
  write("sys/applications/realapp.desktop", "[Desktop Entry]\nType=Application\nName=Real App\nExec=realapp\n");
  write("sys/applications/classonly.desktop",
        "[Desktop Entry]\nType=Application\nName=Class Only\nExec=launch-it\nStartupWMClass=Classy\n");
  write("sys/applications/actions.desktop",
        "[Desktop Entry]\nType=Application\nName=Main\nExec=mainprog\n\n"
        "[Desktop Action new]\nName=New\nExec=otherprog\n");
  write("sys/applications/link.desktop", "[Desktop Entry]\nType=Link\nName=A Link\nExec=linked\n");
  // The file itself holds Two\sWords\\, where \s stands for a space and the doubled backslash for
  // a single one.
  write("sys/applications/escaped.desktop", "[Desktop Entry]\nType=Application\nName=Two\\sWords\\\\\nExec=esc\n");
  write("sys/applications/noname.desktop", "[Desktop Entry]\nType=Application\nExec=nameless\n");
  write("sys/applications/notes.txt", "[Desktop Entry]\nType=Application\nName=Not An Entry\nExec=txtprog\n");

  // Earlier folders take precedence. The folder "missing" is never created, so loading has to pass
  // over it and still reach the system folder.
  const auto names =
      DesktopEntryNames::load({root_ / "user/applications", root_ / "missing", root_ / "sys/applications"});
  struct Case {
    const char* exe;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"noteplayer", "Note Player"},    // the user's copy hides the system's
      {"NotePlayer", "Note Player"},    // ASCII case ignored
      {"gone", std::nullopt},           // hidden by the user, also in later folders
      {"vendor tool", "Vendor Tool"},   // a quoted program path in a subfolder
      {"envapp", "Env App"},            // the program run by env
      {"env", std::nullopt},
      {"webbrowse", "Web Browse"},      // a menu entry beats a NoDisplay one
      {"realapp", "Real App"},          // a program beats a window class
      {"classy", "Class Only"},         // the window class alone
      {"mainprog", "Main"},
      {"otherprog", std::nullopt},      // actions are not entries
      {"linked", std::nullopt},         // not an application
      {"esc", "Two Words\\"},
      {"nameless", std::nullopt},
      {"txtprog", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(names.name_for(c.exe), c.name);
  }
}

// Changes the environment of the whole process, so the old values are put back at the end. The
// checks are EXPECT rather than ASSERT so that a mismatch still reaches the restore calls.
TEST_F(EntryFolders, TheFoldersFollowTheXdgVariables) {
  // Copies the value, because a later setenv may invalidate the pointer from getenv. An empty
  // optional means the variable was unset, which restore treats differently from set but empty.
  const auto keep = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto restore = [](const char* name, const std::optional<std::string>& v) {
    if (v) {
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  };
  const auto old_home = keep("XDG_DATA_HOME");
  const auto old_dirs = keep("XDG_DATA_DIRS");
  setenv("XDG_DATA_HOME", (root_ / "home").c_str(), 1);
  // Of the four parts, "relative" and the empty one between the two colons must be dropped, and
  // the trailing slash of "b/" must not show in the result.
  setenv("XDG_DATA_DIRS", ("relative:" + (root_ / "a").string() + "::" + (root_ / "b/").string()).c_str(), 1);
  EXPECT_EQ(DesktopEntryNames::default_folders(),
            (std::vector<fs::path>{root_ / "home/applications", root_ / "a/applications", root_ / "b/applications"}));
  unsetenv("XDG_DATA_DIRS");
  EXPECT_EQ(DesktopEntryNames::default_folders(),
            (std::vector<fs::path>{root_ / "home/applications", "/usr/local/share/applications",
                                   "/usr/share/applications"}));
  restore("XDG_DATA_HOME", old_home);
  restore("XDG_DATA_DIRS", old_dirs);
}

TEST(ExecArguments, QuotingIsUndone) {
  struct Case {
    const char* exec;
    std::vector<std::string> args;
  };
  // Once the C++ escapes are removed, the fourth input is one quoted argument in which a backslash
  // protects the quotes, the backslash and the dollar sign. An unterminated quote loses only its
  // own argument, so "a" is kept.
  const Case cases[] = {
      {"a b", {"a", "b"}},
      {"  a\t b  ", {"a", "b"}},
      {"\"a b\" c", {"a b", "c"}},
      {"\"say \\\"hi\\\" \\\\ \\$x\"", {"say \"hi\" \\ $x"}},
      {"a \"unterminated", {"a"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exec);
    EXPECT_EQ(exec_arguments(c.exec), c.args);
  }
}

}  // namespace
}  // namespace olvarn::listening::sources
