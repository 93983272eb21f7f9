// Making the program the desktop's handler of its links: the entry, the handler cache and the
// default, checked with the desktop's own tools (GIO, xdg-mime, the database tool) reading what
// was written.
#include "platform/scheme_handler.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using olvarn::platform::EntryOutcome;
using olvarn::platform::SchemeHandler;

// Each test gets a throwaway tree with its own data, config and program folders, registers the
// program there, and checks the entry, the handler cache and the defaults list that result. Some
// checks read the files and the returned outcome; others run real desktop tools whose environment
// points into the tree, so the user's own settings stay out of it. The handler description is
// built anew at each registration, so a test can move the program and register again. The
// template's Exec holds a bare command name, which lets a test see that the full path took its
// place.
constexpr const char* kTemplate =
    "[Desktop Entry]\nType=Application\nName=Olvarn\nExec=olvarn %u\nIcon=com.vyr.app\n"
    "MimeType=x-scheme-handler/com.vyr.app;\n";

// A file that cannot be opened reads as empty text, so a missing file shows up as a failed
// comparison, and a caller can poll for one that is still to come.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces what the file held and creates missing parent folders. The stream is a temporary, so
// the text is flushed and closed before the next statement reads it.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The standard output of a command run with the folders of `home` as the desktop's.
std::string run(const std::string& command) {
  std::string out;
  // The command goes through the shell, so its quoting and redirections work. The exit status is
  // dropped: a tool that fails without output gives an empty string.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// The "[MIME Cache]" lines as types and the ids that handle them.
std::map<std::string, std::set<std::string>> cache_of(const fs::path& file) {
  // Sets make the order of the ids irrelevant when two caches are compared.
  std::map<std::string, std::set<std::string>> types;
  std::istringstream in(read(file));
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    // The group header has no equals sign and is skipped here.
    if (eq == std::string::npos) continue;
    std::istringstream ids(line.substr(eq + 1));
    // The closing semicolon adds no empty id: "a.desktop;b.desktop;" gives two.
    for (std::string id; std::getline(ids, id, ';');) types[line.substr(0, eq)].insert(id);
  }
  return types;
}

// Holds the paths of one test's tree. The applications and config folders are only named, not
// created, so a first registration starts without them.
class SchemeHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "olvarn-scheme-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in the string itself, so root can be taken from
    // it only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    apps = root / "data" / "applications";
    mimeapps = root / "config" / "mimeapps.list";
    program = root / "bin" / "olvarn";
    write(program, "#!/bin/sh\n");
    fs::permissions(program, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(root); }

  // Reads `program` at the time of the call, so a test that assigns a new path gets a handler for
  // that path from then on.
  [[nodiscard]] SchemeHandler handler() const {
    return {.desktop_id = "com.vyr.app.desktop", .entry_template = kTemplate, .executable = program,
            .schemes = {"com.vyr.app"}};
  }
  // Uses the form of the registration that is given one defaults file. The test of the user's own
  // handler passes a lookup over several lists instead.
  auto registered() const { return olvarn::platform::register_scheme_handler(handler(), apps, mimeapps); }
  // A desktop tool run with this test's folders as the user's.
  [[nodiscard]] std::string tool(const std::string& command) const {
    // The data search path names a folder that is not there, so entries installed on the machine
    // cannot answer. The command follows the assignments of env, so a caller may begin it with
    // more of them, and a desktop name given that way takes effect despite the -u.
    return run("env -u XDG_CURRENT_DESKTOP XDG_DATA_HOME='" + (root / "data").string() + "' XDG_CONFIG_HOME='" +
               (root / "config").string() + "' XDG_DATA_DIRS='" + (root / "none").string() + "' " + command +
               " 2>/dev/null");
  }

  fs::path root, apps, mimeapps, program;
};

