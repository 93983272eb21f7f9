/*
 * Reads executable names, parent ids and start times from /proc and works out which processes form
 * one application. A snapshot holds names and parents only; start times are looked up during each
 * walk through the StartTimeLookup argument, which by default reads /proc live. choose_app_process
 * uses process_tree_root to find a main process, and process_tree_members then walks down from it.
 * A process can end between the snapshot and a lookup, so a start time may be missing for an id
 * that the snapshot still lists.
 */
#include "platform/pulse/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <deque>
#include <vector>

#include "platform/encoding.hpp"

namespace olvarn::platform::pulse {

namespace {

// Also ends the walk when parent ids form a loop of equal names and equal start times.
constexpr int kMaxRootSteps = 16;

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole text must be digits, so "12a" is refused, as are the other names in /proc such as
  // "self". Zero is refused because it stands for "no parent" in a snapshot.
  if (ec != std::errc() || end != text.data() + text.size() || pid == 0) return std::nullopt;
  return pid;
}

// The fields of /proc/<pid>/stat (see stat_line_fields).
std::optional<std::vector<std::string>> stat_fields(std::uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 4096> buf{};
  const ssize_t n = read(fd, buf.data(), buf.size());
  close(fd);
  if (n <= 0) return std::nullopt;
  return stat_line_fields(std::string_view(buf.data(), static_cast<std::size_t>(n)));
}

std::optional<std::string> exe_file_name(std::uint32_t pid) {
  std::array<char, 4096> buf{};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(link.c_str(), buf.data(), buf.size() - 1);
  if (n <= 0) return std::nullopt;
  std::string_view path(buf.data(), static_cast<std::size_t>(n));
  // A replaced or deleted executable still names the program that runs.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted) {
    path.remove_suffix(kDeleted.size());
  }
  const auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

}  // namespace

std::string normalize_exe_name(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t len = 0;
    if (!platform::decode_utf8_at(raw, i, len)) {
      out += "\xEF\xBF\xBD";
      // Moves on by a single byte, so decoding is tried again at the next one and a valid
      // character after a bad byte is kept.
      ++i;
      continue;
    }
    for (std::size_t k = 0; k < len; ++k) out += platform::ascii_lower(raw[i + k]);
    i += len;
  }
  return out;
}

std::optional<std::vector<std::string>> stat_line_fields(std::string_view line) {
  const auto paren = line.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  std::vector<std::string> fields;
  std::size_t at = paren + 1;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\n')) ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\n') ++at;
    if (at > start) fields.emplace_back(line.substr(start, at - start));
  }
  return fields;
}

std::optional<std::uint64_t> stat_start_time(const std::vector<std::string>& fields) {
  // starttime is field 22 of the stat line.
  if (fields.size() < 20) return std::nullopt;
  std::uint64_t start = 0;
  // The list begins at field 3, so field 22 is at index 22 - 3 = 19.
  const std::string& f = fields[19];
  const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), start);
  if (ec != std::errc() || end != f.data() + f.size()) return std::nullopt;
  return start;
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  const auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  return stat_start_time(*fields);
}

std::optional<ProcessSnapshot> snapshot_processes() {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return std::nullopt;
  ProcessSnapshot snapshot;
  while (const dirent* entry = readdir(dir)) {
    const auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    auto exe = exe_file_name(*pid);
    // A process left out here leaves a gap: its children keep its id as their parent, but neither
    // the walk up nor the walk down crosses it.
    if (!exe) continue;
    const auto fields = stat_fields(*pid);
    if (!fields || fields->size() < 2) continue;
    const auto parent = parse_pid((*fields)[1]);
    snapshot[*pid] = ProcessEntry{normalize_exe_name(*exe), parent.value_or(0)};
  }
  closedir(dir);
  if (snapshot.empty()) return std::nullopt;
  return snapshot;
}

std::uint32_t process_tree_root(const ProcessSnapshot& snapshot, std::uint32_t pid, const StartTimeLookup& start_time) {
  std::uint32_t at = pid;
  for (int step = 0; step < kMaxRootSteps; ++step) {
    const auto self = snapshot.find(at);
    if (self == snapshot.end()) break;
    const auto parent = snapshot.find(self->second.parent);
    if (parent == snapshot.end() || parent->second.exe_name != self->second.exe_name) break;
    const auto child_start = start_time(at);
    const auto parent_start = start_time(parent->first);
    // Equal start times pass, since a parent and child can start within one clock tick. A missing
    // start time ends the walk, because the parent id cannot then be checked for reuse.
    if (!child_start || !parent_start || *child_start < *parent_start) break;
    at = parent->first;
  }
  return at;
}

std::optional<std::uint32_t> choose_app_process(const ProcessSnapshot& snapshot, std::string_view exe_name,
                                                const StartTimeLookup& start_time) {
  std::optional<std::uint32_t> chosen;
  std::optional<std::uint64_t> chosen_start;
  for (const auto& [pid, entry] : snapshot) {
    // `exe_name` is compared as it stands and must already be normalized: snapshot_processes
    // stores "firefox", which "Firefox" would not match.
    if (entry.exe_name != exe_name || process_tree_root(snapshot, pid, start_time) != pid) continue;
    const auto started = start_time(pid);
    // If roots 10, 20 and 30 have start times none, 500 and 300, 10 is taken first, 20 replaces it
    // because it has a time, and 30 wins with 300. The strict comparison keeps the lower id on a
    // tie, as the map runs in ascending order.
    const bool earlier = !chosen || (started && (!chosen_start || *started < *chosen_start));
    if (earlier) {
      chosen = pid;
      chosen_start = started;
    }
  }
  return chosen;
}

std::set<std::uint32_t> process_tree_members(const ProcessSnapshot& snapshot, std::uint32_t root,
                                             const StartTimeLookup& start_time) {
  std::multimap<std::uint32_t, std::uint32_t> children;
  for (const auto& [pid, entry] : snapshot) {
    if (pid != entry.parent) children.emplace(entry.parent, pid);
  }
  std::set<std::uint32_t> members{root};
  std::deque<std::pair<std::uint32_t, std::optional<std::uint64_t>>> todo{{root, start_time(root)}};
  while (!todo.empty()) {
    const auto [parent, parent_start] = todo.front();
    todo.pop_front();
    const auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      const std::uint32_t child = it->second;
      // `members` doubles as the visited set, so a loop of parent ids cannot queue a process
      // twice.
      if (members.count(child) != 0) continue;
      // A missing start time on either side lets the child in, unlike in process_tree_root, where
      // it ends the walk.
      const auto child_start = start_time(child);
      // A child that claims to predate its parent has a reused parent id.
      if (parent_start && child_start && *child_start < *parent_start) continue;
      members.insert(child);
      todo.emplace_back(child, child_start);
    }
  }
  return members;
}

}  // namespace olvarn::platform::pulse
