// Finding the chosen application's main process and its tree, on made-up process tables and on
// the real one.
#include "platform/pulse/process_tree.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace olvarn::platform::pulse {
namespace {

// A made-up process table. Start times sit apart from the snapshot, so a process can be listed
// while its start time is unknown.
struct Table {
  ProcessSnapshot snapshot;
  std::map<std::uint32_t, std::uint64_t> starts;

  void add(std::uint32_t pid, std::string exe, std::uint32_t parent, std::optional<std::uint64_t> start) {
    snapshot[pid] = ProcessEntry{std::move(exe), parent};
    if (start) starts[pid] = *start;
  }
  // The returned function holds a pointer to this table, so the table must outlive it and stay in
  // place. Entries added later are seen too.
  [[nodiscard]] StartTimeLookup lookup() const {
    return [this](std::uint32_t pid) -> std::optional<std::uint64_t> {
      const auto it = starts.find(pid);
      if (it == starts.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(ProcessTree, ABrowserLikeTreeIsRepresentedByItsTopProcess) {
  Table t;
  t.add(1, "systemd", 0, 1);
  t.add(100, "browser", 1, 50);
  t.add(101, "browser", 100, 60);
  t.add(102, "browser", 101, 70);
  t.add(103, "helper", 102, 80);  // another executable deep in the tree
  t.add(104, "browser", 103, 90);
  // 102 climbs through 101 to 100 and stops there, since the parent of 100 runs "systemd", a
  // different executable.
  EXPECT_EQ(process_tree_root(t.snapshot, 102, t.lookup()), 100U);
  EXPECT_EQ(process_tree_root(t.snapshot, 104, t.lookup()), 104U);  // its parent is "helper"
  // Both 100 and 104 are tops of a "browser" run; 100 started at 50 and 104 at 90, so the earlier
  // one wins.
  EXPECT_EQ(choose_app_process(t.snapshot, "browser", t.lookup()), 100U);
  // Going down, names don't matter: "helper" and the browser process below it belong to the tree.
  EXPECT_EQ(process_tree_members(t.snapshot, 100, t.lookup()), (std::set<std::uint32_t>{100, 101, 102, 103, 104}));
  EXPECT_EQ(choose_app_process(t.snapshot, "editor", t.lookup()), std::nullopt);
}

TEST(ProcessTree, OfIndependentInstancesTheOneStartedFirstIsChosen) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> first_start, second_start;
    std::uint32_t chosen;
  };
  const Case cases[] = {
      {"second is older", 500, 400, 20},
      {"first is older", 400, 500, 10},
      {"equal: the first met", 400, 400, 10},
      {"no start time counts as last", std::nullopt, 900, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    t.add(1, "shell", 0, 1);
    t.add(10, "meet", 1, c.first_start);
    t.add(20, "meet", 1, c.second_start);
    // Both processes hang off "shell", so neither is the other's ancestor and only the start times
    // decide.
    EXPECT_EQ(choose_app_process(t.snapshot, "meet", t.lookup()), c.chosen);
  }
}

TEST(ProcessTree, AReusedParentIdDoesNotJoinUnrelatedProcesses) {
  Table t;
  t.add(1, "init", 0, 1);
  t.add(200, "app", 1, 900);  // a newer process that got the old parent's id
  t.add(201, "app", 200, 300);
  // A parent can't start after its child: 200 started at 900 and 201 at 300, so the link is
  // ignored both going up and when collecting members.
  EXPECT_EQ(process_tree_root(t.snapshot, 201, t.lookup()), 201U);
  EXPECT_EQ(choose_app_process(t.snapshot, "app", t.lookup()), 201U);
  EXPECT_EQ(process_tree_members(t.snapshot, 200, t.lookup()), (std::set<std::uint32_t>{200}));
}

TEST(ProcessTree, TheWalkUpStopsAfterSixteenSteps) {
  Table t;
  t.add(1, "init", 0, 1);
  t.add(1000, "deep", 1, 10);
  // A chain from 1000 to 1020, each process started one tick after its parent, so every link is
  // believable and only the step limit can end the walk.
  for (std::uint32_t k = 1; k <= 20; ++k) t.add(1000 + k, "deep", 1000 + k - 1, 10 + k);
  // Sixteen steps up from 1020 end at 1004; from 1016 they just reach the real top, 1000.
  EXPECT_EQ(process_tree_root(t.snapshot, 1020, t.lookup()), 1004U);
  EXPECT_EQ(process_tree_root(t.snapshot, 1016, t.lookup()), 1000U);
  // Walks from 1017 to 1020 stop short at 1001 to 1004, but 1000 has the earliest start, 10, and
  // still wins.
  EXPECT_EQ(choose_app_process(t.snapshot, "deep", t.lookup()), 1000U);
}

TEST(ProcessTree, ExecutableNamesAreLoweredInAsciiOnly) {
  EXPECT_EQ(normalize_exe_name("Zoom.EXE"), "zoom.exe");
  EXPECT_EQ(normalize_exe_name("\xC3\x84pp"), "\xC3\x84pp");          // Ä stays
  // The literals are split because a hex escape would otherwise take the following "B" or "b" as
  // another digit.
  EXPECT_EQ(normalize_exe_name("a\xFF" "B"), "a\xEF\xBF\xBD" "b");    // an invalid byte is replaced
  EXPECT_EQ(normalize_exe_name("x\xE2\x82"), "x\xEF\xBF\xBD\xEF\xBF\xBD");  // a cut-off sequence too
}

TEST(ProcessTree, TheRealProcessTableKnowsThisTest) {
  const auto snapshot = snapshot_processes();
  ASSERT_TRUE(snapshot.has_value());
  const auto self = static_cast<std::uint32_t>(getpid());
  ASSERT_EQ(snapshot->count(self), 1U);
  // The file this test runs from (the audio folder's test executable).
  EXPECT_EQ(snapshot->at(self).exe_name, std::filesystem::read_symlink("/proc/self/exe").filename().string());
  EXPECT_EQ(snapshot->at(self).parent, static_cast<std::uint32_t>(getppid()));
  const auto started = process_start_time(self);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(process_start_time(self), started);  // stable
  EXPECT_TRUE(process_tree_members(*snapshot, self).count(self) == 1);
}

}  // namespace
}  // namespace olvarn::platform::pulse
