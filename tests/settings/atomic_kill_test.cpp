// A writer killed at any moment leaves the settings file whole: a child process saves the file in
// a loop and is killed with SIGKILL at random (seeded) moments; each time the file holds exactly
// one generation's content, the one before or one the child finished, never a torn mixture.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "settings/atomic_write.hpp"
#include "settings_generation.hpp"
#include "support.hpp"

extern char** environ;

namespace olvarn::settings::testing {
namespace {

class AtomicKill : public TempFolder {};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST_F(AtomicKill, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewContent) {
  const fs::path target = dir_ / "settings" / "focus-behavior.json";
  ASSERT_TRUE(write_settings_file(target, generation_text(0)));
  std::mt19937 random(7);
  std::uint64_t next = 1;
  int rounds = 0;
  std::uint64_t advanced = 0;  // rounds in which the child had replaced the file at least once
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (; rounds < 150 && std::chrono::steady_clock::now() < give_up; ++rounds) {
    SCOPED_TRACE("round " + std::to_string(rounds));
    const auto before = generation_of(read_file(target));
    ASSERT_TRUE(before);

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string start = std::to_string(next);
    std::string program = SETTINGS_WRITER_CHILD;
    std::string path = target.string();
    char* argv[] = {program.data(), path.data(), const_cast<char*>(start.c_str()), nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    // Half the rounds kill the child while it may still be on its first write; the others after it
    // has replaced the file at least once, somewhere inside a later write.
    if (random() % 2 == 0) {
      char line[32] = {};
      ASSERT_GT(::read(out[0], line, sizeof(line) - 1), 0);
      ++advanced;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 8000)(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(out[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer stopped on its own";

    const auto after = generation_of(read_file(target));
    ASSERT_TRUE(after) << "the file was torn";
    // The old content, or one the child wrote in this round (they count up from `next`).
    EXPECT_TRUE(*after == *before || *after >= next) << *after;
    if (*after >= next) next = *after + 1;
    next += 1000;  // the next round's generations are new ones
  }
  EXPECT_GE(rounds, 20);
  EXPECT_GT(advanced, 0U);
  // Only the target and the leftovers of killed writes are in the folder, and no leftover is read.
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == target.filename() || (name.starts_with(".") && name.ends_with(".tmp"))) << name;
  }
}

}  // namespace
}  // namespace olvarn::settings::testing
