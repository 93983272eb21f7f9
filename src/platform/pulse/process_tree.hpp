// Which process is "the application" the user picked, from the kernel's process table (/proc).
//
//   auto snapshot = snapshot_processes();                     // pid -> {exe name, parent}
//   if (auto pid = choose_app_process(*snapshot, "firefox")) {
//     auto members = process_tree_members(*snapshot, *pid);  // it and every descendant
//   }
//
// An application is often a tree of processes with one executable name (a browser and its
// content processes). Its main process is the top of that tree: walking up from any member
// through parents with the same executable name, each started no later than its child, ends
// there. The start-time check keeps a reused parent id from joining unrelated processes.
//
// Thread safety: every function reads /proc afresh and keeps no state; call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace olvarn::platform::pulse {

// One running process.
struct ProcessEntry {
  std::string exe_name;      // executable file name: valid UTF-8, ASCII lower case
  std::uint32_t parent = 0;  // parent process id
};

// Running processes by process id.
using ProcessSnapshot = std::map<std::uint32_t, ProcessEntry>;

// A process's start instant (clock ticks since boot), or none when it cannot be read.
using StartTimeLookup = std::function<std::optional<std::uint64_t>(std::uint32_t pid)>;

// The executable name as compared: invalid UTF-8 sequences replaced by U+FFFD, then "A" to "Z"
// lowered (nothing else changes).
[[nodiscard]] std::string normalize_exe_name(std::string_view raw);

// Every process whose executable can be read (the user's own; kernel threads and zombies have
// none). None when /proc cannot be read or holds no such process.
[[nodiscard]] std::optional<ProcessSnapshot> snapshot_processes();

// The fields of a /proc/<pid>/stat line after the command name, which may itself hold spaces and
// parentheses: everything after the last ')' is split on spaces and line feeds. Field 3 (state)
// is index 0. None without a ')'.
[[nodiscard]] std::optional<std::vector<std::string>> stat_line_fields(std::string_view line);
// The start instant among those fields (field 22, decimal digits only); none when it is missing.
[[nodiscard]] std::optional<std::uint64_t> stat_start_time(const std::vector<std::string>& fields);

// When the process started, from /proc/<pid>/stat; none when it is gone or unreadable.
[[nodiscard]] std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// The oldest ancestor of `pid` that belongs to the same application (at most 16 steps up);
// `pid` itself when no step is possible.
[[nodiscard]] std::uint32_t process_tree_root(const ProcessSnapshot& snapshot, std::uint32_t pid,
                                              const StartTimeLookup& start_time = process_start_time);

// The application's main process: among processes named `exe_name` that are their own tree
// root, the one started first (one without a start time counts as last; ties keep the lowest id).
[[nodiscard]] std::optional<std::uint32_t> choose_app_process(const ProcessSnapshot& snapshot,
                                                              std::string_view exe_name,
                                                              const StartTimeLookup& start_time = process_start_time);

// `root` and every process below it (any executable), each started no earlier than its parent.
[[nodiscard]] std::set<std::uint32_t> process_tree_members(const ProcessSnapshot& snapshot, std::uint32_t root,
                                                           const StartTimeLookup& start_time = process_start_time);

}  // namespace olvarn::platform::pulse
