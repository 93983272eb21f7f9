// Reading and writing notes: the text rules, versions and conflicts, the file's own format,
// the size limits and the log lines.
#include "library/library_host.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "library/library.hpp"
#include "library/library_commands.hpp"
#include "library/text_check.hpp"
#include "support/run_task.hpp"
#include "logging/log.hpp"

namespace {

using namespace olvarn;
using namespace olvarn::library::testing;

class Files : public LibraryHost {
 protected:
  Json read_note(const std::string& path) { return ok("library_read", {{"kind", "notes"}, {"path", path}}); }
  Json write_note(const std::string& path, const std::string& text, const std::string& version) {
    return ok("library_write", {{"kind", "notes"}, {"path", path}, {"text", text}, {"version", version}});
  }
  // Moves the file's last-write time one second on, keeping its content.
  static void touch_later(const fs::path& file) {
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(1));
  }
};

TEST_F(Files, ReadGivesTextAndVersion) {
  write(notes() / "a.md", "\xEF\xBB\xBF");
  auto only_mark = read_note("a.md");
  EXPECT_EQ(only_mark["text"], "");
  // The version ends in the file's size on disk, so the 3 bytes of the mark count although the
  // text comes out empty.
  EXPECT_TRUE(only_mark["version"].get<std::string>().ends_with("-3"));

  write(notes() / "w" / "b.md", "\xEF\xBB\xBFone\r\ntwo\r\n");
  EXPECT_EQ(read_note("w/b.md")["text"], "one\ntwo\n");

  const struct {
    std::string content;
    std::string_view error;
  } refused[] = {
      {std::string("h\0e\0", 4), "This file isn't plain text, so Olvarn can't open it."},
      {"bad \xC3(", "This file isn't plain text, so Olvarn can't open it."},
      {std::string(1'048'577, 'x'), "This file is over 1 MB, so Olvarn can't open it."},
  };
  // The first content holds NUL bytes, the second a UTF-8 lead byte \xC3 without a continuation
  // byte after it, and the third is one byte over 1 MiB. The read of max.md below shows that
  // 1,048,576 bytes are still accepted.
  for (const auto& c : refused) {
    write(notes() / "r.md", c.content);
    EXPECT_EQ(error("library_read", {{"kind", "notes"}, {"path", "r.md"}}), c.error);
  }
  write(notes() / "max.md", std::string(1'048'576, 'x'));
  EXPECT_EQ(read_note("max.md")["text"].get<std::string>().size(), 1'048'576U);
}

TEST_F(Files, PathsThatAreNotNotesAreNotFound) {
  write(notes() / "plain.txt", "t");
  write(notes() / "dir.md" / "inner.md", "i");
  write(dir / "outside.md", "secret");
  fs::create_symlink(dir / "outside.md", notes() / "link.md");
  fs::create_directory_symlink(dir, notes() / "up");
  // link.md and up/outside.md lead to a file that exists and could be read, so following a link
  // would show up as a wrong answer. The writes carry a made-up version and still get not-found,
  // not a conflict: the path is judged before the version matters.
  for (std::string path : {"plain.txt", "dir.md", "link.md", "up/outside.md", ".hidden.md", "../outside.md",
                           "a/b/c/d/e/f/g/h/i.md", "missing.md", "/etc/passwd.md"}) {
    EXPECT_EQ(error("library_read", {{"kind", "notes"}, {"path", path}}), kNotFound) << path;
    EXPECT_EQ(error("library_write", {{"kind", "notes"}, {"path", path}, {"text", "x"}, {"version", "0-0"}}), kNotFound)
        << path;
  }
  EXPECT_EQ(read(dir / "outside.md"), "secret");
}

