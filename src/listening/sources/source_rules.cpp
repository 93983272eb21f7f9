/*
 * Turns playing streams and windows into a sorted list of capture sources, one for each
 * application id. build_capture_sources maps each process id to its application root with
 * app_root_process, drops this program, its descendants, system services and roots it cannot name
 * or locate, then merges what is left by id. The text functions supply the ids, the display names
 * and the sort keys. Process ids can be reused, so a parent link read here counts only when the
 * start times confirm it. The one state kept between calls is the case map, which is made on first
 * use.
 */
#include "listening/sources/source_rules.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <numeric>

#include "platform/encoding.hpp"

namespace olvarn::listening {

namespace {

using sources::StartTimeLookup;

// Counted in code points after trimming, so an id of 255 four-byte characters may take 1020 bytes.
constexpr std::size_t kMaxIdCharacters = 255;

// Web view helper processes of the system's web view library: their streams and windows belong
// to the application that started them.
constexpr std::array<std::string_view, 2> kWebViewHelpers = {"webkitwebprocess", "webkitgpuprocess"};

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The language-neutral case map; its mapping calls take it const and may run on any thread.
const UCaseMap* root_case_map() {
  // Initialised once, even when several threads arrive together, and not closed, so the pointer
  // stays valid for the whole process. A failed open is kept as null, and map_case then returns
  // its text unchanged.
  static const UCaseMap* map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* made = ucasemap_open("", 0, &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return map;
}

using CaseMapper = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view text, CaseMapper mapper) {
  const UCaseMap* map = root_case_map();
  // The size limit keeps every int32_t cast below in range, including the one for the buffer with
  // its 8 spare bytes.
  if (map == nullptr || text.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::string(text);
  const auto length = static_cast<int32_t>(text.size());
  // A mapping can lengthen text, so there is a little room to spare. When that is not enough, ICU
  // reports the full length in n and the second call gets a buffer of just that size.
  std::string out(text.size() + 8, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = mapper(map, out.data(), static_cast<int32_t>(out.size()), text.data(), length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR && n > 0) {
    out.assign(static_cast<std::size_t>(n), '\0');
    status = U_ZERO_ERROR;
    n = mapper(map, out.data(), n, text.data(), length, &status);
  }
  // A buffer filled to its last byte has no room for a terminator, which ICU reports as a warning
  // and not as a failure, so the result of the second call is still accepted.
  if (U_FAILURE(status) || n < 0) return std::string(text);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Calling an empty std::function throws, so an absent lookup is answered here as an unknown start
// time.
std::optional<std::uint64_t> start_of(const StartTimeLookup& start_time, std::uint32_t pid) {
  return start_time ? start_time(pid) : std::nullopt;
}

// Whether `earlier` is known to have started no later than `later`.
bool started_no_later(const StartTimeLookup& start_time, std::uint32_t earlier, std::uint32_t later) {
  // An unknown time on either side gives false, so a link is accepted only on evidence. Equal
  // times pass: 500 and 500 is a valid parent and child.
  const auto a = start_of(start_time, earlier);
  const auto b = start_of(start_time, later);
  return a && b && *a <= *b;
}

// One application root. Its place in the vector is the order in which it was found, which decides
// who is examined first.
struct Candidate {
  std::uint32_t pid = 0;
  bool playing = false;
};

}  // namespace

// Trims Unicode white space, rejects what cannot be a plain file name, and lowers ASCII letters. "
// Foo.EXE " gives begin 2 and end 9, hence "foo.exe". Empty or all-blank text leaves begin at the
// size and end at 0, which yields none.
std::optional<std::string> normalize_app_id(std::string_view text) {
  // One pass finds both ends of the trimmed text.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    const auto c = platform::decode_utf8_at(text, at, length);
    // Bytes that do not decode count as text, so they are kept and not trimmed.
    if (!c || u_isUWhiteSpace(static_cast<UChar32>(*c)) == 0) {
      begin = std::min(begin, at);
      end = at + length;
    }
    at += length;
  }
  if (begin >= end) return std::nullopt;
  std::string id(text.substr(begin, end - begin));
  if (platform::code_points(id) > kMaxIdCharacters) return std::nullopt;
  // The explicit length 4 brings the zero byte into the set; without it the view would end just
  // before that byte.
  if (id.find_first_of(std::string_view("/:\\\0", 4)) != std::string::npos) return std::nullopt;
  for (char& c : id) c = platform::ascii_lower(c);
  return id;
}

// Raises only the first character of the stem: "foo.bar.exe" gives "Foo.bar", while "foo.bar"
// without ".exe" is cut at its first dot and gives "Foo". An id such as ".exe" or ".foo" has an
// empty stem and is returned whole. The upper-case form may be longer than one character, as "ß"
// becomes "SS".
std::string app_name_from_id(std::string_view id) {
  const std::string_view stem = ends_with(id, ".exe") ? id.substr(0, id.size() - 4) : id.substr(0, id.find('.'));
  if (stem.empty()) return std::string(id);
  std::size_t length = 1;
  if (!platform::decode_utf8_at(stem, 0, length)) return std::string(stem);
  return map_case(stem.substr(0, length), &ucasemap_utf8ToUpper) + std::string(stem.substr(length));
}

namespace sources {

std::string unicode_lower(std::string_view text) { return map_case(text, &ucasemap_utf8ToLower); }

std::optional<std::uint32_t> app_root_process(const ProcessSnapshot& snapshot, std::uint32_t pid,
                                              const StartTimeLookup& start_time) {
  // The root itself may be a web view helper, in which case the search continues from its parent.
  // Helper names are compared exactly, so the snapshot has to carry them in lower case.
  const std::uint32_t root = platform::pulse::process_tree_root(snapshot, pid, start_time);
  const auto entry = snapshot.find(root);
  if (entry == snapshot.end()) return std::nullopt;
  const bool helper = std::find(kWebViewHelpers.begin(), kWebViewHelpers.end(), entry->second.exe_name) !=
                      kWebViewHelpers.end();
  if (!helper) return root;
  const std::uint32_t host = entry->second.parent;
  // A host that started after its helper is a reused process id, not the helper's parent.
  if (snapshot.count(host) == 0 || !started_no_later(start_time, host, root)) return std::nullopt;
  return platform::pulse::process_tree_root(snapshot, host, start_time);
}

// Climbs parent by parent and checks the start times of each link. With own_pid 100 and the chain
// 300, 200, 100, the first step accepts 200 as the parent of 300 and the second finds 100. The
// step limit also ends a loop of parent ids. The walk begins at the parent, so own_pid itself is
// not reported as its own descendant and callers test for it separately.
bool descends_from(const ProcessSnapshot& snapshot, std::uint32_t pid, std::uint32_t own_pid,
                   const StartTimeLookup& start_time) {
  std::uint32_t at = pid;
  for (int step = 0; step < kMaxAncestorSteps; ++step) {
    const auto entry = snapshot.find(at);
    if (entry == snapshot.end()) return false;
    const std::uint32_t parent = entry->second.parent;
    // Tested before the snapshot lookup, so this program is recognised even if the table has no
    // entry for it.
    if (parent == own_pid) return started_no_later(start_time, own_pid, at);
    if (snapshot.count(parent) == 0 || !started_no_later(start_time, parent, at)) return false;
    at = parent;
  }
  return false;
}

std::string source_name(std::string_view id, const std::optional<std::string>& description) {
  if (!description || description->empty()) return app_name_from_id(id);
  // Unlike in app_name_from_id, the stem keeps its inner dots here, because it is compared with
  // the whole description.
  const std::string_view stem = ends_with(id, ".exe") ? id.substr(0, id.size() - 4) : id;
  if (!platform::ascii_iequals(*description, stem)) return *description;
  const auto dot = description->find('.');
  // A leading dot would leave an empty name, so such a description is kept whole.
  if (dot == std::string::npos || dot == 0) return *description;
  return description->substr(0, dot);
}

void sort_capture_sources(std::vector<CaptureSourceEntry>& list) {
  std::vector<std::string> keys;
  keys.reserve(list.size());
  // Each key is computed once, outside the comparator, which would otherwise map both names again
  // at every comparison.
  for (const auto& entry : list) keys.push_back(unicode_lower(entry.name));
  std::vector<std::size_t> order(list.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts indexes and not entries: the comparator reads list and keys by position, so nothing may
  // move until the order is final.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (list[a].playing != list[b].playing) return list[a].playing;
    return keys[a] < keys[b];  // std::string compares as unsigned bytes, a proper prefix first
  });
  std::vector<CaptureSourceEntry> sorted;
  sorted.reserve(list.size());
  for (const std::size_t i : order) sorted.push_back(std::move(list[i]));
  list = std::move(sorted);
}

bool is_system_service_path(std::string_view path) {
  // The closing slash matters: "/usr/libexec/foo" matches, while "/usr/libexec-foo/bar" does not.
  constexpr std::array<std::string_view, 3> kServiceFolders = {"/usr/libexec/", "/usr/lib/systemd/",
                                                               "/lib/systemd/"};
  return std::any_of(kServiceFolders.begin(), kServiceFolders.end(),
                     [&](std::string_view folder) { return path.substr(0, folder.size()) == folder; });
}

std::optional<std::string> process_image_path(std::uint32_t pid) {
  std::array<char, 4096> buf{};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink writes no terminator, so the length comes from n alone.
  const ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
  // A full buffer may hold a cut path.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  std::string path(buf.data(), static_cast<std::size_t>(n));
  // An executable replaced while it runs (an update) still names the application.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && ends_with(path, kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::vector<CaptureSourceEntry> build_capture_sources(const SourceInputs& in) {
  // An absent start_time becomes a lookup that knows no time, so the functions below receive
  // something they can call.
  const StartTimeLookup start_time =
      in.start_time ? in.start_time
                    : StartTimeLookup([](std::uint32_t) -> std::optional<std::uint64_t> { return std::nullopt; });
  std::vector<Candidate> candidates;
  // The iterator is valid only until the next push_back, so each use finishes with it before
  // adding a candidate.
  const auto candidate = [&](std::uint32_t pid) {
    return std::find_if(candidates.begin(), candidates.end(), [&](const Candidate& c) { return c.pid == pid; });
  };
  for (const auto& session : in.audio) {
    const auto root = app_root_process(in.snapshot, session.pid, start_time);
    if (!root) continue;
    // Several streams of one application become one candidate, which plays if at least one of them
    // does.
    if (const auto known = candidate(*root); known != candidates.end()) {
      known->playing = known->playing || session.playing;
    } else {
      candidates.push_back({*root, session.playing});
    }
  }
  for (const std::uint32_t pid : in.windows) {
    const auto root = app_root_process(in.snapshot, pid, start_time);
    // A window adds only roots that no stream brought in, so it cannot clear a playing flag.
    if (root && candidate(*root) == candidates.end()) candidates.push_back({*root, false});
  }

  std::optional<std::string> own_id;
  if (const auto self = in.snapshot.find(in.own_pid); self != in.snapshot.end()) {
    // Catches a second running copy of this program, which has another process id but the same
    // executable name. When this stays empty, no id equals it.
    own_id = normalize_app_id(self->second.exe_name);
  }

  std::vector<CaptureSourceEntry> list;
  for (const auto& [pid, playing] : candidates) {
    // Only finished sources count towards the limit; candidates that were skipped or merged do not
    // use it up.
    if (list.size() >= kMaxSources) break;
    if (pid == in.own_pid) continue;
    // Without a process table nothing can be told apart from this program's own helpers.
    if (in.snapshot.empty() || descends_from(in.snapshot, pid, in.own_pid, start_time)) continue;
    const auto entry = in.snapshot.find(pid);
    if (entry == in.snapshot.end()) continue;
    auto id = normalize_app_id(entry->second.exe_name);
    if (!id || id == own_id) continue;
    const auto path = in.process_image_path ? in.process_image_path(pid) : std::nullopt;
    if (!path || is_system_service_path(*path)) continue;
    // Separate roots with the same executable name share an entry. If 3200 is silent and 4100
    // plays, the entry keeps the name and icon found for 3200 and is marked as playing.
    const auto known = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.id == *id; });
    if (known != list.end()) {
      known->playing = known->playing || playing;
      continue;
    }
    CaptureSourceEntry source;
    source.name = source_name(*id, in.description ? in.description(*path) : std::nullopt);
    source.icon = in.icon ? in.icon(pid) : std::nullopt;
    // The id is moved out last, since source_name above still reads it.
    source.id = std::move(*id);
    source.playing = playing;
    list.push_back(std::move(source));
  }
  sort_capture_sources(list);
  return list;
}

}  // namespace sources

}  // namespace olvarn::listening