TEST_F(SchemeHandlerTest, AFirstStartMakesTheProgramTheDefaultTheDesktopToolsFind) {
  auto done = registered();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->entry, EntryOutcome::Written);
  EXPECT_TRUE(done->cache_written);
  EXPECT_TRUE(done->default_written);

  const auto entry = read(apps / "com.vyr.app.desktop");
  // The line breaks in the searched text make this a match of the whole line, not of a part of a
  // longer one.
  EXPECT_NE(entry.find("\nExec=" + program.string() + " %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nX-Olvarn-Registered=true\n"), std::string::npos) << entry;
  EXPECT_EQ(entry.find("Exec=olvarn"), std::string::npos) << "the template's Exec stays behind";
  EXPECT_EQ(tool("xdg-mime query default x-scheme-handler/com.vyr.app"), "com.vyr.app.desktop\n");
  EXPECT_NE(tool("gio mime x-scheme-handler/com.vyr.app").find("Default application for “x-scheme-handler/com.vyr.app”: "
                                                               "com.vyr.app.desktop"),
            std::string::npos);
  // Comparing the whole map also rules out further types and further handlers.
  EXPECT_EQ(cache_of(apps / "mimeinfo.cache"),
            (std::map<std::string, std::set<std::string>>{{"x-scheme-handler/com.vyr.app", {"com.vyr.app.desktop"}}}));
}

TEST_F(SchemeHandlerTest, ASecondStartWritesNothing) {
  ASSERT_TRUE(registered());
  // A file replaced by a new one has another inode number even when the text is the same, which a
  // comparison of contents would miss.
  struct stat before[3] = {};
  const fs::path files[3] = {apps / "com.vyr.app.desktop", apps / "mimeinfo.cache", mimeapps};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::stat(files[i].c_str(), &before[i]), 0);
  auto again = registered();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->entry, EntryOutcome::Unchanged);
  EXPECT_FALSE(again->cache_written);
  EXPECT_FALSE(again->default_written);
  for (int i = 0; i < 3; ++i) {
    struct stat after {};
    ASSERT_EQ(::stat(files[i].c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before[i].st_ino) << files[i] << " was replaced";
  }
}

// The marker line decides whose entry it is: with it the entry is rewritten for the current
// program, without it the text must stay byte for byte.
TEST_F(SchemeHandlerTest, OurEntryFollowsTheProgramAndSomeoneElsesIsKept) {
  struct Case {
    const char* name;
    std::string existing;
    EntryOutcome outcome;
  };
  const Case cases[] = {
      {"our entry for a program that moved",
       "[Desktop Entry]\nType=Application\nExec=/old/place/olvarn %u\nX-Olvarn-Registered=true\n", EntryOutcome::Written},
      {"the user's own copy", "[Desktop Entry]\nType=Application\nName=Mine\nExec=/opt/mine %u\n", EntryOutcome::Foreign},
      {"a marker only inside another line", "[Desktop Entry]\nName=X-Olvarn-Registered=true later\n", EntryOutcome::Foreign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the entry is reset between cases; the defaults list written for the first case is still
    // there for the later ones.
    write(apps / "com.vyr.app.desktop", c.existing);
    auto done = registered();
    // Finding a foreign entry is an outcome, not an error, so the registration still succeeds.
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->entry, c.outcome);
    const auto now = read(apps / "com.vyr.app.desktop");
    if (c.outcome == EntryOutcome::Foreign) {
      EXPECT_EQ(now, c.existing);
    } else {
      EXPECT_NE(now.find("Exec=" + program.string() + " %u"), std::string::npos) << now;
    }
    // Either way the links go to the entry of that name.
    EXPECT_NE(read(mimeapps).find("[Default Applications]\nx-scheme-handler/com.vyr.app=com.vyr.app.desktop;\n"),
              std::string::npos);
  }

  // A link in the entry's place is someone else's too, and so is the file it points at.
  fs::remove(apps / "com.vyr.app.desktop");
  // The target carries the marker, so following the link would make it look like our entry. The
  // expected Foreign shows that the link itself decides.
  write(root / "elsewhere.desktop", "[Desktop Entry]\nExec=/x\nX-Olvarn-Registered=true\n");
  fs::create_symlink(root / "elsewhere.desktop", apps / "com.vyr.app.desktop");
  auto linked = registered();
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(linked->entry, EntryOutcome::Foreign);
  EXPECT_TRUE(fs::is_symlink(apps / "com.vyr.app.desktop"));
  EXPECT_EQ(read(root / "elsewhere.desktop"), "[Desktop Entry]\nExec=/x\nX-Olvarn-Registered=true\n");
}