TEST_F(Files, AWriteWithAnOldVersionIsAConflict) {
  write(notes() / "n.md", "first\n");
  const auto v0 = read_note("n.md")["version"].get<std::string>();

  // Two editors opened the same version; the first save wins, the second is told.
  auto saved = write_note("n.md", "from editor one\n", v0);
  EXPECT_EQ(saved["status"], "saved");
  EXPECT_EQ(write_note("n.md", "from editor two\n", v0).dump(), R"({"status":"conflict"})");
  EXPECT_EQ(read(notes() / "n.md"), "from editor one\n");
  // The version a save returns is the one a fresh read gives, so an editor can go on saving
  // without reading the note again.
  EXPECT_EQ(read_note("n.md")["version"], saved["version"]);

  // An outside program changes the time only: still a conflict, and nothing is written.
  touch_later(notes() / "n.md");
  EXPECT_EQ(write_note("n.md", "late\n", saved["version"]).dump(), R"({"status":"conflict"})");
  EXPECT_EQ(write_note("n.md", "late\n", "").dump(), R"({"status":"conflict"})");
  EXPECT_EQ(read(notes() / "n.md"), "from editor one\n");
  // A fresh read gives the version that saves.
  EXPECT_EQ(write_note("n.md", "late\n", read_note("n.md")["version"])["status"], "saved");
  EXPECT_EQ(read(notes() / "n.md"), "late\n");
}

