// Making the running program the desktop's handler of its own URL schemes, so that a link of the
// scheme opened by a browser (through `xdg-open`, `gio open` or the desktop's own opener) starts
// this program with the link as its argument.
//
//   auto done = register_scheme_handler({.desktop_id = "com.vyr.app.desktop", .entry_template = text,
//                                         .executable = "/proc/self/exe" resolved, .schemes = {"com.vyr.app"}});
//
// Three things are written, each only when it would change, so that a start-up that finds the
// program registered writes nothing:
// - the desktop entry `<data home>/applications/<desktop id>`: the template (the entry that is
//   installed with the program) with its Exec naming this executable, and a marker line that says
//   the file is ours. A file of that name without the marker belongs to someone else (the user's
//   own copy, say) and is left as it is;
// - the folder's handler cache, mimeinfo.cache, made again from every desktop entry in the folder
//   the way the desktop's database tool makes it;
// - the scheme's default, under "Default Applications" and first in "Added Associations" (every
//   other line of the file stays), but only where the desktop finds no default for the scheme, one
//   that names an entry that is not installed, or an entry this program wrote (an earlier build's):
//   a default the user chose for another program stays. The desktop's lists are read in the order
//   xdg-mime and GIO read them (per folder the current desktops' own "<desktop>-mimeapps.list"
//   first, then "mimeapps.list"; the user's folder, the system's, then the folders of entries);
//   the default goes into the user's list that named the one it replaces, else into
//   `<config home>/mimeapps.list`. No list outside the user's folder is ever written.
//
// Thread safety: any thread; blocks on the disk.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace olvarn::platform {

struct SchemeHandler {
  std::string desktop_id;        // "com.vyr.app.desktop"
  std::string entry_template;    // the installed desktop entry; its Exec line is replaced
  std::filesystem::path executable;
  std::vector<std::string> schemes;  // "com.vyr.app"
};

enum class EntryOutcome {
  Written,    // created or brought up to date
  Unchanged,  // already what it should be
  Foreign,    // a file of that name that is not ours: kept as it was
};

struct SchemeRegistration {
  EntryOutcome entry = EntryOutcome::Unchanged;
  bool cache_written = false;
  bool default_written = false;
};

// The marker line a desktop entry written by this program carries.
inline constexpr std::string_view kOwnEntryMarker = "X-Olvarn-Registered=true";

// Where the desktop looks for defaults and entries.
struct DefaultsLookup {
  std::filesystem::path config_home;              // $XDG_CONFIG_HOME: the user's lists, the only ones written
  std::vector<std::filesystem::path> config_dirs;  // $XDG_CONFIG_DIRS
  std::filesystem::path data_home;                // $XDG_DATA_HOME: its "applications" holds entries and lists
  std::vector<std::filesystem::path> data_dirs;    // $XDG_DATA_DIRS, the same
  std::vector<std::string> desktops;              // $XDG_CURRENT_DESKTOP's names in lower case, in order
};

// The lookup of this session: the given user folders, the rest from the environment (with the
// XDG defaults for unset folders).
[[nodiscard]] DefaultsLookup defaults_lookup_from_environment(const std::filesystem::path& config_home,
                                                              const std::filesystem::path& data_home);

// Registers in `applications_dir` (created when missing) and the lists of `lookup`. Fails with one
// finished sentence.
[[nodiscard]] tl::expected<SchemeRegistration, std::string> register_scheme_handler(
    const SchemeHandler& handler, const std::filesystem::path& applications_dir, const DefaultsLookup& lookup);
// The same with only the user's folders: `mimeapps_list`'s folder and `applications_dir`'s parent.
[[nodiscard]] tl::expected<SchemeRegistration, std::string> register_scheme_handler(
    const SchemeHandler& handler, const std::filesystem::path& applications_dir,
    const std::filesystem::path& mimeapps_list);
// The same in the user's own folders ($XDG_DATA_HOME/applications, $XDG_CONFIG_HOME/mimeapps.list).
[[nodiscard]] tl::expected<SchemeRegistration, std::string> register_scheme_handler(const SchemeHandler& handler);

// The entry's text: the template's lines with Exec set to the quoted executable and "%u", and the
// marker added to the entry's group. None when the path cannot be written in an Exec line.
[[nodiscard]] std::optional<std::string> handler_entry_text(const SchemeHandler& handler);

// One argument of an Exec line, as the desktop entry format wants it: quoted when it holds a
// reserved character, with '"', '`', '$' and '\' escaped inside the quotes, and then every '\'
// doubled again because the key's value is an escaped string. None for a text with a control
// character or a '%', which GIO cannot read back.
[[nodiscard]] std::optional<std::string> exec_argument(std::string_view argument);

// Makes `applications_dir`/mimeinfo.cache again from the desktop entries under the folder (those
// in sub-folders under ids with '-' for '/'). Entries are read up to a bound on size and count.
// Returns whether the file was written (false: it already held that text).
[[nodiscard]] tl::expected<bool, std::string> update_handler_cache(const std::filesystem::path& applications_dir);

}  // namespace olvarn::platform
