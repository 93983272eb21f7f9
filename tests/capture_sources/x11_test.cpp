// The window gatherer and the whole listing on a real X server (the test's Xvfb): which windows
// count, the client list and the root's children, icons, desktop-entry names, and that this
// program's own child processes stay out.
#include "listening/sources/capture_sources.hpp"
#include "listening/sources/x11_windows.hpp"

#include "detached_process.hpp"
#include "entry_lookup.hpp"
#include "png_decode.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace olvarn::listening::sources {
namespace {

namespace fs = std::filesystem;
using olvarn::listening::testing::ChildProcess;
using olvarn::listening::testing::DetachedProcess;

// The test's own X connection, making windows with the properties under test.
class XDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr) << "cannot open the X display";
    root_ = DefaultRootWindow(display_);
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when there is no connection to clean up.
    if (display_ == nullptr) return;
    // Properties on the root window outlive this connection, so a list left behind would reach the
    // next test.
    XDeleteProperty(display_, root_, atom("_NET_CLIENT_LIST"));
    for (const Window w : windows_) XDestroyWindow(display_, w);
    XSync(display_, False);
    XCloseDisplay(display_);
  }

  // False creates the atom when the server does not know it, which lets tests use invented names
  // such as _OLVARN_TEST_TYPE.
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  Window make_window(bool map = true, bool override_redirect = false) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = override_redirect ? True : False;
    const Window w = XCreateWindow(display_, root_, 0, 0, 20, 20, 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWOverrideRedirect, &attrs);
    // Recorded so that TearDown destroys it; a test that destroys a window itself must take it out
    // again.
    windows_.push_back(w);
    if (map) XMapWindow(display_, w);
    return w;
  }
  // An ordinary application window: mapped, titled, naming `pid`.
  Window app_window(unsigned long pid) {
    const Window w = make_window();
    set_title(w, "Window");
    set_cardinals(w, "_NET_WM_PID", {pid});
    return w;
  }
  void set_cardinals(Window w, const char* name, const std::vector<unsigned long>& values) {
    set_longs(w, atom(name), XA_CARDINAL, values);
  }
  // Xlib takes 32-bit property items as an array of C longs, even where a long has 64 bits. The
  // vector must therefore hold unsigned long, not a 32-bit type.
  void set_longs(Window w, Atom name, Atom type, const std::vector<unsigned long>& values) {
    XChangeProperty(display_, w, name, type, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(values.data()),
                    static_cast<int>(values.size()));
  }
  void set_text(Window w, Atom name, Atom type, const std::string& text) {
    XChangeProperty(display_, w, name, type, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
  }
  void set_title(Window w, const std::string& title) {
    set_text(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), title);
  }
  // The order of the types is kept, and it matters: a window names its preferred type first.
  void set_types(Window w, const std::vector<const char*>& types) {
    std::vector<unsigned long> atoms;
    for (const char* t : types) atoms.push_back(atom(t));
    set_longs(w, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, atoms);
  }
  void set_client_list(const std::vector<Window>& list) {
    set_longs(root_, atom("_NET_CLIENT_LIST"), XA_WINDOW, std::vector<unsigned long>(list.begin(), list.end()));
  }
  // Waits until the server has handled every request so far. DesktopWindows reads through a
  // connection of its own and could otherwise see windows half set up.
  void sync() { XSync(display_, False); }

  Display* display_ = nullptr;
  Window root_ = None;
  std::vector<Window> windows_;
};

std::string host_name() {
  std::array<char, 256> host{};
  // The last byte stays zero, so the name is terminated even if it was cut.
  gethostname(host.data(), host.size() - 1);
  return host.data();
}

