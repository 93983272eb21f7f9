/*
 * Builds the source list by collecting raw facts first (a process snapshot, audio sessions, window
 * owners) and handing them with lookup callbacks to build_capture_sources, which decides the
 * entries. The callbacks hold references to locals of the enumeration, so they are valid just
 * during that call. The lookup by id and the JSON writer work on the finished entries.
 */
#include "listening/sources/capture_sources.hpp"

#include "listening/sources/desktop_entries.hpp"
#include "listening/sources/png_icon.hpp"
#include "listening/sources/pulse_sessions.hpp"
#include "listening/sources/source_rules.hpp"
#include "listening/sources/x11_windows.hpp"
#include "logging/log.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace olvarn::listening {

namespace {

constexpr const char* kLog = "vyr_lib::listening";
// An unresponsive sound server delays the listing by at most this much.
constexpr std::chrono::milliseconds kAudioLimit{2000};

// Quotes and escapes the text. The replace handler turns invalid UTF-8 into U+FFFD where the
// default handler would throw, so one badly encoded name cannot lose the whole reply.
std::string json_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string file_name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<CaptureSourceEntry> enumerate_capture_sources() {
  using namespace sources;
  auto snapshot = platform::pulse::snapshot_processes();
  // Without processes nothing can be grouped into applications, so the list is empty. Missing
  // audio or a missing display merely leaves those inputs empty.
  if (!snapshot) return {};
  SourceInputs in;
  in.snapshot = std::move(*snapshot);
  in.own_pid = static_cast<std::uint32_t>(getpid());
  in.start_time = &platform::pulse::process_start_time;
  in.audio = list_audio_sessions(kAudioLimit);

  const auto desktop = DesktopWindows::open();
  std::vector<DesktopWindow> windows;
  if (desktop) windows = desktop->top_level_windows();
  // One process may own several windows. Its pid is passed on once, in the order first seen, while
  // `windows` keeps them all for the icon search.
  for (const auto& window : windows) {
    if (std::find(in.windows.begin(), in.windows.end(), window.pid) == in.windows.end()) {
      in.windows.push_back(window.pid);
    }
  }

  in.process_image_path = &process_image_path;
  // Read only when some source needs a name.
  std::optional<DesktopEntryNames> names;
  // Entries are keyed by bare file name, so the folder is cut off: "/usr/bin/foo" is looked up as
  // "foo". The loaded names stay in `names` for later calls.
  in.description = [&names](const std::string& path) {
    if (!names) names = DesktopEntryNames::load(DesktopEntryNames::default_folders());
    return names->name_for(file_name_of(path));
  };
  // The icon of the first window of the application that has one.
  in.icon = [&](std::uint32_t root) -> std::optional<std::string> {
    if (!desktop) return std::nullopt;
    for (const auto& window : windows) {
      // Compares application roots and not pids, so a window owned by a child process can supply
      // the icon. A window whose icon is absent or fails to encode passes the search on to the
      // next.
      if (app_root_process(in.snapshot, window.pid, in.start_time) != root) continue;
      if (const auto image = desktop->icon(window.id)) {
        if (auto url = icon_data_url(*image)) return url;
      }
    }
    return std::nullopt;
  };

  auto list = build_capture_sources(in);
  OLVARN_DEBUG(kLog, "Listening: {} capture sources from {} audio streams and {} windows", list.size(),
               in.audio.size(), windows.size());
  return list;
}

std::string find_capture_source(std::string_view id) {
  for (const auto& source : enumerate_capture_sources()) {
    if (source.id == id) return source.name;
  }
  return app_name_from_id(id);
}

std::string capture_sources_json(const std::vector<CaptureSourceEntry>& list) {
  std::string out = "[";
  for (const auto& source : list) {
    // Only the opening bracket is there before the first entry, so a longer text means a comma is
    // due.
    if (out.size() > 1) out += ',';
    out += "{\"id\":" + json_string(source.id) + ",\"name\":" + json_string(source.name) +
           ",\"playing\":" + (source.playing ? "true" : "false");
    if (source.icon) out += ",\"icon\":" + json_string(*source.icon);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace olvarn::listening