TEST_F(SchemeHandlerTest, TheDefaultsFileKeepsEveryOtherLine) {
  // The old default names an entry that is not installed in this tree, so the program may take the
  // scheme over.
  write(mimeapps,
        "# chosen by hand\n[Default Applications]\ntext/html=firefox.desktop\n"
        "x-scheme-handler/com.vyr.app=old-build.desktop;\n\n[Removed Associations]\nimage/png=gimp.desktop;\n");
  auto done = registered();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->default_written);
  const auto text = read(mimeapps);
  EXPECT_NE(text.find("# chosen by hand"), std::string::npos) << text;
  EXPECT_NE(text.find("text/html=firefox.desktop"), std::string::npos) << text;
  EXPECT_NE(text.find("[Removed Associations]\nimage/png=gimp.desktop;"), std::string::npos) << text;
  // Our id goes in front and the earlier one stays behind it in the list.
  EXPECT_NE(text.find("x-scheme-handler/com.vyr.app=com.vyr.app.desktop;old-build.desktop;"), std::string::npos) << text;

  // A file the desktop's own parser refuses is not rewritten.
  const std::string broken = "[Default Applications]\nthis line has no equals sign\n";
  write(mimeapps, broken);
  // The registration as a whole reports failure here, not just a default left unwritten.
  EXPECT_FALSE(registered());
  EXPECT_EQ(read(mimeapps), broken);
}

TEST_F(SchemeHandlerTest, TheCacheMatchesTheDesktopDatabaseTool) {
  // These entries cover two types in one entry, a subfolder, no MimeType at all, a hidden entry, a
  // file with another extension and one that cannot be parsed.
  write(apps / "a.desktop", "[Desktop Entry]\nType=Application\nName=A\nExec=a\nMimeType=text/plain;image/png;\n");
  write(apps / "sub" / "b.desktop", "[Desktop Entry]\nType=Application\nName=B\nExec=b\nMimeType=text/plain;\n");
  write(apps / "c.desktop", "[Desktop Entry]\nType=Application\nName=C\nExec=c\n");
  write(apps / "d.desktop", "[Desktop Entry]\nType=Application\nName=D\nExec=d\nHidden=true\nMimeType=text/plain;\n");
  write(apps / "e.txt", "[Desktop Entry]\nType=Application\nName=E\nExec=e\nMimeType=text/html;\n");
  // The length is given because the text holds a NUL byte, at which a plain C string would end: 13
  // bytes in all.
  write(apps / "broken.desktop", std::string("\x01\xff[[[\0garbage", 13));
  ASSERT_TRUE(registered());
  const auto ours = cache_of(apps / "mimeinfo.cache");

  // The tool writes its cache into the folder it is given, so it works on a copy. Our cache is
  // removed from the copy first, so that it cannot pass for the tool's result.
  const fs::path copy = root / "copy";
  fs::copy(apps, copy, fs::copy_options::recursive);
  fs::remove(copy / "mimeinfo.cache");
  ASSERT_EQ(std::system(("update-desktop-database -q '" + copy.string() + "' 2>/dev/null").c_str()), 0);
  EXPECT_EQ(ours, cache_of(copy / "mimeinfo.cache"));
  // A fixed expectation beside the comparison: the subfolder becomes a prefix of the id, giving
  // sub-b.desktop, and the hidden d.desktop is left out.
  EXPECT_EQ(ours.at("text/plain"), (std::set<std::string>{"a.desktop", "sub-b.desktop"}));
}

