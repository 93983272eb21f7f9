// Creating, renaming and deleting entries: the name and depth rules, collisions, the rename
// that never replaces, and deletion into the desktop's trash.
#include "library/library_host.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace olvarn;
using namespace olvarn::library::testing;

// GIO reads the data folder once per process: the private trash is set before anything runs.
const fs::path kDataHome = fs::temp_directory_path() / ("olvarn-library-data-" + std::to_string(::getpid()));
// Statics in one file are initialised in the order they stand, so kDataHome is ready here, and
// both are set before main starts a test. The bool gives setenv a place to run that early.
const bool kDataHomeSet = [] {
  ::setenv("XDG_DATA_HOME", kDataHome.c_str(), 1);
  return true;
}();

class Entries : public LibraryHost {
 protected:
  Json create(const std::string& parent, const std::string& name, bool folder) {
    return ok("library_create", {{"kind", "notes"}, {"parent", parent}, {"name", name}, {"folder", folder}});
  }
  std::string create_error(const std::string& parent, const std::string& name, bool folder) {
    return error("library_create", {{"kind", "notes"}, {"parent", parent}, {"name", name}, {"folder", folder}});
  }
  Json rename(const std::string& path, const std::string& name) {
    return ok("library_rename", {{"kind", "notes"}, {"path", path}, {"name", name}});
  }
  std::string rename_error(const std::string& path, const std::string& name) {
    return error("library_rename", {{"kind", "notes"}, {"path", path}, {"name", name}});
  }
};

TEST_F(Entries, CreateFilesAndFolders) {
  auto file = create("", "Ideas.md", false);
  EXPECT_EQ(file["path"], "Ideas.md");
  EXPECT_EQ(file["kind"], "file");
  EXPECT_EQ(file["size"], 0);
  EXPECT_GT(file["modifiedMs"].get<std::uint64_t>(), 0U);
  EXPECT_EQ(fs::file_size(notes() / "Ideas.md"), 0U);
  // The raw JSON text is compared because a parsed object would hide the order of the fields. The
  // expected text stops at the value of modifiedMs, which changes from run to run.
  const auto folder = call("library_create", {{"kind", "notes"}, {"parent", ""}, {"name", "Work"}, {"folder", true}});
  EXPECT_TRUE(folder.json_text.starts_with(R"({"path":"Work","kind":"folder","size":0,"modifiedMs":)")) << folder.json_text;
  EXPECT_EQ(create("Work", "plan.md", false)["path"], "Work/plan.md");

  // The rows lean on the Ideas.md and Work made above. "Ideas" is refused as a file for want of
  // the .md ending, while Work needed none as a folder. Ideas.md collides even when a folder is
  // asked for, since both share one set of names. "Work/" is not found although Work exists: a
  // parent is given without a trailing slash.
  const struct {
    std::string parent, name;
    bool folder;
    std::string_view error;
  } refused[] = {
      {"", "Ideas", false, kInvalidName},       {"", "Ideas.txt", false, kInvalidName},
      {"", "trail.md ", false, kInvalidName},   {"", "dot.md.", false, kInvalidName},
      {"", "a/b.md", false, kInvalidName},      {"", "con.md", false, kInvalidName},
      {"", "Ideas.md", false, kExists},         {"", "Ideas.md", true, kExists},
      {"", "Work", true, kExists},              {"Work/", "x.md", false, kNotFound},
      {"Ideas.md", "x.md", false, kNotFound},   {"Nowhere", "x.md", false, kNotFound},
      {"../..", "x.md", false, kNotFound},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.parent + " | " + c.name);
    EXPECT_EQ(create_error(c.parent, c.name, c.folder), c.error);
  }
}

