// Applications' own display names, from the desktop entries ("*.desktop" files) in the XDG
// applications folders.
//
//   auto names = DesktopEntryNames::load(DesktopEntryNames::default_folders());
//   std::optional<std::string> name = names.name_for("firefox-esr");   // "Firefox ESR"
//
// An entry names an executable through the program of its Exec line (its file name) or its
// StartupWMClass. Entries in earlier folders hide entries with the same desktop file id in later
// ones (a user's copy overrides the system's, Hidden=true removes it). Among the entries for one
// executable, an Exec match beats a StartupWMClass match, an entry shown in menus beats a
// NoDisplay one, and otherwise the first found wins (folders in order, files by path).
//
// Thread safety: `load` reads the file system; a loaded value is immutable and may be shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace olvarn::listening::sources {

class DesktopEntryNames {
 public:
  DesktopEntryNames() = default;

  // Reads the entries below each folder (earliest folder wins). Unreadable folders and files are
  // passed over.
  [[nodiscard]] static DesktopEntryNames load(const std::vector<std::filesystem::path>& folders);
  // $XDG_DATA_HOME/applications (else ~/.local/share/applications), then "applications" in each
  // folder of $XDG_DATA_DIRS (else /usr/local/share and /usr/share).
  [[nodiscard]] static std::vector<std::filesystem::path> default_folders();

  // The Name of the entry for an executable file name (ASCII case ignored); none without one.
  [[nodiscard]] std::optional<std::string> name_for(std::string_view executable_name) const;

  // Adds one entry's text as if read from a file with the desktop file id `desktop_id`.
  void add_entry(const std::string& desktop_id, std::string_view text);

 private:
  struct Match {
    int rank = 0;  // lower wins
    std::string name;
  };
  void offer(std::string key, int rank, const std::string& name);

  std::map<std::string, Match> by_executable_;
  std::set<std::string> seen_ids_;
};

// The arguments of an Exec value (after the desktop-entry string escapes), with its quoting
// undone; an unterminated quote ends the list.
[[nodiscard]] std::vector<std::string> exec_arguments(std::string_view exec);

}  // namespace olvarn::listening::sources