TEST_F(Files, WritingKeepsTheFilesMarkAndLineEnds) {
  // The mark and the line ends come from the old file, not from the new text. In the first case
  // the old file has a mark and CRLF, so "a\nb\r\nc" is written with the mark and both line ends
  // as CRLF, without doubling the existing \r. In the fifth, the CRLF sits after 70,000 bytes,
  // past the 65,536 looked at, so LF is used. The last text has no LF, so its 12 bytes go out
  // unchanged, including the NUL, the inner mark and the lone \r.
  const struct {
    std::string old_content;
    std::string text;
    std::string written;
  } cases[] = {
      {"\xEF\xBB\xBFone\r\ntwo\r\n", "a\nb\r\nc", "\xEF\xBB\xBF" "a\r\nb\r\nc"},
      {"one\ntwo\r\nthree\r\n", "a\r\nb\n", "a\nb\n"},         // the first line end decides
      {"\nx\r\n", "a\nb", "a\nb"},                              // an LF at the very start: LF
      {"", "a\nb", "a\nb"},                                     // empty: LF, no mark
      {std::string(70'000, 'x') + "\r\n", "a\nb", "a\nb"},      // no LF in the first 64 KiB
      {"x\r\n", std::string("nul\0kept\xEF\xBB\xBF\r", 12), std::string("nul\0kept\xEF\xBB\xBF\r", 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old_content.substr(0, 20));
    write(notes() / "f.md", c.old_content);
    struct ::stat st {};
    ASSERT_EQ(::stat((notes() / "f.md").c_str(), &st), 0);
    // file_version needs nothing but the modification time and the size, so the version can be
    // made from stat without reading the note through the library first.
    auto saved = write_note("f.md", c.text, library::file_version(st.st_mtim, static_cast<std::uint64_t>(st.st_size)));
    ASSERT_EQ(saved["status"], "saved");
    EXPECT_EQ(read(notes() / "f.md"), c.written);
  }
}

TEST_F(Files, ANoteWithTheLongestNameSaves) {
  std::string name;  // 84 CJK characters and ".md": 255 bytes, the most a name may have
  for (int i = 0; i < 84; ++i) name += "\xE5\xAF\x8C";
  name += ".md";
  ASSERT_EQ(ok("library_create", {{"kind", "notes"}, {"parent", ""}, {"name", name}, {"folder", false}})["path"], name);
  auto saved = write_note(name, "saved\n", read_note(name)["version"]);
  EXPECT_EQ(saved["status"], "saved");
  EXPECT_EQ(read(notes() / name), "saved\n");
  // The folder must hold the note and nothing else. With the name already at 255 bytes, a
  // temporary file named by adding to it could not even be created.
  EXPECT_EQ(std::distance(fs::directory_iterator(notes()), fs::directory_iterator()), 1);
}

TEST_F(Files, SavingKeepsTheNotesPermissionsOwnerAndGroup) {
  write(notes() / "private.md", "secret\n");
  ASSERT_EQ(::chmod((notes() / "private.md").c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((notes() / "private.md").c_str(), 4321, 8765), 0);
  }
  // The second save starts from the file the first one left, so a mode or an owner lost on the way
  // would show. A save that puts a new file in the note's place has to carry these over, since a
  // new file starts with the process's own.
  for (const char* text : {"first save\n", "second save\n"}) {
    ASSERT_EQ(write_note("private.md", text, read_note("private.md")["version"])["status"], "saved");
    struct ::stat st {};
    ASSERT_EQ(::stat((notes() / "private.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    if (root) {
      EXPECT_EQ(st.st_uid, 4321U);
      EXPECT_EQ(st.st_gid, 8765U);
    }
    EXPECT_EQ(read(notes() / "private.md"), text);
  }
}

// A note swapped for a named pipe after the walk checked it must not hold the worker: reads race
// a pipe that trades places with the note. A read stuck on the pipe is freed by a
// watchdog that opens the pipe's other end, and the test fails.
TEST_F(Files, ANoteSwappedForAPipeNeverBlocks) {
  write(notes() / "p.md", "text\n");
  ASSERT_EQ(::mkfifo((notes() / "q.md").c_str(), 0600), 0);
  std::atomic<bool> done{false};
  std::atomic<bool> stuck{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!done) {
      // RENAME_EXCHANGE swaps the two names in one step, so p.md exists at every moment and is
      // either the note or the pipe. A read can't get away with finding it missing in between.
      if (::renameat2(AT_FDCWD, (notes() / "p.md").c_str(), AT_FDCWD, (notes() / "q.md").c_str(), RENAME_EXCHANGE) == 0) {
        ++swaps;
      }
    }
  });
  std::atomic<int> finished{0};
  std::thread watchdog([&] {
    int seen = -1;
    auto last_progress = std::chrono::steady_clock::now();
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (finished != seen) {
        seen = finished;
        last_progress = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last_progress > std::chrono::seconds(3)) {
        stuck = true;
        // Either name may hold the pipe at this moment, so both are tried. Opening a pipe for
        // writing releases a reader that waits in open. O_NONBLOCK keeps the watchdog from getting
        // stuck itself: with no reader the open fails at once. On the note the open changes
        // nothing, as it neither truncates nor writes.
        for (const char* name : {"p.md", "q.md"}) {
          const int fd = ::open((notes() / name).c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) ::close(fd);
        }
      }
    }
  });
  // The blocking work itself, so that many reads meet the swaps; bounded in count and time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < until; ++i) {
    auto read = library::read_library_file(notes(), false, "p.md");
    // Two outcomes are right: the note was read, or the pipe was met and counted as not found.
    EXPECT_TRUE(read || read.error() == library::LibraryError::NotFound);
    ++finished;
  }
  done = true;
  swapper.join();
  watchdog.join();
  EXPECT_FALSE(stuck) << "a read waited on the pipe";
  // The lower bounds show that reads and swaps really overlapped many times. With few of either,
  // the test could pass without a read ever meeting the pipe.
  EXPECT_GT(finished.load(), 1000);
  EXPECT_GT(swaps.load(), 1000);
}

TEST_F(Files, TheWrittenSizeCountsTheMarkAndTheInsertedCarriageReturns) {
  write(notes() / "crlf.md", "x\r\n");
  const auto v = read_note("crlf.md")["version"].get<std::string>();
  std::string text(1'048'000, 'y');
  // The 577 line feeds stand at 0, 1000 and so on up to 576,000, all inside the text. The file
  // uses CRLF, so each gains a byte on writing: 1,048,000 + 577 = 1,048,577, one over the limit,
  // although the text alone is well under it.
  for (std::size_t i = 0; i < 577; ++i) text[i * 1000] = '\n';
  EXPECT_EQ(error("library_write", {{"kind", "notes"}, {"path", "crlf.md"}, {"text", text}, {"version", v}}),
            "This is over 1 MB, so Olvarn can't save it. Shorten it and retry.");
  EXPECT_EQ(read(notes() / "crlf.md"), "x\r\n");
  text.pop_back();  // one byte less: exactly 1 MiB with the CRs
  // The version read at the start still fits, because the refused write left the file untouched.
  EXPECT_EQ(write_note("crlf.md", text, v)["status"], "saved");
  EXPECT_EQ(fs::file_size(notes() / "crlf.md"), 1'048'576U);
}

TEST_F(Files, LogLinesNameTheOperationKindAndOutcome) {
  const fs::path log_file = dir / "library.log";
  log::Settings settings;
  settings.to_stderr = false;
  settings.file = log_file;
  settings.rules = {{"vyr_lib", log::Level::Debug}};
  ASSERT_TRUE(log::init(settings));
  write(notes() / "n.md", "");
  const std::string text(42, 'z');
  write_note("n.md", text, read_note("n.md")["version"]);
  read_note("n.md");
  error("library_read", {{"kind", "notes"}, {"path", "gone.md"}});
  log::shutdown();
  const auto lines = read(log_file);
  EXPECT_NE(lines.find("library.write kind=notes ms="), std::string::npos) << lines;
  EXPECT_NE(lines.find(" status=saved bytes=42"), std::string::npos) << lines;
  EXPECT_NE(lines.find(" bytes=42\n"), std::string::npos) << lines;
  // A failed read has its status before the time, while the saved write above has it after. The
  // milliseconds vary, so the searches stop at "ms=" or start behind it.
  EXPECT_NE(lines.find("library.read kind=notes status=not-found ms="), std::string::npos) << lines;
}

}  // namespace