TEST_F(Entries, DepthLimits) {
  fs::create_directories(notes() / "1" / "2" / "3" / "4" / "5" / "6" / "7" / "8");
  EXPECT_EQ(create("1/2/3/4/5/6", "7b", true)["kind"], "folder");  // a folder of 7 components
  // Seven components in the parent plus one make 8, one too many for a folder but still allowed
  // for a file, as the next line shows. A folder at its limit of 7 can therefore still hold notes.
  EXPECT_EQ(create_error("1/2/3/4/5/6/7", "8b", true), kInvalidName);
  EXPECT_EQ(create("1/2/3/4/5/6/7", "f.md", false)["path"], "1/2/3/4/5/6/7/f.md");  // a file of 8
  EXPECT_EQ(create_error("1/2/3/4/5/6/7/8", "f.md", false), kInvalidName);
}

TEST_F(Entries, RenameStaysInItsFolder) {
  write(notes() / "a" / "b" / "c.md", "c");
  write(notes() / "plan.md", "p");
  fs::create_directories(notes() / "Old");
  EXPECT_EQ(rename("a/b/c.md", "d.md")["path"], "a/b/d.md");
  EXPECT_EQ(read(notes() / "a" / "b" / "d.md"), "c");
  EXPECT_EQ(rename("Old", "Old.md")["kind"], "folder");
  EXPECT_EQ(rename("plan.md", "plan.md")["path"], "plan.md");  // its own name
  EXPECT_EQ(rename("plan.md", "Plan.md")["path"], "Plan.md");
  EXPECT_EQ(rename_error("Plan.md", "final"), kInvalidName);
  EXPECT_EQ(rename_error("Plan.md", "x/y.md"), kInvalidName);
  EXPECT_EQ(rename_error("gone.md", "x.md"), kNotFound);
  EXPECT_EQ(rename_error("", "x.md"), kNotFound);

  write(notes() / "b.md", "b");
  // The two files hold different text, "p" and "b", so an overwrite or a swap would show in the
  // reads that follow.
  EXPECT_EQ(rename_error("Plan.md", "b.md"), kExists);
  EXPECT_EQ(read(notes() / "Plan.md"), "p");
  EXPECT_EQ(read(notes() / "b.md"), "b");
}

TEST_F(Entries, ANameTooLongForTheFileSystemIsRefusedByTheNameRule) {
  std::string han;  // U+4E2D, three bytes in UTF-8
  // 85 characters of 3 bytes fill the 255 bytes a name may have on common Linux file systems, so
  // any ending goes over: ".md" makes 258 bytes and "x" makes 256. Without a count in bytes, such
  // a name would get as far as the file system and fail there with ENAMETOOLONG.
  for (int i = 0; i < 85; ++i) han += "\xE4\xB8\xAD";
  // 88 UTF-16 units, well inside the character limit, but 258 bytes.
  EXPECT_EQ(create_error("", han + ".md", false), kInvalidName);
  EXPECT_EQ(create_error("", han + "x", true), kInvalidName);
  write(notes() / "short.md", "s");
  EXPECT_EQ(rename_error("short.md", han + ".md"), kInvalidName);
  EXPECT_EQ(read(notes() / "short.md"), "s");
}

TEST_F(Entries, RenamingOntoAnotherNameOfTheSameFileIsACollision) {
  write(notes() / "a.md", "one file");
  // POSIX rename does nothing and reports success when both names are links to the same file. Code
  // that relied on it would answer success with a.md still in place, so this case has to count as
  // a collision.
  fs::create_hard_link(notes() / "a.md", notes() / "b.md");
  EXPECT_EQ(rename_error("a.md", "b.md"), kExists);
  EXPECT_EQ(read(notes() / "a.md"), "one file");
  EXPECT_EQ(read(notes() / "b.md"), "one file");
  EXPECT_EQ(rename("a.md", "a.md")["path"], "a.md");  // its own name stays a no-op
}

