// The applications the user can pick as the "them" capture source: every application that plays
// through the sound server or shows a top-level window, one entry each, with a display name,
// whether it plays right now and its window icon as a PNG data URL.
//
//   auto sources = enumerate_capture_sources();       // blocking: run on the blocking pool
//   std::string reply = capture_sources_json(sources); // [{"id":"firefox-esr","name":...},...]
//
//   auto id = normalize_app_id("  Zoom ");              // "zoom"
//   std::string name = find_capture_source(*id);        // the listed name, else app_name_from_id
//
// An entry's id is the application's executable file name in normalized form, the same name the
// one-application capture looks processes up by. Processes of one application (a browser with
// its content processes) share one entry; processes this program started (its web view helpers)
// and this program itself are never listed.
//
// Thread safety: every function may run on any thread and keeps no state between calls. The
// enumeration opens its own short-lived sound-server and X connections, so calls may overlap.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace olvarn::listening {

// One listed application.
struct CaptureSourceEntry {
  std::string id;                   // normalized executable name, unique within one list
  std::string name;                 // display name
  std::optional<std::string> icon;  // "data:image/png;base64,..."; none when no icon could be made
  bool playing = false;             // some process of it has an uncorked stream on a sink not suspended

  friend bool operator==(const CaptureSourceEntry&, const CaptureSourceEntry&) = default;
};

// The applications running now: playing ones first, then by name; at most 30. Blocks up to about
// 2 s on an unresponsive sound server; never fails (what cannot be read is left out).
[[nodiscard]] std::vector<CaptureSourceEntry> enumerate_capture_sources();

// `text` trimmed of Unicode white space with ASCII letters lowered; none when nothing is left,
// it is longer than 255 characters or holds "/", ":", "\" or NUL.
[[nodiscard]] std::optional<std::string> normalize_app_id(std::string_view text);

// A display name made from an id: its stem (without ".exe", else up to the first ".") with the
// first character upper-cased ("zoom.exe" -> "Zoom"); the id itself when the stem is empty.
[[nodiscard]] std::string app_name_from_id(std::string_view id);

// The listed name of the application with `id` (already normalized), else app_name_from_id(id).
// Blocking: runs a whole enumeration.
[[nodiscard]] std::string find_capture_source(std::string_view id);

// The compact JSON array of the entries, keys "id", "name", "playing" and "icon" (left out when
// absent) in that order; "[]" when empty.
[[nodiscard]] std::string capture_sources_json(const std::vector<CaptureSourceEntry>& list);

}  // namespace olvarn::listening