namespace {

TEST(LibraryCommandEnding, WorkThatFailsUnexpectedlyIsAnIoFailure) {
  olvarn::runtime::Runtime rt;
  // The return type is written out because a lambda that only throws would be deduced to return
  // void. The exception must not escape the task: it has to come back as the error text that
  // belongs to the Write operation.
  std::function<olvarn::library::Work()> work = []() -> olvarn::library::Work { throw std::runtime_error("disk on fire"); };
  auto answer = olvarn::test_support::run_task(
      rt, olvarn::library::run_library_command(rt, olvarn::library::LibraryOperation::Write,
                                               olvarn::library::LibraryKind::Scripts, std::move(work)));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, tl::make_unexpected(std::string("Could not save the file. Check the folder and retry.")));
}

}  // namespace

namespace {

using namespace olvarn::library::testing;

class RefusedAccess : public LibraryHost {};

TEST_F(RefusedAccess, PermissionDeniedReadsAsAFileInUse) {
  write(notes() / "locked.md", "x");
  write(notes() / "ro" / "n.md", "x");
  const auto version = ok("library_read", {{"kind", "notes"}, {"path", "ro/n.md"}})["version"].get<std::string>();
  fs::permissions(notes() / "locked.md", fs::perms::none);
  // Taking write permission from the folder leaves n.md itself as it was. The save below fails all
  // the same, because it needs to create or replace an entry in the folder. Writing into the
  // existing file would have gone through.
  fs::permissions(notes() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  if (::access((notes() / "locked.md").c_str(), R_OK) == 0) GTEST_SKIP() << "running with permission to read anywhere";
  constexpr std::string_view kBusy = "Another app is using this file. Close it there and retry.";
  EXPECT_EQ(error("library_read", {{"kind", "notes"}, {"path", "locked.md"}}), kBusy);
  EXPECT_EQ(error("library_write", {{"kind", "notes"}, {"path", "ro/n.md"}, {"text", "y"}, {"version", version}}), kBusy);
  EXPECT_EQ(read(notes() / "ro" / "n.md"), "x");
}

}  // namespace
