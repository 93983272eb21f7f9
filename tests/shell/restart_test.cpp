// The restart after an installed update, with real programs: a new one that reports that it runs
// stays; one that dies in the loader or ends before it runs is replaced by the program it replaced,
// which starts again and is told why.
#include "shell/gtk/restart.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// /bin/true asking for a library this system does not have: the loader refuses it.
std::string true_needing_a_missing_library() {
  std::string bytes = read("/bin/true");
  const auto at = bytes.find(std::string("libc.so.6") + '\0');
  if (at != std::string::npos) bytes.replace(at, 9, "libq.so.6");
  return bytes;
}

// Polls for up to 20 s.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 400 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return condition();
}

class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "olvarn-restart-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    program = root / "olvarn";
    previous = root / ("olvarn" + std::string(olvarn::shell::kPreviousSuffix));
    // The program the update replaced: it records that it started and whether it was put back.
    previous_text = "#!/bin/sh\necho \"previous rolled-back=$" + std::string(olvarn::shell::kRolledBackVariable) +
                    "\" > '" + (root / "started").string() + "'\n";
    write(previous, previous_text);
  }
  void TearDown() override { fs::remove_all(root); }

  // Runs the restart in a process of its own, as the exiting program does; its exit status (0: the
  // new program runs on, 3: nothing started), or that of the program it became.
  int restart() {
    const ::pid_t child = ::fork();
    if (child == 0) {
      std::string name = program.string();
      char* argv[] = {name.data(), nullptr};
      const bool runs_on = olvarn::shell::gtk::start_again(name, argv, 20'000);
      ::_exit(runs_on ? 0 : 3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path root, program, previous;
  std::string previous_text;
};

TEST_F(Restart, ANewProgramThatDoesNotStartGivesWayToThePreviousOne) {
  struct Case {
    const char* name;
    std::string program;
  };
  const Case cases[] = {
      {"the loader refuses it", true_needing_a_missing_library()},
      {"it ends before it runs", "#!/bin/sh\nexit 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root / "started");
    write(program, c.program);
    write(previous, previous_text);
    EXPECT_EQ(restart(), 0);  // the previous program's own exit
    EXPECT_EQ(read(root / "started"), "previous rolled-back=1\n");
    EXPECT_EQ(read(program), previous_text);
    EXPECT_FALSE(fs::exists(previous));
  }
}

TEST_F(Restart, ANewProgramThatRunsStaysAndTheRestartEnds) {
  const std::string text = "#!/bin/sh\nprintf 1 > /proc/self/fd/$" + std::string(olvarn::shell::kStartedFdVariable) +
                           "\necho new > '" + (root / "started").string() + "'\n";
  write(program, text);
  EXPECT_EQ(restart(), 0);
  EXPECT_TRUE(eventually([&] { return read(root / "started") == "new\n"; }));
  EXPECT_EQ(read(program), text);
  // Removing the previous program is the new one's part, once it runs.
  EXPECT_TRUE(fs::exists(previous));
}

TEST_F(Restart, WithoutAPreviousProgramTheNewOneSimplyStarts) {
  fs::remove(previous);
  write(program, "#!/bin/sh\necho alone > '" + (root / "started").string() + "'\nexit 5\n");
  EXPECT_EQ(restart(), 5);
  EXPECT_EQ(read(root / "started"), "alone\n");
}

}  // namespace
