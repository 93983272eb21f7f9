// The rules that turn what the desktop reports (playing streams, top-level windows, the process
// table) into the list of capture sources, separated from the gatherers so that every rule runs
// on made-up input.
//
//   SourceInputs in;
//   in.audio = {{.pid = 4100, .playing = true}};        // playing streams, in the server's order
//   in.windows = {3200, 4100};                          // pids of qualifying windows, in order
//   in.snapshot = ...; in.own_pid = getpid();
//   in.start_time = ...; in.process_image_path = ...; in.description = ...; in.icon = ...;
//   std::vector<CaptureSourceEntry> list = build_capture_sources(in);
//
// Candidates are the application roots of the streams' processes, then of the windows'
// processes, one per root. They are examined in that order until 30 sources are made; later
// candidates are not looked at at all (no path, name or icon lookup), so the lookups may be slow.
//
// Thread safety: pure functions; the lookups are called on the caller's thread.
#pragma once

#include "listening/sources/capture_sources.hpp"
#include "platform/pulse/process_tree.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace olvarn::listening::sources {

using platform::pulse::ProcessSnapshot;
using platform::pulse::StartTimeLookup;

inline constexpr std::size_t kMaxSources = 30;
// Ancestor steps when testing whether a process descends from this program.
inline constexpr int kMaxAncestorSteps = 16;

// One playback stream of the sound server.
struct AudioSession {
  std::uint32_t pid = 0;  // the process that plays it
  bool playing = false;   // not paused, on a device that runs

  friend bool operator==(const AudioSession&, const AudioSession&) = default;
};

struct SourceInputs {
  std::vector<AudioSession> audio;     // in the server's order
  std::vector<std::uint32_t> windows;  // process ids of qualifying top-level windows, in order
  ProcessSnapshot snapshot;            // the process table, taken once
  std::uint32_t own_pid = 0;           // this program's process
  StartTimeLookup start_time;          // a process's start instant
  // The process's executable file; none when it cannot be read (the process is left out).
  std::function<std::optional<std::string>(std::uint32_t pid)> process_image_path;
  // The application's own display name for an executable file; none when it has none.
  std::function<std::optional<std::string>(const std::string& path)> description;
  // The icon data URL of the application whose root process is `pid`; none when it has none.
  std::function<std::optional<std::string>(std::uint32_t pid)> icon;
};

// The sources, sorted, at most kMaxSources.
[[nodiscard]] std::vector<CaptureSourceEntry> build_capture_sources(const SourceInputs& in);

// The process that stands for the application `pid` belongs to: its tree root, or for a web view
// helper process the root of the application that hosts it; none when `pid` is unknown or a
// helper's host cannot be trusted (missing, or started after the helper).
[[nodiscard]] std::optional<std::uint32_t> app_root_process(const ProcessSnapshot& snapshot, std::uint32_t pid,
                                                            const StartTimeLookup& start_time);

// Whether `pid` was started, directly or through ancestors, by `own_pid` after it started.
[[nodiscard]] bool descends_from(const ProcessSnapshot& snapshot, std::uint32_t pid, std::uint32_t own_pid,
                                 const StartTimeLookup& start_time);

// The display name for `id` given the application's own name, if any. A name that only repeats
// the executable's stem (ignoring ASCII case) is cut at its first "." ("Foo.Bar" for
// "foo.bar.exe" gives "Foo").
[[nodiscard]] std::string source_name(std::string_view id, const std::optional<std::string>& description);

// Playing sources first, then by the UTF-8 bytes of the Unicode lower-case names; stable.
void sort_capture_sources(std::vector<CaptureSourceEntry>& list);

// The full Unicode lower-case mapping of UTF-8 text (language-neutral).
[[nodiscard]] std::string unicode_lower(std::string_view text);

// Whether an executable path belongs to the system's own services rather than to an application
// the user runs (helpers in /usr/libexec, systemd's programs).
[[nodiscard]] bool is_system_service_path(std::string_view path);

// The executable file of a running process (/proc/<pid>/exe, without a " (deleted)" mark); none
// when it cannot be read.
[[nodiscard]] std::optional<std::string> process_image_path(std::uint32_t pid);

}  // namespace olvarn::listening::sources
