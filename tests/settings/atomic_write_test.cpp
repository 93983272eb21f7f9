#include "settings/atomic_write.hpp"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <regex>
#include <thread>

#include "support.hpp"

namespace olvarn::settings::testing {
namespace {

using Names = std::vector<std::string>;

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

TEST_F(AtomicWrite, TemporaryFilesAreNamedBesideTheTargetWithAProcessWideCounter) {
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir_.c_str(), IN_CREATE), 0);
  ASSERT_TRUE(write_file_atomically(dir_ / "library-folders.json", "{}"));
  ASSERT_TRUE(write_file_atomically(dir_ / "library-folders.json", "[]"));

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
  ASSERT_EQ(created.size(), 2u);
  const std::regex pattern(R"(\.library-folders\.json\.olvarn-(\d+)-(\d+)\.tmp)");
  std::smatch first, second;
  ASSERT_TRUE(std::regex_match(created[0], first, pattern)) << created[0];
  ASSERT_TRUE(std::regex_match(created[1], second, pattern)) << created[1];
  EXPECT_EQ(first[1], std::to_string(::getpid()));
  EXPECT_EQ(std::stoull(second[2]), std::stoull(first[2]) + 1);
  EXPECT_EQ(names(), Names{"library-folders.json"});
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
