// The shared rules of the library: names, relative paths, note names, image signatures, text
// checks, versions, and resolving paths without following links.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "library/library_paths.hpp"
#include "library/text_check.hpp"

namespace {

using namespace olvarn::library;
namespace fs = std::filesystem;

// Checks the library's path and text helpers directly, without the command table. The first tests
// feed tables of names, paths, bytes and texts to pure functions, and repeat() builds the inputs
// that sit just on either side of a length limit. The Walk tests use a real folder tree with
// links, because resolving a path depends on what is on disk. There canonical_kind_folder() comes
// first and resolves the base, and walk_components() then goes down from that base one name at a
// time.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(LibraryNames, NameRule) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
  const std::string han = "\xE4\xB8\xAD";        // U+4E2D: one UTF-16 unit, three bytes
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"Ideas.md", true},
      {"x .md", true},                  // a space inside
      {repeat("a", 120), true},
      {repeat("a", 121), false},
      {repeat(emoji, 60), true},        // 120 units
      {repeat(emoji, 61), false},       // 122 units
      {repeat(han, 84) + ".md", true},  // 255 bytes in 87 units
      {repeat(han, 85) + ".md", false}, // 258 bytes in 88 units: more than the file systems take
      {repeat(han, 85), true},
      {repeat(han, 86), false},
      {"", false},
      {" lead.md", false},
      {"trail.md ", false},
      {"\ttab.md", false},
      {"nbsp.md\xC2\xA0", false},       // U+00A0 is white space
      {"dot.", false},
      {".hidden.md", false},
      {".", false},
      {"..", false},
      {".images", false},
      {"a\x01" "b", false},
      {"a\xC2\x85" "b", false},         // U+0085, a C1 control
      {"a\x7F" "b", false},
      {"a/b", false},
      {"a\\b", false},
      {"C:x", false},
      {"a*b", false},
      {"a?b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {"bad\xFF" "name", false},        // not UTF-8
      {"con.md", false},
      {"AUX.md", false},
      {"com7.notes.md", false},
      {"Nul.notes.md", false},
      {"lpt9", false},
      {"com0.md", true},
      {"LPT0", true},
      {"console.md", true},
      {"conference.md", true},
      {"NUL1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_name(c.name), c.valid);
  }
}

TEST(LibraryNames, MarkdownNames) {
  // The extension is compared without regard to case and must be the last one, with something
  // before it: ".md" alone is not a note name.
  for (std::string_view yes : {"a.md", "A.MD", "a.Markdown", "a.MARKDOWN", "x.notes.md"}) EXPECT_TRUE(is_markdown_name(yes)) << yes;
  for (std::string_view no : {"", ".md", ".markdown", "a.mdx", "a.txt", "md", "a.md.txt"}) EXPECT_FALSE(is_markdown_name(no)) << no;
}

TEST(LibraryPaths, SplitRelativePath) {
  // Eight components is the most a path may have; the nine-part path in the list below is refused.
  EXPECT_EQ(split_relative_path("a/b/c/d/e/f/g/h.md", false),
            (Components{"a", "b", "c", "d", "e", "f", "g", "h.md"}));
  // The second argument admits the empty path, which stands for the folder itself and gives no
  // components. It doesn't relax anything for "/".
  EXPECT_EQ(split_relative_path("", true), Components{});
  for (std::string_view bad : {"", "a/b/c/d/e/f/g/h/i.md", "/x.md", "x.md/", "a//x.md", "../x.md", "./x.md",
                               "C:/x.md", "a\\x.md", ".hidden.md", "a/../b.md", "/etc/passwd", "a/.images/x.png"}) {
    EXPECT_FALSE(split_relative_path(bad, false)) << bad;
  }
  EXPECT_FALSE(split_relative_path("/", true));
  // A note path must also end in a Markdown name, so "Work" fails below although it is a valid
  // component.
  EXPECT_EQ(parse_note_path("Work/plan.md"), (Components{"Work", "plan.md"}));
  // Any failure of a note path reads as "not found", never as a bad name.
  for (std::string_view bad : {"Work/plan.txt", "Work", "", "a/../b.md", ".x.md"}) {
    EXPECT_EQ(parse_note_path(bad), tl::make_unexpected(LibraryError::NotFound)) << bad;
  }
}