// Most windows here differ from an ordinary one in a single respect, and each has its own pid, so
// a wrong result shows which rule failed.
TEST_F(XDesktop, OnlyTitledOwnerlessApplicationWindowsOfThisMachineCount) {
  const Window plain = app_window(4000001);
  const Window legacy_title = make_window();
  // Only the older WM_NAME property is set, which must be enough as a title.
  set_text(legacy_title, XA_WM_NAME, XA_STRING, "Old style");
  set_cardinals(legacy_title, "_NET_WM_PID", {4000002});
  const Window unmapped = make_window(false);
  set_title(unmapped, "Unmapped");
  set_cardinals(unmapped, "_NET_WM_PID", {4000003});
  const Window minimized = make_window(false);
  set_title(minimized, "Minimized");
  set_cardinals(minimized, "_NET_WM_PID", {4000004});
  // State 3 is IconicState: the window is not mapped but still belongs to a running application,
  // unlike the plain unmapped one above.
  set_longs(minimized, atom("WM_STATE"), atom("WM_STATE"), {3, None});
  const Window transient = app_window(4000005);
  // A window that is transient for another has an owner and does not count by itself.
  XSetTransientForHint(display_, transient, plain);
  const Window untitled = make_window();
  set_cardinals(untitled, "_NET_WM_PID", {4000006});
  const Window utility = app_window(4000007);
  set_types(utility, {"_NET_WM_WINDOW_TYPE_UTILITY"});
  // The first type that is known decides. Here the unknown one is passed over and NORMAL counts;
  // in the next window the same step reaches DOCK and the window is left out; in the third NORMAL
  // comes first, so the UTILITY after it has no effect.
  const Window unknown_then_normal = app_window(4000008);
  set_types(unknown_then_normal, {"_OLVARN_TEST_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL"});
  const Window unknown_then_dock = app_window(4000009);
  set_types(unknown_then_dock, {"_OLVARN_TEST_TYPE", "_NET_WM_WINDOW_TYPE_DOCK"});
  const Window normal_then_utility = app_window(4000010);
  set_types(normal_then_utility, {"_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_UTILITY"});
  const Window dialog = app_window(4000011);
  set_types(dialog, {"_NET_WM_WINDOW_TYPE_DIALOG"});
  // Override-redirect windows bypass the window manager, so this one is left out although it is
  // mapped, titled and has a pid.
  const Window popup = make_window(true, true);
  set_title(popup, "Popup");
  set_cardinals(popup, "_NET_WM_PID", {4000012});
  const Window no_pid = make_window();
  set_title(no_pid, "No pid");
  // A pid of 0 names no process and is treated like a missing one.
  const Window zero_pid = app_window(0);
  const Window elsewhere = app_window(4000014);
  set_text(elsewhere, XA_WM_CLIENT_MACHINE, XA_STRING, "elsewhere.invalid");
  const Window here = app_window(4000015);
  // The machine name may carry a domain: the host name followed by ".local" still means this
  // machine.
  set_text(here, XA_WM_CLIENT_MACHINE, XA_STRING, host_name() + ".local");
  std::vector<Window> tooltips;
  for (const char* type : {"_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_SPLASH",
                           "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                           "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION",
                           "_NET_WM_WINDOW_TYPE_DESKTOP"}) {
    // The size is read before the push, so the pids run from 4000100 to 4000107.
    tooltips.push_back(app_window(4000100 + tooltips.size()));
    set_types(tooltips.back(), {type});
  }
  // A window that closed after the window manager listed it.
  const Window closed = app_window(4000016);
  XDestroyWindow(display_, closed);
  // Its id stays in `closed` for the list below, but TearDown must not destroy it again: Xlib's
  // default handler ends the program on such an error.
  windows_.pop_back();

  // `here` comes first although it was created late, so the expected result shows that the client
  // list's order is kept, not the order of creation.
  std::vector<Window> list = {here,      closed,   plain,   legacy_title,      unmapped,
                              minimized, transient, untitled, utility,          unknown_then_normal,
                              unknown_then_dock,   normal_then_utility, dialog, popup,
                              no_pid,    zero_pid, elsewhere};
  list.insert(list.end(), tooltips.begin(), tooltips.end());
  set_client_list(list);
  sync();

  const auto desktop = DesktopWindows::open();
  ASSERT_NE(desktop, nullptr);
  EXPECT_EQ(desktop->top_level_windows(), (std::vector<DesktopWindow>{{here, 4000015},
                                                                      {plain, 4000001},
                                                                      {legacy_title, 4000002},
                                                                      {minimized, 4000004},
                                                                      {unknown_then_normal, 4000008},
                                                                      {normal_then_utility, 4000010},
                                                                      {dialog, 4000011}}));
  // The connection survived the errors about the closed window and still answers.
  EXPECT_FALSE(desktop->icon(closed).has_value());
  EXPECT_EQ(desktop->top_level_windows().size(), 7U);
}