// Runs a program to its end; its exit status, or -1 when it could not run.
int run(const std::vector<std::string>& argv) {
  // execvp takes a null-terminated array of non-const pointers. They borrow from argv, which stays
  // alive throughout, and argv must hold at least the program name because args[0] is what gets
  // run.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t child = ::fork();
  // execvp returns only when it fails. _exit then ends the child with 127 without running the exit
  // handlers or flushing the buffered output it copied from the test process.
  if (child == 0) {
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  // The failed fork is tested first, since waitpid given -1 would wait for any child. A child
  // ended by a signal has no exit status and also gives -1, below.
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A chosen folder on a FUSE mount (bindfs of a real folder), where renameat2 refuses
// RENAME_NOREPLACE as sshfs, rclone and NFS do.
class FuseEntries : public Entries {
 protected:
  void SetUp() override {
    Entries::SetUp();
    // The skip returns from SetUp and the test body does not run, but TearDown still does. That is
    // why mounted stays false until bindfs has succeeded.
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is not available here (no usable /dev/fuse)";
    fs::create_directories(dir / "backing");
    fs::create_directories(mount);
    ASSERT_EQ(run({"bindfs", (dir / "backing").string(), mount.string()}), 0) << "bindfs could not mount";
    mounted = true;
    make_state(std::nullopt, settings::FolderChoices{mount, std::nullopt});
  }
  void TearDown() override {
    if (mounted) ::umount2(mount.c_str(), MNT_DETACH);
    Entries::TearDown();
  }
  fs::path mount = dir / "mnt";
  bool mounted = false;
};

TEST_F(FuseEntries, RenamesWithoutNoReplaceAndNeverClobbers) {
  write(mount / "a.md", "a");
  write(mount / "taken.md", "keep me");
  fs::create_directories(mount / "Folder" / "inner");
  fs::create_directories(mount / "Busy" / "x");
  // The file system really lacks the flag, so what follows goes the fallback's way.
  errno = 0;
  // The refused probe also leaves a.md in place, which the first rename below needs.
  EXPECT_NE(::renameat2(AT_FDCWD, (mount / "a.md").c_str(), AT_FDCWD, (mount / "probe.md").c_str(), RENAME_NOREPLACE), 0);
  EXPECT_EQ(errno, EINVAL);

  EXPECT_EQ(rename("a.md", "b.md")["path"], "b.md");
  EXPECT_EQ(read(mount / "b.md"), "a");
  EXPECT_FALSE(fs::exists(mount / "a.md"));
  EXPECT_EQ(rename("Folder", "Renamed")["kind"], "folder");
  EXPECT_TRUE(fs::is_directory(mount / "Renamed" / "inner"));
  EXPECT_FALSE(fs::exists(mount / "Folder"));

  EXPECT_EQ(rename_error("b.md", "taken.md"), kExists);
  EXPECT_EQ(read(mount / "taken.md"), "keep me");
  EXPECT_EQ(read(mount / "b.md"), "a");
  EXPECT_EQ(rename_error("Renamed", "Busy"), kExists);
  EXPECT_TRUE(fs::is_directory(mount / "Busy" / "x"));
  EXPECT_TRUE(fs::is_directory(mount / "Renamed" / "inner"));
  // POSIX rename replaces an empty directory without any error, while a filled one such as Busy
  // makes it fail by itself. The empty folder is therefore the case where a fallback built on a
  // plain rename would lose something unnoticed.
  fs::create_directories(mount / "Empty");
  EXPECT_EQ(rename_error("Renamed", "Empty"), kExists);  // even an empty folder is not replaced
  EXPECT_TRUE(fs::is_directory(mount / "Renamed" / "inner"));
  EXPECT_EQ(rename("b.md", "b.md")["path"], "b.md");

  // Nothing of the fallback's is left behind: no second name, no reserved entry.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "backing")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Busy", "Empty", "Renamed", "b.md", "taken.md"}));
}

// A file that takes the new name between the collision check and the rename must survive. The
// window cannot be hit on purpose, so a writer races the renames for a bounded number of rounds.
TEST_F(Entries, AFileAppearingDuringARenameSurvives) {
  constexpr int kRounds = 300;
  int created_by_writer = 0;
  for (int round = 0; round < kRounds; ++round) {
    write(notes() / "src.md", "moved");
    fs::remove(notes() / "dst.md");
    // The writer spins on this flag, so its open starts close to the rename instead of whenever
    // the thread happens to come up.
    std::atomic<bool> go{false};
    bool writer_created = false;
    std::thread writer([&] {
      while (!go.load()) {
      }
      // O_EXCL makes the writer create the file or fail. It can't open the one a rename has just
      // put there, so writer_created tells who took the name first.
      const int fd = ::open((notes() / "dst.md").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd >= 0) {
        writer_created = ::write(fd, "writer", 6) == 6;
        ::close(fd);
      }
    });
    go = true;
    auto answer = call("library_rename", {{"kind", "notes"}, {"path", "src.md"}, {"name", "dst.md"}});
    writer.join();
    // writer_created needs no atomic because join comes before this read. One side wins a round:
    // either the writer's file stands and the rename is refused with src.md intact, or the rename
    // succeeded and dst.md holds the moved text.
    if (writer_created) {
      ++created_by_writer;
      ASSERT_EQ(read(notes() / "dst.md"), "writer") << "round " << round;
      ASSERT_FALSE(answer.ok) << "round " << round;
      ASSERT_EQ(read(notes() / "src.md"), "moved");
    } else {
      ASSERT_TRUE(answer.ok) << answer.json_text;
      ASSERT_EQ(read(notes() / "dst.md"), "moved");
    }
  }
  // If the writer never won a round, the test would pass without having met a single collision.
  EXPECT_GT(created_by_writer, 0);
}

TEST_F(Entries, DeleteMovesToTheTrash) {
  ASSERT_TRUE(kDataHomeSet);
  write(notes() / "Folder" / "n.md", "n");
  write(notes() / "Folder" / ".images" / "image-1.png", "p");
  write(notes() / "Folder" / "other.bin", "b");
  write(notes() / "single.md", "s");
  fs::create_directory_symlink(notes() / "Folder", notes() / "junction");

  EXPECT_TRUE(ok("library_delete", {{"kind", "notes"}, {"path", "single.md"}}).is_null());
  EXPECT_TRUE(ok("library_delete", {{"kind", "notes"}, {"path", "Folder"}}).is_null());
  EXPECT_FALSE(fs::exists(notes() / "single.md"));
  EXPECT_FALSE(fs::exists(notes() / "Folder"));
  const fs::path trash = kDataHome / "Trash";
  EXPECT_EQ(read(trash / "files" / "single.md"), "s");
  EXPECT_EQ(read(trash / "files" / "Folder" / "other.bin"), "b");
  EXPECT_EQ(read(trash / "files" / "Folder" / ".images" / "image-1.png"), "p");
  EXPECT_TRUE(fs::exists(trash / "info" / "single.md.trashinfo"));

  for (std::string path : {"", "junction", "junction/n.md", "gone.md", "../root"}) {
    EXPECT_EQ(error("library_delete", {{"kind", "notes"}, {"path", path}}), kNotFound) << path;
  }
  // is_symlink looks at the link itself. exists would follow it and give false here, because
  // Folder is already in the trash and the link points at nothing.
  EXPECT_TRUE(fs::is_symlink(notes() / "junction"));
  fs::remove_all(kDataHome);
}

TEST_F(Entries, AMissingChosenFolderIsReported) {
  // A missing default folder is created on demand, but a missing chosen one is reported and left
  // missing. The missing folder also wins over the missing x.md: rename and delete do not answer
  // with kNotFound.
  make_state(std::nullopt, settings::FolderChoices{dir / "chosen-and-gone", std::nullopt});
  EXPECT_EQ(create_error("", "x.md", false), kFolderMissing);
  EXPECT_EQ(rename_error("x.md", "y.md"), kFolderMissing);
  EXPECT_EQ(error("library_delete", {{"kind", "notes"}, {"path", "x.md"}}), kFolderMissing);
  EXPECT_FALSE(fs::exists(dir / "chosen-and-gone"));
}

}  // namespace
