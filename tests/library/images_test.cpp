// Note images: the strict base64 intake, the magic-byte check, the size limit, the names in
// ".images" and reading them back as data URLs.
#include "library/library_host.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <regex>
#include <vector>

#include "library/library.hpp"

namespace {

using namespace olvarn;
using namespace olvarn::library::testing;

constexpr std::string_view kNotImage = "Only PNG, JPEG, GIF and WebP images can go in a note.";

std::string b64(std::string_view bytes) {
  static constexpr std::string_view a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each round packs up to 3 bytes into the top of a 24-bit number and cuts it into four 6-bit
  // letters, with '=' for those a short last group lacks. "M" is 0x4D, so v is 0x4D0000, the first
  // two indexes are 19 and 16, and the result is "TQ==". The casts to unsigned char stop bytes
  // from 0x80 up from being sign-extended over their neighbours.
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const auto n = std::min<std::size_t>(3, bytes.size() - i);
    unsigned v = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16U;
    if (n > 1) v |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8U;
    if (n > 2) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += a[(v >> 18U) & 63U];
    out += a[(v >> 12U) & 63U];
    out += n > 1 ? a[(v >> 6U) & 63U] : '=';
    out += n > 2 ? a[v & 63U] : '=';
  }
  return out;
}

// The lengths are given because the second part begins with NUL bytes, where a plain literal would
// end. 8 + 13 = 21 bytes, the number the log suffix is checked against later.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR-rest", 13);
const std::string kJpeg = "\xFF\xD8\xFF\xE0 jpeg body";

class Images : public LibraryHost {
 protected:
  void SetUp() override {
    LibraryHost::SetUp();
    write(notes() / "w" / "n.md", "note");
  }
  Json save(const std::string& note, const std::string& data) {
    return ok("library_save_image", {{"kind", "notes"}, {"note", note}, {"data", data}});
  }
  std::string save_error(const std::string& note, const std::string& data) {
    return error("library_save_image", {{"kind", "notes"}, {"note", note}, {"data", data}});
  }
  std::string read_error(const std::string& note, const std::string& src) {
    return error("library_read_image", {{"kind", "notes"}, {"note", note}, {"src", src}});
  }
};

TEST_F(Images, RoundTrip) {
  const auto png_ref = save("w/n.md", b64(kPng)).get<std::string>();
  EXPECT_TRUE(std::regex_match(png_ref, std::regex(R"(\.images/image-[0-9]+\.png)"))) << png_ref;
  // The reference is relative to the note's folder, not to the notes root, so "w" has to be put in
  // front to find the file.
  EXPECT_EQ(read(notes() / "w" / png_ref), kPng);
  EXPECT_EQ(ok("library_read_image", {{"kind", "notes"}, {"note", "w/n.md"}, {"src", png_ref}}),
            "data:image/png;base64," + b64(kPng));

  const auto jpeg_ref = save("w/n.md", b64(kJpeg)).get<std::string>();
  EXPECT_TRUE(jpeg_ref.ends_with(".jpg")) << jpeg_ref;
  // The content decides the type, whatever the name says; the name's case does not matter.
  write(notes() / "w" / ".images" / "X.PNG", kJpeg);
  EXPECT_EQ(ok("library_read_image", {{"kind", "notes"}, {"note", "w/n.md"}, {"src", ".images/X.PNG"}}),
            "data:image/jpeg;base64," + b64(kJpeg));
  write(notes() / "w" / ".images" / "text.png", "plain text");
  EXPECT_EQ(read_error("w/n.md", ".images/text.png"), kNotImage);
}

TEST_F(Images, SavesInOneMillisecondTakeTheNextNumber) {
  // The library functions are called directly because the command takes no time from the caller;
  // here 1234 can be passed for every save.
  auto [folder, custom] = library::library_folder(*state, library::LibraryKind::Notes);
  const auto first = library::save_note_image(folder, custom, "w/n.md", b64(kPng), 1234);
  const auto second = library::save_note_image(folder, custom, "w/n.md", b64(kPng), 1234);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->json, R"(".images/image-1234.png")");
  EXPECT_EQ(second->json, R"(".images/image-1234-1.png")");
  EXPECT_EQ(second->suffix, " format=image/png bytes=21");
  // The plain name and the suffix -1 are taken, and this loop uses up -2 to -99. That makes 100
  // names for one millisecond, and the next save gives up with Exists instead of searching on.
  for (int n = 2; n <= 99; ++n) ASSERT_TRUE(library::save_note_image(folder, custom, "w/n.md", b64(kPng), 1234));
  EXPECT_EQ(library::save_note_image(folder, custom, "w/n.md", b64(kPng), 1234).error(), library::LibraryError::Exists);
}