TEST_F(XDesktop, WithoutAClientListTheRootsMappedChildrenAreTheWindows) {
  // The fallback is used only while the property is absent, so one set by somebody else must go
  // first.
  XDeleteProperty(display_, root_, atom("_NET_CLIENT_LIST"));
  const Window shown = app_window(4100001);
  const Window hidden = make_window(false);
  set_title(hidden, "Hidden");
  set_cardinals(hidden, "_NET_WM_PID", {4100002});
  const Window popup = make_window(true, true);
  set_title(popup, "Popup");
  set_cardinals(popup, "_NET_WM_PID", {4100003});
  sync();
  const auto desktop = DesktopWindows::open();
  ASSERT_NE(desktop, nullptr);
  // Other programs may show windows on the same server: look only for ours.
  const auto windows = desktop->top_level_windows();
  const auto has = [&](Window w) {
    return std::any_of(windows.begin(), windows.end(), [&](const DesktopWindow& d) { return d.id == w; });
  };
  EXPECT_TRUE(has(shown));
  EXPECT_FALSE(has(hidden));
  EXPECT_FALSE(has(popup));
}

TEST_F(XDesktop, WindowIconsAreReadAtTheirLargestFittingSize) {
  const Window w = app_window(4200001);
  // Each image is its width, its height and then one ARGB value per pixel. This one holds 2x2,
  // 300x300 and 5x1: the second is too large to fit, and the third wins over the first although it
  // comes last.
  std::vector<unsigned long> icon = {2, 2, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0x80FFFFFF, 300, 300};
  icon.insert(icon.end(), 300 * 300, 0xFF123456);
  icon.insert(icon.end(), {5, 1, 0x11223344, 0x55667788, 0x99AABBCC, 0x00000000, 0xFFFFFFFF});
  set_cardinals(w, "_NET_WM_ICON", icon);
  const Window bare = app_window(4200002);
  sync();
  const auto desktop = DesktopWindows::open();
  ASSERT_NE(desktop, nullptr);
  const auto image = desktop->icon(w);
  ASSERT_TRUE(image.has_value());
  // ARGB values become RGBA bytes: 0x11223344 gives 22 33 44 11, with the alpha moved to the end.
  EXPECT_EQ(*image, (IconImage{5, 1, {0x22, 0x33, 0x44, 0x11, 0x66, 0x77, 0x88, 0x55, 0xAA, 0xBB, 0xCC, 0x99,  //
                                      0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}}));
  EXPECT_FALSE(desktop->icon(bare).has_value());
}

