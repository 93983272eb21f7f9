// Listing a kind's folder: what is left out, the depth rule, the walk order and the 5000 cap.
#include "library/library_host.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace {

using namespace olvarn;
using namespace olvarn::library::testing;

// Builds real trees under the fixture's notes folder, lists them through the library_list command
// and compares the answer with what is on disk. list() parses an answer that must succeed, and
// paths() reduces it to the entry paths in the order they were sent. A later list() sees files
// written since the previous one, so a test can grow its tree between calls. The order inside a
// folder comes from the file system, so checks compare sets or derive the expected order from the
// answer itself.
class Listing : public LibraryHost {
 protected:
  Json list() { return ok("library_list", {{"kind", "notes"}}); }
  static std::vector<std::string> paths(const Json& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing["entries"]) out.push_back(e["path"].get<std::string>());
    return out;
  }
};

TEST_F(Listing, OnlyValidNotesAndFoldersAreListed) {
  // keep.md and a.MARKDOWN pass. The others fail on a leading dot, a trailing dot, a reserved
  // device name, a foreign extension and a trailing space.
  for (std::string name : {"keep.md", "a.MARKDOWN", ".notes.md", "n.md.", "con.md", "a.txt", "trail.md "}) {
    write(notes() / name, "x");
  }
  fs::create_directories(notes() / ".images");
  write(notes() / ".images" / "in-images.md", "x");
  write(dir / "outside" / "secret.md", "x");
  // Both link targets exist and have acceptable names, so their absence from the listing comes
  // from being links, not from being broken.
  fs::create_directory_symlink(dir / "outside", notes() / "junction");
  fs::create_symlink(dir / "outside" / "secret.md", notes() / "link.md");
  write(notes() / "a" / "b" / "c" / "d" / "e" / "f" / "g" / "deep.md", "x");       // 8 components
  // Eight components is the limit. deep.md as the eighth is listed, but the folder h as the eighth
  // is not: a file inside it would need a ninth.
  fs::create_directories(notes() / "a" / "b" / "c" / "d" / "e" / "f" / "g" / "h");  // a folder of 8
  auto listing = list();
  const auto got = paths(listing);
  const std::set<std::string> listed(got.begin(), got.end());
  const std::set<std::string> expected{"keep.md", "a.MARKDOWN", "a", "a/b", "a/b/c", "a/b/c/d", "a/b/c/d/e",
                                       "a/b/c/d/e/f", "a/b/c/d/e/f/g", "a/b/c/d/e/f/g/deep.md"};
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(listing["truncated"], false);
  // Keys in the order the page reads them.
  struct ::stat st {};
  ASSERT_EQ(::stat((notes() / "keep.md").c_str(), &st), 0);
  // Whole milliseconds, with the rest cut off: 2 s and 345'999'999 ns give 2345.
  const auto ms = static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  // The raw text is matched because comparing parsed values by key would not show the order of the
  // keys.
  const auto text = call("library_list", {{"kind", "notes"}}).json_text;
  EXPECT_NE(text.find(R"({"path":"keep.md","kind":"file","size":1,"modifiedMs":)" + std::to_string(ms) + "}"),
            std::string::npos) << text;
  EXPECT_NE(text.find(R"({"path":"a","kind":"folder","size":0,"modifiedMs":)"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with(R"({"entries":[)")) << text;
  EXPECT_TRUE(text.ends_with(R"(],"truncated":false})")) << text;
}

TEST_F(Listing, FoldersComeBeforeTheirInsidesAndTheLastFoundIsEnteredFirst) {
  write(notes() / "A" / "in-a.md", "x");
  write(notes() / "B" / "in-b.md", "x");
  write(notes() / "n.md", "x");
  const auto got = paths(list());
  // Stops the test here on a wrong count, since the iterators and indexes below need five entries.
  ASSERT_EQ(got.size(), 5U);
  // The top level first, in the folder's own order; then each folder, the last found first.
  const std::set<std::string> top(got.begin(), got.begin() + 3);
  EXPECT_EQ(top, (std::set<std::string>{"A", "B", "n.md"}));
  // Whether A or B comes first is up to the file system, so the positions found here decide the
  // expectation. With A, n.md, B at the top level, B/in-b.md comes fourth and A/in-a.md fifth.
  const auto a_at = std::find(got.begin(), got.begin() + 3, "A") - got.begin();
  const auto b_at = std::find(got.begin(), got.begin() + 3, "B") - got.begin();
  EXPECT_EQ(got[3], a_at < b_at ? "B/in-b.md" : "A/in-a.md");
  EXPECT_EQ(got[4], a_at < b_at ? "A/in-a.md" : "B/in-b.md");
}

TEST_F(Listing, TheCapIsFiveThousandEntries) {
  fs::create_directories(notes());
  for (int i = 0; i < 4999; ++i) write(notes() / ("n" + std::to_string(i) + ".md"), "");
  // Left-out names don't count towards the cap: the folder now holds 5000 files, but 4999 are
  // listed and nothing is marked truncated.
  write(notes() / "skipped.txt", "");
  auto under = list();
  EXPECT_EQ(under["entries"].size(), 4999U);
  EXPECT_EQ(under["truncated"], false);
  write(notes() / "n4999.md", "");
  auto at = list();
  EXPECT_EQ(at["entries"].size(), 5000U);
  // Reaching the cap already sets the flag, even though no listable entry was dropped: 5000
  // entries read as truncated, 4999 don't.
  EXPECT_EQ(at["truncated"], true);
  write(notes() / "sub" / "more.md", "");
  auto over = list();
  EXPECT_EQ(over["entries"].size(), 5000U);
  EXPECT_EQ(over["truncated"], true);
}

TEST_F(Listing, UnreadableFoldersAndOldFiles) {
  write(notes() / "ok.md", "x");
  write(notes() / "locked" / "hidden-inside.md", "x");
  write(notes() / "old.md", "x");
  // The second element is the modification time. A time before 1970 is negative and must be
  // reported as 0.
  const struct ::timespec times[2] = {{-315'619'200, 0}, {-315'619'200, 0}};  // 1960-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, (notes() / "old.md").c_str(), times, 0), 0);
  auto listing = list();
  for (const auto& e : listing["entries"]) {
    if (e["path"] == "old.md") {
      EXPECT_EQ(e["modifiedMs"], 0);
    }
  }
  fs::permissions(notes() / "locked", fs::perms::none);
  // A privileged user reads the folder in spite of its mode, so the rest would prove nothing
  // there.
  if (::access((notes() / "locked").c_str(), R_OK) == 0) GTEST_SKIP() << "running with permission to read anywhere";
  const auto got = paths(list());
  // A subfolder that can't be read keeps its own entry and loses only its contents; the listing
  // still succeeds. The kind's own folder being unreadable, below, fails the whole call.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), (std::set<std::string>{"ok.md", "locked", "old.md"}));
  fs::permissions(notes(), fs::perms::none);
  EXPECT_EQ(error("library_list", {{"kind", "notes"}}), "Could not read the folder. Check it and retry.");
}

}  // namespace

namespace {

using namespace olvarn::library::testing;

class ChosenListing : public LibraryHost {};

TEST_F(ChosenListing, AChosenFolderMayBeReachedThroughALink) {
  write(dir / "real" / "n.md", "x");
  fs::create_directory_symlink(dir / "real", dir / "chosen");
  // Replaces the state from SetUp, which is possible because no command has been called yet. The
  // link is the chosen folder itself here, unlike a link found inside the folder, which is left
  // out.
  make_state(std::nullopt, olvarn::settings::FolderChoices{dir / "chosen", std::nullopt});
  const auto listing = ok("library_list", {{"kind", "notes"}});
  ASSERT_EQ(listing["entries"].size(), 1U);
  EXPECT_EQ(listing["entries"][0]["path"], "n.md");
  EXPECT_EQ(ok("library_read", {{"kind", "notes"}, {"path", "n.md"}})["text"], "x");
}

}  // namespace
