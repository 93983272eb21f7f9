#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <regex>
#include <thread>

#include "settings/atomic_write.hpp"
#include "support.hpp"

namespace olvarn::settings::testing {
namespace {

using Names = std::vector<std::string>;
using platform::write_file_atomically;

// What the SIGSYS handler of the sync test saw: the target's path and the size it has once the
// rename is done, and which fsync calls came (the handler answers them without running them).
const char* g_sync_target = nullptr;
off_t g_sync_new_size = 0;
volatile sig_atomic_t g_file_syncs = 0;
volatile sig_atomic_t g_folder_syncs_after_rename = 0;
volatile sig_atomic_t g_folder_syncs_before_rename = 0;

void on_fsync(int, siginfo_t*, void* context) {
#if defined(__x86_64__)
  auto* registers = static_cast<ucontext_t*>(context);
  const int fd = static_cast<int>(registers->uc_mcontext.gregs[REG_RDI]);
  struct ::stat st {};
  struct ::stat target {};
  if (::fstat(fd, &st) == 0) {
    if (!S_ISDIR(st.st_mode)) g_file_syncs = g_file_syncs + 1;
    else if (::stat(g_sync_target, &target) == 0 && target.st_size == g_sync_new_size) {
      g_folder_syncs_after_rename = g_folder_syncs_after_rename + 1;
    } else {
      g_folder_syncs_before_rename = g_folder_syncs_before_rename + 1;
    }
  }
  registers->uc_mcontext.gregs[REG_RAX] = 0;
#else
  (void)context;
#endif
}

::mode_t mode_of(const fs::path& file) {
  struct ::stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return st.st_mode & 07777;
}

class AtomicWrite : public TempFolder {};

TEST_F(AtomicWrite, CreatesAndReplacesWholeFilesLeavingOnlyTheTarget) {
  const fs::path target = dir_ / "library-folders.json";
  ASSERT_TRUE(write_file_atomically(target, "a much longer first content\n"));
  EXPECT_EQ(read(target), "a much longer first content\n");
  ASSERT_TRUE(write_file_atomically(target, "short"));
  EXPECT_EQ(read(target), "short");
  ASSERT_TRUE(write_file_atomically(target, ""));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  const std::string binary("\0\xff\r\n", 4);
  ASSERT_TRUE(write_file_atomically(target, binary));
  EXPECT_EQ(read(target), binary);
  EXPECT_EQ(names(), Names{"library-folders.json"});
}

TEST_F(AtomicWrite, PathWithoutFileNameIsInvalidAndCreatesNothing) {
  const fs::path cases[] = {"", dir_ / "", dir_ / "sub" / "", dir_ / ".", dir_ / ".."};
  for (const auto& target : cases) {
    SCOPED_TRACE(target.string());
    auto written = write_file_atomically(target, "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::make_error_code(std::errc::invalid_argument));
  }
  EXPECT_EQ(names(), Names{});
}

TEST_F(AtomicWrite, MissingFolderFailsAndLeavesNothing) {
  auto written = write_file_atomically(dir_ / "absent" / "note.md", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(names(), Names{});
}

TEST_F(AtomicWrite, WriteFailingHalfwayKeepsTheOldFileAndRemovesTheTemporary) {
  const fs::path target = write("note.md", "old content");
  // A file-size limit makes the kernel refuse the write part of the way through, as a full disk
  // would; this works for any user, root included.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = write_file_atomically(target, std::string(5000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::error_code(EFBIG, std::system_category()));
  EXPECT_EQ(read(target), "old content");
  EXPECT_EQ(names(), Names{"note.md"});
}

TEST_F(AtomicWrite, RefusedRenameKeepsTheTargetAndRemovesTheTemporary) {
  // A folder that is not empty cannot be replaced by a file.
  fs::create_directories(dir_ / "taken" / "inside");
  auto written = write_file_atomically(dir_ / "taken", "content");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::error_code(EISDIR, std::system_category()));
  EXPECT_TRUE(fs::is_directory(dir_ / "taken" / "inside"));
  EXPECT_EQ(names(), Names{"taken"});
}

TEST_F(AtomicWrite, TemporaryFilesHaveShortRandomNamesBesideTheTarget) {
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir_.c_str(), IN_CREATE), 0);
  // A name of 252 bytes: a temporary built from it would pass the file systems' 255.
  std::string long_name;
  for (int i = 0; i < 83; ++i) long_name += "\xE8\xA8\xAD";
  long_name += ".md";
  ASSERT_TRUE(write_file_atomically(dir_ / long_name, "{}"));
  ASSERT_TRUE(write_file_atomically(dir_ / long_name, "[]"));
  EXPECT_EQ(read(dir_ / long_name), "[]");