// The whole listing: two applications started by the user, one helper started by this program.
class XListing : public XDesktop {
 protected:
  void SetUp() override {
    XDesktop::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string templ = (fs::temp_directory_path() / "olvarn-sources-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    folder_ = templ;
    keep_env("XDG_DATA_HOME", (folder_ / "data").string());
    // This folder is never created. Desktop entries installed on the machine therefore cannot
    // influence the names.
    keep_env("XDG_DATA_DIRS", (folder_ / "nothing").string());
    fs::create_directories(folder_ / "data/applications");
    // The temporary stream is closed at the end of the statement, so the entry is complete on disk
    // before any listing. Its file name differs from the program's; the link to the executable is
    // the first word of Exec.
    std::ofstream(folder_ / "data/applications/com.example.NotePlayer.desktop")
        << "[Desktop Entry]\nType=Application\nName=Note Player\nExec=noteplayer --new-window %U\nIcon=noteplayer\n";
  }
  void TearDown() override {
    // Restored in reverse, so a variable that was changed twice ends with its oldest value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
    // The folder is empty when SetUp stopped early. The error code keeps a failed removal from
    // throwing out of TearDown.
    if (!folder_.empty()) {
      std::error_code ec;
      fs::remove_all(folder_, ec);
    }
    // Last, since the base closes the display.
    XDesktop::TearDown();
  }
  void keep_env(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv, which may invalidate the pointer; nullopt records
    // that the variable was not set.
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }
  // A program with a name of its own that waits to be ended.
  std::string program(const std::string& name) {
    // An application's id comes from its executable's file name, so copies of one program under
    // different names count as different applications.
    return olvarn::listening::testing::copy_executable("/usr/bin/sleep", (folder_ / "bin").string(), name);
  }

  fs::path folder_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(XListing, UserApplicationsAreListedWithNameAndIconAndOurHelperIsNot) {
  const std::string note_exe = program("noteplayer");
  const std::string tone_exe = program("Tonebox");
  const std::string helper_exe = program("ownhelper");
  ASSERT_FALSE(note_exe.empty());
  ASSERT_FALSE(tone_exe.empty());
  ASSERT_FALSE(helper_exe.empty());
  auto note = DetachedProcess::start({note_exe, "120"});
  auto tone = DetachedProcess::start({tone_exe, "120"});
  // Started as our own child, unlike the two above, so that the rule about this program's
  // descendants applies to it.
  auto helper = ChildProcess::start({helper_exe, "120"});
  ASSERT_TRUE(note.running());
  ASSERT_TRUE(tone.running());
  ASSERT_TRUE(helper.running());
  const auto pid = [](pid_t p) { return static_cast<unsigned long>(p); };

  const Window note_plain = app_window(pid(note.pid()));  // listed first, but without an icon
  const Window note_main = app_window(pid(note.pid()));
  // A 1x1 image comes before the 16x16 one, so taking simply the first image would fail the size
  // checks below.
  std::vector<unsigned long> icon = {1, 1, 0xFF000000, 16, 16};
  // Every pixel is opaque and different, so swapped channels or shifted rows would show. For i =
  // 100 red is 100, green 155 and blue 300 % 256 = 44, which makes 0xFF649B2C.
  for (unsigned long i = 0; i < 256; ++i) icon.push_back(0xFF000000 | (i << 16) | ((255 - i) << 8) | (i * 3 % 256));
  set_cardinals(note_main, "_NET_WM_ICON", icon);
  const Window tone_main = app_window(pid(tone.pid()));
  const Window helper_main = app_window(pid(helper.pid()));
  // The helper has a titled window, a pid and an icon, so nothing but its parentage can keep it
  // out of the list.
  set_cardinals(helper_main, "_NET_WM_ICON", {1, 1, 0xFFFFFFFF});
  set_client_list({note_plain, note_main, tone_main, helper_main});
  sync();

  const auto list = enumerate_capture_sources();
  const auto* note_entry = find_id(list, "noteplayer");
  ASSERT_NE(note_entry, nullptr) << capture_sources_json(list);
  EXPECT_EQ(note_entry->name, "Note Player");
  EXPECT_FALSE(note_entry->playing);
  // The first window of this process has no icon, so the search must have gone on to the second.
  ASSERT_TRUE(note_entry->icon.has_value());
  const auto image = olvarn::listening::testing::decode_icon_url(*note_entry->icon);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 16U);
  EXPECT_EQ(image->height, 16U);
  // Skipping three values drops the 1x1 image's width, height and pixel, which leaves the 16x16
  // image alone. Equality also shows that the PNG and base64 steps lost nothing.
  EXPECT_EQ(*image, *pick_window_icon(std::vector<std::uint32_t>(icon.begin() + 3, icon.end())));

  const auto* tone_entry = find_id(list, "tonebox");  // the id is lower case, the name from it
  ASSERT_NE(tone_entry, nullptr) << capture_sources_json(list);
  // No desktop entry matches and its window has no icon, so the name is made from the id and the
  // icon is absent.
  EXPECT_EQ(*tone_entry, (CaptureSourceEntry{"tonebox", "Tonebox", std::nullopt, false}));

  EXPECT_EQ(find_id(list, "ownhelper"), nullptr);
  EXPECT_LE(list.size(), 30U);

  // A listed application gives its listed name. An id without a running process still gives a
  // name, made from the id by dropping ".exe" and raising the first letter.
  EXPECT_EQ(find_capture_source("noteplayer"), "Note Player");
  EXPECT_EQ(find_capture_source("not-running.exe"), "Not-running");
}

}  // namespace
}  // namespace olvarn::listening::sources