TEST(LibraryImages, SignaturesDecideTheKind) {
  using Bytes = std::vector<std::uint8_t>;
  // Takes a string_view so that data containing zero bytes keeps its length. The RIFF cases pass
  // their length explicitly, because a plain literal would end at the first zero.
  auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  const struct {
    Bytes data;
    std::optional<ImageKind> kind;
  } cases[] = {
      {bytes("\x89PNG\r\n\x1a\n"), ImageKind::Png},
      {bytes("\x89PNG\r\n\x1a"), std::nullopt},
      {bytes("\xFF\xD8\xFF"), ImageKind::Jpeg},
      {bytes("\xFF\xD8"), std::nullopt},
      {bytes("GIF89a"), ImageKind::Gif},
      {bytes("GIF87a"), ImageKind::Gif},
      {bytes("GIF88a"), std::nullopt},
      {bytes(std::string_view("RIFF\x10\0\0\0WEBP", 12)), ImageKind::WebP},
      {bytes(std::string_view("RIFF\x10\0\0\0WAVE", 12)), std::nullopt},
      {bytes(std::string_view("RIFF\x10\0\0\0WEB", 11)), std::nullopt},
      {Bytes{}, std::nullopt},
  };
  // A signature must be complete: seven of the eight PNG bytes give no kind. For WebP the word at
  // offset 8 counts too, so RIFF data marked WAVE is refused, and so is one cut after 11 bytes.
  for (const auto& c : cases) EXPECT_EQ(image_kind(c.data), c.kind) << c.data.size();
  EXPECT_EQ(image_mime(ImageKind::Jpeg), "image/jpeg");
  // The extension is not the tail of the MIME type: image/jpeg is stored as jpg.
  EXPECT_EQ(image_extension(ImageKind::Jpeg), "jpg");
}