  Names created;
  alignas(inotify_event) char buffer[4096];
  const ssize_t n = ::read(watch, buffer, sizeof buffer);  // the events are queued by now
  ::close(watch);
  ASSERT_GT(n, 0);
  for (ssize_t at = 0; at < n;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
    if (event->len > 0) created.emplace_back(event->name);
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  ASSERT_EQ(created.size(), 2u);  // one temporary per write; the target comes by rename
  const std::regex pattern(R"(\.olvarn-[0-9a-f]{16}\.tmp)");
  EXPECT_TRUE(std::regex_match(created[0], pattern)) << created[0];
  EXPECT_TRUE(std::regex_match(created[1], pattern)) << created[1];
  EXPECT_NE(created[0], created[1]);
  EXPECT_EQ(names(), Names{long_name});
}

TEST_F(AtomicWrite, LeftoversOfKilledWritersGoAtTheNextWriteAndLiveOnesStay) {
  const fs::path target = write("keybindings.json", "{}");
  // Killed writers' temporaries, of this version (no lock held) and of earlier ones (an hour old).
  write(".olvarn-0123456789abcdef.tmp", "half");
  const fs::path legacy = write(".keybindings.json.olvarn-4242-7.tmp", "half");
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(legacy, hour_ago);
  // A writer at work holds its lock; an earlier version's fresh temporary may still be written.
  const fs::path live = write(".olvarn-fedcba9876543210.tmp", "being written");
  const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  write(".other.json.olvarn-99-0.tmp", "fresh");
  // Names that only look alike are the user's.
  write(".olvarn-notes.tmp", "mine");
  write("keybindings.json.olvarn-1-1.tmp", "mine");

  ASSERT_TRUE(write_file_atomically(target, "[]"));
  ::close(held);
  EXPECT_EQ(names(), (Names{".olvarn-fedcba9876543210.tmp", ".olvarn-notes.tmp", ".other.json.olvarn-99-0.tmp",
                            "keybindings.json", "keybindings.json.olvarn-1-1.tmp"}));
  EXPECT_EQ(read(target), "[]");
}

TEST_F(AtomicWrite, ADeadWritersNamesNeverFailASave) {
  // What a killed writer of an earlier version with this very process id left: its names, with
  // the counter from 0, were the ones this process would have picked.
  for (int n = 0; n < 64; ++n) write(".focus-behavior.json.olvarn-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp", "old");
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(write_file_atomically(dir_ / "focus-behavior.json", "\"hide\""));
  EXPECT_EQ(read(dir_ / "focus-behavior.json"), "\"hide\"");
}

TEST_F(AtomicWrite, TheReplacementKeepsTheFilesPermissionsOwnerAndGroup) {
  ::mode_t mask = ::umask(0);
  ::umask(mask);
  const fs::path fresh = dir_ / "new.json";
  ASSERT_TRUE(write_file_atomically(fresh, "1"));
  EXPECT_EQ(mode_of(fresh), 0666 & ~mask);

  const fs::path kept = write("keybindings.json", "{}");
  ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(kept.c_str(), 4321, 8765), 0);
  }
  ASSERT_TRUE(settings::write_settings_file(kept, "[]"));
  EXPECT_EQ(mode_of(kept), 0600U);
  if (root) {
    struct ::stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321U);
    EXPECT_EQ(st.st_gid, 8765U);
  }
  ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
  ASSERT_TRUE(write_file_atomically(kept, "[1]"));
  EXPECT_EQ(mode_of(kept), 0640U);

  // A mode asked for wins over the old one.
  ASSERT_TRUE(write_file_atomically(kept, "x", {.mode = 0755}));
  EXPECT_EQ(mode_of(kept), 0755U);
  EXPECT_EQ(read(kept), "x");
}