TEST_F(Images, ASaveTheDiskRefusesHalfwayLeavesNothingInTheImagesFolder) {
  save("w/n.md", b64(kPng));  // the folder exists, with one image
  const auto before = fs::directory_iterator(notes() / "w" / ".images");
  const std::vector<fs::path> kept(fs::begin(before), fs::end(before));
  // A file-size limit makes the kernel refuse the write part of the way through, as a full disk
  // would; this works for any user, root included.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  // By default SIGXFSZ ends the process. With the signal ignored, the write that crosses the limit
  // fails with an error the library can handle.
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be put back without
  // special rights.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The image has 20,021 bytes, so it passes 4096 partway. The answer is kept and checked after
  // the limit is lifted, so that test output written to a file is not cut off too.
  const std::string refused = save_error("w/n.md", b64(kPng + std::string(20'000, 'x')));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(refused, "Could not save the image. Check the folder and retry.");
  const auto after = fs::directory_iterator(notes() / "w" / ".images");
  EXPECT_EQ(std::vector<fs::path>(fs::begin(after), fs::end(after)), kept) << "no part of it, and no temporary";
}

TEST_F(Images, DataMustBeStrictBase64OfAnAcceptedImage) {
  const std::string good = b64(kPng);
  // 21 bytes encode to 28 characters without padding, so dropping one leaves 27, which is not a
  // multiple of 4. A line break, a data URL prefix and characters outside the alphabet are refused
  // as well. The last row is proper base64, but its bytes are no image.
  for (const std::string& bad : {good.substr(0, good.size() - 1), good.substr(0, 8) + "\n" + good.substr(8),
                                 "data:image/png;base64," + good, std::string("!!!!"), b64("not an image at all")}) {
    EXPECT_EQ(save_error("w/n.md", bad), kNotImage) << bad;
  }
  EXPECT_FALSE(fs::exists(notes() / "w" / ".images"));
}

TEST_F(Images, TheLimitIsTenMebibytes) {
  std::string big = kPng + std::string(10'485'760 - kPng.size(), 'x');
  EXPECT_TRUE(save("w/n.md", b64(big)).is_string());
  big.push_back('x');
  EXPECT_EQ(save_error("w/n.md", b64(big)), "This image is over 10 MB, so Olvarn can't add it. Use a smaller one.");
  // The file is put there directly, since saving it is refused. The limit counts decoded bytes:
  // 10,485,760 are accepted although their base64 text is about a third longer.
  write(notes() / "w" / ".images" / "huge.png", big);
  EXPECT_EQ(read_error("w/n.md", ".images/huge.png"), "This image is over 10 MB, so Olvarn can't show it.");
}

TEST_F(Images, NotesAndReferencesThatAreNotThere) {
  write(notes() / "w" / "plain.txt", "t");
  fs::create_directories(notes() / "w" / "folder.md");
  for (const std::string note : {"w/plain.txt", "w/folder.md", "w/missing.md"}) {
    EXPECT_EQ(save_error(note, b64(kPng)), kNotFound) << note;
  }
  EXPECT_FALSE(fs::exists(notes() / "w" / ".images"));
  // This save creates ".images", so the references below can't fail merely because the folder is
  // missing. ".images/../n.md" even names a file that exists, and is still not found.
  save("w/n.md", b64(kPng));
  for (const std::string src : {"images/x.png", ".images/sub/x.png", ".images/x.bmp", ".images/.x.png",
                                ".images/none.png", ".images/../n.md", ".Images/x.png"}) {
    EXPECT_EQ(read_error("w/n.md", src), kNotFound) << src;
  }
  // A file named ".images" beside the note, or a link in its place.
  write(notes() / "v" / "n.md", "note");
  write(notes() / "v" / ".images", "a file");
  EXPECT_EQ(save_error("v/n.md", b64(kPng)), kNotFound);
  EXPECT_EQ(read_error("v/n.md", ".images/x.png"), kNotFound);
  write(notes() / "u" / "n.md", "note");
  // The link leads to a real images folder with an image in it, so the refusal comes from the link
  // and not from a missing target.
  fs::create_directory_symlink(notes() / "w" / ".images", notes() / "u" / ".images");
  EXPECT_EQ(save_error("u/n.md", b64(kPng)), kNotFound);
  // A note whose folder is reached through a link.
  fs::create_directory_symlink(notes() / "w", notes() / "jump");
  EXPECT_EQ(save_error("jump/n.md", b64(kPng)), kNotFound);
}

}  // namespace