TEST(LibraryText, CheckText) {
  // A file holding just a byte order mark is valid empty text, which differs from the failed
  // result of the refusals below.
  EXPECT_EQ(check_text("\xEF\xBB\xBF"), "");
  // The mark is dropped and CR LF becomes LF, but a lone CR stays as it is.
  EXPECT_EQ(check_text("\xEF\xBB\xBFone\r\ntwo\rthree\n"), "one\ntwo\rthree\n");
  EXPECT_EQ(check_text("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(check_text("a\xEF\xBF\xBD" "b"), "a\xEF\xBF\xBD" "b");  // a real U+FFFD is text
  // These bytes are valid UTF-8 one by one, so it is the zero bytes that get the text refused. The
  // explicit length 4 keeps them in the string.
  EXPECT_FALSE(check_text(std::string("h\0i\0", 4)));                // UTF-16
  // C3 opens a two-byte sequence, and "(" can't continue it.
  EXPECT_FALSE(check_text("bad \xC3("));
  EXPECT_FALSE(check_text("\xED\xA0\x80"));                          // a surrogate
  EXPECT_FALSE(check_text("\xC0\xAF"));                              // overlong
}

TEST(LibraryText, VersionIsNanosecondsAndSize) {
  // The version is the time in nanoseconds, a dash and the size: 1 s and 12 bytes give
  // 1000000000-12.
  EXPECT_EQ(file_version({1, 0}, 12), "1000000000-12");
  EXPECT_EQ(file_version({0, 123456789}, 3), "123456700-3");  // 100 ns steps
  // A time before 1970 counts as 0.
  EXPECT_EQ(file_version({-5, 0}, 0), "0-0");
  // The 5 ns fall below the 100 ns step and vanish.
  EXPECT_EQ(file_version({1'700'000'000, 5}, 1), "1700000000000000000-1");
  // About 2.5e20 ns, while an unsigned 64-bit integer ends near 1.8e19, so the product needs wider
  // arithmetic.
  EXPECT_EQ(file_version({253'402'300'799, 999'999'900}, 7), "253402300799999999900-7");  // past 64 bits
}

TEST(LibraryText, ErrorTexts) {
  // The sentence depends on the operation as well as the error: the same TooLarge speaks of saving
  // for Write and of opening for Rename.
  EXPECT_EQ(error_text(LibraryError::TooLarge, LibraryOperation::Write),
            "This is over 1 MB, so Olvarn can't save it. Shorten it and retry.");
  EXPECT_EQ(error_text(LibraryError::TooLarge, LibraryOperation::Rename), "This file is over 1 MB, so Olvarn can't open it.");
  EXPECT_EQ(error_text(LibraryError::Io, LibraryOperation::Delete),
            "Could not move it to the Trash. Check the folder and retry.");
  EXPECT_EQ(error_text(LibraryError::Io, LibraryOperation::ReadImage), "Could not open the image. Check the folder and retry.");
  EXPECT_EQ(error_text(LibraryError::InvalidName, LibraryOperation::Create),
            "Use a name without \\ / : * ? \" < > |, and without a dot or space at the end.");
  EXPECT_EQ(error_word(LibraryError::FolderMissing), "folder-missing");
  EXPECT_EQ(operation_word(LibraryOperation::SaveImage), "save_image");
}

class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart, and the removal below clears what an
    // interrupted run with the same name left behind.
    base_ = fs::temp_directory_path() / ("olvarn-walk-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "kind" / "a" / "b");
    fs::create_directories(base_ / "outside");
    std::ofstream(base_ / "kind" / "a" / "b" / "n.md") << "in";
    // The files inside and outside share a name, so a walk that followed jump would find an
    // existing n.md and the test would notice.
    std::ofstream(base_ / "outside" / "n.md") << "out";
    fs::create_directory_symlink(base_ / "outside", base_ / "kind" / "jump");
    fs::create_symlink(base_ / "outside" / "n.md", base_ / "kind" / "link.md");
    std::ofstream(base_ / "kind" / "file.md") << "f";
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_;
};

TEST_F(Walk, ResolvesInsideAndNeverThroughALink) {
  // The canonical base has its own links resolved. Paths below are compared with it and not with
  // base_, since the temporary folder may itself lie behind a link.
  auto base = canonical_kind_folder(base_ / "kind");
  ASSERT_TRUE(base);
  auto found = walk_components(*base, {"a", "b", "n.md"});
  ASSERT_TRUE(found);
  EXPECT_TRUE(S_ISREG(found->st.st_mode));
  EXPECT_EQ(found->path, *base / "a" / "b" / "n.md");
  EXPECT_EQ(found->name, "n.md");

  const struct {
    Components path;
    LibraryError error;
  } cases[] = {
      {{"jump", "n.md"}, LibraryError::NotFound},  // a folder link on the way, its target exists
      {{"jump"}, LibraryError::NotFound},
      {{"link.md"}, LibraryError::NotFound},       // the entry itself is a link
      {{"a", "missing.md"}, LibraryError::NotFound},
      {{"file.md", "x.md"}, LibraryError::NotFound},  // a file on the way
  };
  // Each failure reads as NotFound, whether the entry is missing, is a link or has a file where a
  // folder is needed.
  for (const auto& c : cases) {
    SCOPED_TRACE(join_components(c.path));
    EXPECT_EQ(walk_components(*base, c.path).error(), c.error);
  }
  // No components means the base itself. When that is gone, the error is FolderMissing, which sets
  // a lost folder apart from a lost entry.
  EXPECT_EQ(walk_components(base_ / "gone", {}).error(), LibraryError::FolderMissing);
}

TEST_F(Walk, TheKindFolderItselfMayBeALink) {
  fs::create_directory_symlink(base_ / "kind", base_ / "kind-link");
  auto base = canonical_kind_folder(base_ / "kind-link");
  ASSERT_TRUE(base);
  // The link is resolved once, up front, so later walks start from the real folder.
  EXPECT_EQ(*base, fs::canonical(base_ / "kind"));
  // A base that exists but is a file counts as a missing folder.
  EXPECT_EQ(canonical_kind_folder(base_ / "kind" / "file.md").error(), LibraryError::FolderMissing);
  EXPECT_EQ(canonical_kind_folder(base_ / "nowhere").error(), LibraryError::FolderMissing);
}

}  // namespace