TEST_F(AtomicWrite, ASettingsFileThatIsALinkIsWrittenThrough) {
  // A dotfile manager's layout: the settings file links (relatively, through a second link) to a
  // file kept elsewhere.
  fs::create_directories(dir_ / "dotfiles" / "olvarn");
  fs::create_directories(dir_ / "config");
  const fs::path kept = write("dotfiles/olvarn/keybindings.json", "{}");
  fs::create_symlink("olvarn/keybindings.json", dir_ / "dotfiles" / "current.json");
  fs::create_symlink("../dotfiles/current.json", dir_ / "config" / "keybindings.json");
  ASSERT_TRUE(settings::write_settings_file(dir_ / "config" / "keybindings.json", "[\"saved\"]"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "config" / "keybindings.json"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "dotfiles" / "current.json"));
  EXPECT_EQ(read(kept), "[\"saved\"]");
  EXPECT_EQ(read(dir_ / "config" / "keybindings.json"), "[\"saved\"]");

  // A link to a file not made yet: the file is made where the link points.
  fs::create_symlink(dir_ / "dotfiles" / "focus.json", dir_ / "config" / "focus-behavior.json");
  ASSERT_TRUE(settings::write_settings_file(dir_ / "config" / "focus-behavior.json", "\"hide\""));
  EXPECT_TRUE(fs::is_symlink(dir_ / "config" / "focus-behavior.json"));
  EXPECT_EQ(read(dir_ / "dotfiles" / "focus.json"), "\"hide\"");

  // Without following, the link itself is replaced (the library's notes never follow one).
  ASSERT_TRUE(write_file_atomically(dir_ / "config" / "keybindings.json", "plain"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "config" / "keybindings.json"));
  EXPECT_EQ(read(kept), "[\"saved\"]");
}

// The rename that makes the new content the target's lives in the folder: the folder is synced
// after it, or a power loss could bring back the old file after the save was reported. A child
// process traps every fsync (seccomp) and notes what each one synced.
TEST_F(AtomicWrite, TheFolderIsSyncedAfterTheRename) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the fsync trap reads x86-64 registers";
#else
  const fs::path target = write("focus-behavior.json", "\"hide\"");
  const std::string content = "\"keepVisible\"";
  const std::string target_text = target.string();
  g_sync_target = target_text.c_str();
  g_sync_new_size = static_cast<off_t>(content.size());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct sigaction trap {};
    trap.sa_sigaction = on_fsync;
    trap.sa_flags = SA_SIGINFO;
    ::sigaction(SIGSYS, &trap, nullptr);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(100);
    }
    const bool written = write_file_atomically(target, content).has_value();
    ::_exit((written ? 1 : 0) | (g_file_syncs == 1 ? 2 : 0) | (g_folder_syncs_after_rename == 1 ? 4 : 0) |
            (g_folder_syncs_before_rename == 0 ? 8 : 0));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 100) << "seccomp is not available";
  EXPECT_EQ(WEXITSTATUS(status) & 1, 1) << "the write failed";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 2) << "the temporary file was not synced once";
  EXPECT_EQ(WEXITSTATUS(status) & 4, 4) << "the folder was not synced after the rename";
  EXPECT_EQ(WEXITSTATUS(status) & 8, 8) << "the folder was synced before the rename only";
  EXPECT_EQ(read(target), content);
#endif
}

TEST_F(AtomicWrite, ConcurrentWritersAndReadersNeverSeeAPartialFile) {
  const fs::path target = dir_ / "note.md";
  // Contents of different lengths, so a torn or mixed file could not match any of them.
  std::vector<std::string> contents;
  for (int i = 0; i < 4; ++i) contents.push_back(std::string(1000 + 3000 * static_cast<std::size_t>(i), char('a' + i)));
  ASSERT_TRUE(write_file_atomically(target, contents[0]));

  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> writers;
  for (std::size_t w = 0; w < contents.size(); ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        if (!write_file_atomically(target, contents[w])) ++failures;
      }
    });
  }
  int torn = 0;
  std::thread reader([&] {
    for (int i = 0; i < 2000 && writing; ++i) {
      const std::string seen = read(target);
      if (std::find(contents.begin(), contents.end(), seen) == contents.end()) ++torn;
    }
  });
  for (auto& t : writers) t.join();
  writing = false;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_NE(std::find(contents.begin(), contents.end(), read(target)), contents.end());
  EXPECT_EQ(names(), Names{"note.md"});
}

TEST_F(AtomicWrite, SettingsFileWriteCreatesTheMissingFolders) {
  const fs::path target = dir_ / "config" / "com.vyr.app" / "focus-behavior.json";
  ASSERT_TRUE(write_settings_file(target, "\"hide\""));
  EXPECT_EQ(read(target), "\"hide\"");
  // A file where a folder must go is the system's error, returned as it is.
  write("blocker", "");
  auto written = write_settings_file(dir_ / "blocker" / "x.json", "1");
  ASSERT_FALSE(written);
  EXPECT_EQ(read(dir_ / "blocker"), "");
}

}  // namespace
}  // namespace olvarn::settings::testing