TEST_F(SchemeHandlerTest, TheDesktopStartsTheProgramWhereverItLies) {
  // Launched through GIO from the written entry, the program gets the link as its one argument,
  // whatever characters its folder's name holds.
  const char* folders[] = {"plain", "with space", "quote\"and'apostrophe", "dollar$HOME and `tick`", "back\\slash",
                           "semi;colon (x) <&|> ~*?#"};
  for (const char* folder : folders) {
    SCOPED_TRACE(folder);
    const fs::path dir = root / folder;
    // The next registration picks up this path, and since the entry from the round before carries
    // our marker it is rewritten for the new folder.
    program = dir / "olvarn";
    const fs::path record = root / "argv.txt";
    fs::remove(record);
    // The script records its own path and then each argument on a line of its own, so a path split
    // at a space or a link split in two would change the lines.
    write(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    ASSERT_TRUE(registered());

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename((apps / "com.vyr.app.desktop").c_str());
    ASSERT_NE(info, nullptr) << read(apps / "com.vyr.app.desktop");
    // A list of one node on the stack is enough, since it is only needed during the launch call
    // and must not be freed as a GLib list.
    GList uris{const_cast<char*>("com.vyr.app://open/plan"), nullptr, nullptr};
    GError* error = nullptr;
    EXPECT_TRUE(g_app_info_launch_uris(G_APP_INFO(info), &uris, nullptr, &error)) << (error ? error->message : "");
    if (error != nullptr) g_error_free(error);
    g_object_unref(info);
    // The launch returns without waiting for the script. This waits up to 100 times 50 ms, or five
    // seconds, for the file to appear.
    for (int i = 0; i < 100 && !fs::exists(record); ++i) ::usleep(50'000);
    // The shell creates the file before printf fills it, so its existence is not enough; up to one
    // more second is given for the text.
    for (int i = 0; i < 20 && read(record).find("open/plan\n") == std::string::npos; ++i) ::usleep(50'000);
    EXPECT_EQ(read(record), program.string() + "\ncom.vyr.app://open/plan\n");
  }
}

// Another program the user made the handler of the scheme stays the handler, under GNOME, XFCE and
// no desktop alike, in whichever list the desktop reads; a default naming an entry that is gone or
// an entry of this program is taken over, in the list the desktop reads first. Checked with
// xdg-mime and GIO as each desktop runs them.
TEST_F(SchemeHandlerTest, TheUsersOwnHandlerIsKeptWhereverTheDesktopReadsIt) {
  const std::string type = "x-scheme-handler/com.vyr.app";
  const std::string other = "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\nMimeType=" + type + ";\n";
  // Differs from the other program's entry by the marker alone, so nothing but the marker can make
  // it count as ours.
  const std::string earlier = other + "X-Olvarn-Registered=true\n";
  struct Case {
    const char* name;
    const char* desktop;              // XDG_CURRENT_DESKTOP; "" for none
    std::map<std::string, std::string> lists;  // file under the config folder -> its default for the type
    std::map<std::string, std::string> entries;  // installed entries other than ours
    const char* expected;             // the default xdg-mime and GIO find afterwards
    const char* written;              // the list that now names ours first; "" when nothing was written
    // What xdg-mime finds when it differs from GIO: it reads only the first entry a list names, and
    // past a missing one it goes on to the handler cache.
    const char* xdg_mime = nullptr;
  };
  // In the case of GNOME's list under XFCE, other.desktop is installed and named, but in a list
  // XFCE does not read. The scheme therefore counts as free, our id goes into mimeapps.list, and
  // GNOME's list must come out unchanged.
  const Case cases[] = {
      {"nothing chosen", "GNOME", {}, {}, "com.vyr.app.desktop", "mimeapps.list"},
      {"another program in the common list", "", {{"mimeapps.list", "other.desktop;"}},
       {{"other.desktop", other}}, "other.desktop", ""},
      {"another program in the common list under XFCE", "XFCE", {{"mimeapps.list", "other.desktop;"}},
       {{"other.desktop", other}}, "other.desktop", ""},
      {"another program in GNOME's list", "GNOME", {{"gnome-mimeapps.list", "other.desktop;"}},
       {{"other.desktop", other}}, "other.desktop", ""},
      {"GNOME's list read under a desktop list of two", "ubuntu:GNOME", {{"gnome-mimeapps.list", "other.desktop;"}},
       {{"other.desktop", other}}, "other.desktop", ""},
      {"GNOME's list is not XFCE's", "XFCE", {{"gnome-mimeapps.list", "other.desktop;"}},
       {{"other.desktop", other}}, "com.vyr.app.desktop", "mimeapps.list"},
      {"a program that is gone", "", {{"mimeapps.list", "gone.desktop;"}}, {}, "com.vyr.app.desktop",
       "mimeapps.list"},
      {"a program that is gone, then another", "", {{"mimeapps.list", "gone.desktop;other.desktop;"}},
       {{"other.desktop", other}}, "other.desktop", "", "com.vyr.app.desktop"},
      {"an earlier entry of this program", "", {{"mimeapps.list", "olvarn-old.desktop;"}},
       {{"olvarn-old.desktop", earlier}}, "com.vyr.app.desktop", "mimeapps.list"},
      {"an earlier entry of this program in GNOME's list", "GNOME", {{"gnome-mimeapps.list", "olvarn-old.desktop;"}},
       {{"olvarn-old.desktop", earlier}}, "com.vyr.app.desktop", "gnome-mimeapps.list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lists, entries and the handler cache of the case before would change what the tools find, so
    // both folders start empty.
    fs::remove_all(root / "config");
    fs::remove_all(apps);
    for (const auto& [list, value] : c.lists) write(root / "config" / list, "[Default Applications]\n" + type + "=" + value + "\n");
    for (const auto& [id, text] : c.entries) write(apps / id, text);
    std::map<std::string, std::string> before;
    // Taken before the registration, so that lists it should leave alone can be compared byte for
    // byte.
    for (const auto& [list, value] : c.lists) before[list] = read(root / "config" / list);

    // The lookup is built from the variables of this process, so they have to be set before it is
    // made. The tools get the same desktop name through their own command line further down.
    if (*c.desktop) {
      ::setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
    } else {
      ::unsetenv("XDG_CURRENT_DESKTOP");
    }
    ::setenv("XDG_CONFIG_DIRS", (root / "none").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "none").c_str(), 1);
    const auto lookup = olvarn::platform::defaults_lookup_from_environment(root / "config", root / "data");
    ::unsetenv("XDG_CURRENT_DESKTOP");
    // The outcome is judged with the lookup made above, so the desktop name can already be unset
    // by now.
    auto done = olvarn::platform::register_scheme_handler(handler(), apps, lookup);
    ASSERT_TRUE(done) << done.error();
    // An empty `written` means the user's choice stands and no list may be touched.
    EXPECT_EQ(done->default_written, *c.written != '\0');

    const std::string as_desktop = std::string("XDG_CURRENT_DESKTOP='") + c.desktop + "' XDG_CONFIG_DIRS='" +
                                   (root / "none").string() + "' ";
    // Where a case gives no separate answer for xdg-mime, both tools must agree on `expected`.
    EXPECT_EQ(tool(as_desktop + "xdg-mime query default " + type), std::string(c.xdg_mime ? c.xdg_mime : c.expected) + "\n");
    EXPECT_NE(tool(as_desktop + "gio mime " + type).find(std::string("Default application for “") + type + "”: " +
                                                          c.expected),
              std::string::npos)
        << tool(as_desktop + "gio mime " + type);
    for (const auto& [list, text] : before) {
      // With an empty `written` no name matches, so every list of the case is compared.
      if (list != c.written) {
        EXPECT_EQ(read(root / "config" / list), text) << list << " was changed";
      }
    }
    if (*c.written) {
      // The id must follow the equals sign directly, which makes it the first choice and not a
      // later one in the list.
      EXPECT_NE(read(root / "config" / c.written).find(type + "=com.vyr.app.desktop;"), std::string::npos)
          << read(root / "config" / c.written);
    }
  }
}

// A path that cannot be put into an Exec line yields no argument, and a plain one comes back
// without quotes.
TEST(ExecArgument, ControlCharactersAndPercentSignsCannotBeNamed) {
  EXPECT_EQ(olvarn::platform::exec_argument("/usr/bin/olvarn"), "/usr/bin/olvarn");
  EXPECT_FALSE(olvarn::platform::exec_argument("/tmp/new\nline/olvarn"));
  // The length of 8 keeps the NUL byte and the letter after it in the path; without it the text
  // would end at "/tmp/a".
  EXPECT_FALSE(olvarn::platform::exec_argument(std::string("/tmp/a\0b", 8)));
  EXPECT_FALSE(olvarn::platform::exec_argument("/tmp/100% sure/olvarn")) << "GIO drops an entry whose Exec has %%";
  // The path holds a tab, and the refusal carries over to the whole entry: no text is produced
  // instead of one with an unusable Exec line.
  EXPECT_FALSE(olvarn::platform::handler_entry_text(
      {.desktop_id = "x.desktop", .entry_template = kTemplate, .executable = "/tmp/tab\there", .schemes = {}}));
}

}  // namespace
