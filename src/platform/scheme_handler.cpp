/*
 * Makes the program the desktop's handler for its URL schemes by editing files in the user's
 * folders. A registration writes the program's desktop entry, rebuilds the cache of which entries
 * handle which MIME type, then sets the entry as default for schemes that have no installed
 * default or one of the program's own. That order matters, because the search for a default counts
 * an entry only once its file is on disk. A marker line tells the program's own entries from
 * others, which are left as they are. Each step compares before it writes, so a repeated run with
 * nothing to change rewrites no file.
 */
#include "platform/scheme_handler.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace olvarn::platform {
namespace {

namespace fs = std::filesystem;

// Bounds on what the cache reads of other programs' entries.
constexpr std::size_t kMaxEntryBytes = 256 * 1024;
// Counts the .desktop files met, usable or not. Files past this number are left out of the cache
// without an error.
constexpr std::size_t kMaxEntries = 4096;
// Files directly in the folder have depth 0, so a file eight folders down is still seen, and
// folders found at that depth are not entered.
constexpr int kMaxFolderDepth = 8;
constexpr std::size_t kMaxMimeappsBytes = 1 << 20;

constexpr std::string_view kEntryGroup = "[Desktop Entry]";
constexpr const char* kCacheGroup = "MIME Cache";
constexpr const char* kDefaultsGroup = "Default Applications";
constexpr const char* kAddedGroup = "Added Associations";

struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

// Strings that GLib hands out must go back through g_free, not delete.
struct GFree {
  void operator()(void* p) const { g_free(p); }
};

// Characters that make an Exec argument need quotes.
bool reserved(char c) {
  constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#()`";
  return kReserved.find(c) != std::string_view::npos;
}

// The items of a list separated by `separator` (";" in desktop files, ":" in the environment),
// empty ones left out.
std::vector<std::string> split_list(std::string_view value, char separator = ';') {
  // No escapes are undone. "a;;b;" gives "a" and "b", and an empty value gives no items.
  std::vector<std::string> items;
  while (!value.empty()) {
    const auto end = value.find(separator);
    const auto item = value.substr(0, end);
    if (!item.empty()) items.emplace_back(item);
    if (end == std::string_view::npos) break;
    value.remove_prefix(end + 1);
  }
  return items;
}

// The MIME types an entry handles; none for a file that is not a usable entry.
std::vector<std::string> entry_mime_types(const std::string& text) {
  KeyFile file(g_key_file_new());
  if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) return {};
  // A missing Hidden key reads as false, so an entry without one counts. Hidden=true means the
  // entry is to be treated as deleted, so it handles nothing.
  if (g_key_file_get_boolean(file.get(), "Desktop Entry", "Hidden", nullptr)) return {};
  std::unique_ptr<gchar, GFree> value(g_key_file_get_string(file.get(), "Desktop Entry", "MimeType", nullptr));
  if (!value) return {};
  return split_list(value.get());
}

// `id` first in the list `value`, once; none when it already is first.
std::optional<std::string> with_first(std::string_view value, const std::string& id) {
  // "a.desktop;b.desktop;" with the id "b.desktop" becomes "b.desktop;a.desktop;". If the id
  // already leads, the value stays untouched, even when the id appears again further on.
  auto items = split_list(value);
  if (!items.empty() && items.front() == id) return std::nullopt;
  std::erase(items, id);
  std::string out = id + ";";
  for (const auto& item : items) out += item + ";";
  return out;
}

// Puts the entry first for each scheme and returns whether the file was rewritten. Programs
// already listed stay behind it. A list that is found but cannot be read or parsed ends in an
// error before the write, so the user's other choices are not replaced by a nearly empty file.
tl::expected<bool, std::string> set_defaults(const fs::path& mimeapps_list, const std::string& desktop_id,
                                             const std::vector<std::string>& schemes) {
  KeyFile file(g_key_file_new());
  std::error_code ec;
  if (fs::exists(mimeapps_list, ec)) {
    const auto text = read_regular_file(mimeapps_list, kMaxMimeappsBytes);
    if (!text) return tl::make_unexpected(std::string("The desktop's list of default programs could not be read."));
    // GLib otherwise drops comments and other languages' translations while loading, and the write
    // below would then lose them from the user's file.
    constexpr auto kKeep = static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
    if (!text->empty() && !g_key_file_load_from_data(file.get(), text->data(), text->size(), kKeep, nullptr)) {
      return tl::make_unexpected(std::string("The desktop's list of default programs is not in a form Olvarn can change."));
    }
  }
  bool changed = false;
  for (const auto& scheme : schemes) {
    const std::string type = "x-scheme-handler/" + scheme;
    // The first group picks the default, the second associates the entry with the type. Either may
    // need the change alone.
    for (const char* group : {kDefaultsGroup, kAddedGroup}) {
      std::unique_ptr<gchar, GFree> current(g_key_file_get_string(file.get(), group, type.c_str(), nullptr));
      if (auto value = with_first(current ? current.get() : "", desktop_id)) {
        g_key_file_set_string(file.get(), group, type.c_str(), value->c_str());
        changed = true;
      }
    }
  }
  if (!changed) return false;
  gsize length = 0;
  std::unique_ptr<gchar, GFree> data(g_key_file_to_data(file.get(), &length, nullptr));
  fs::create_directories(mimeapps_list.parent_path(), ec);
  if (!data || !write_file_atomically(mimeapps_list, std::string_view(data.get(), length), {.follow_links = true})) {
    return tl::make_unexpected(std::string("Olvarn could not be made the handler of its links on this desktop."));
  }
  return true;
}

// Whether the entry `id` is installed: a file of that name in one of the folders of entries.
std::optional<fs::path> installed_entry(const DefaultsLookup& lookup, const std::string& id) {
  // The user's folder comes first, so an entry there hides one of the same name in the system's
  // folders.
  std::vector<fs::path> folders{lookup.data_home / "applications"};
  for (const auto& dir : lookup.data_dirs) folders.push_back(dir / "applications");
  for (const auto& folder : folders) {
    std::error_code ec;
    const fs::path file = folder / id;
    if (fs::is_regular_file(file, ec)) return file;
  }
  return std::nullopt;
}

// The lists of defaults in the order the desktop reads them: per folder, the current desktops'
// own lists first, then the common one.
std::vector<fs::path> default_lists(const DefaultsLookup& lookup) {
  // With config_home ~/.config and the desktop "gnome", the order starts with
  // ~/.config/gnome-mimeapps.list, then ~/.config/mimeapps.list, then the same pair in each of
  // config_dirs.
  std::vector<fs::path> folders{lookup.config_home};
  folders.insert(folders.end(), lookup.config_dirs.begin(), lookup.config_dirs.end());
  folders.push_back(lookup.data_home / "applications");
  for (const auto& dir : lookup.data_dirs) folders.push_back(dir / "applications");
  std::vector<fs::path> lists;
  for (const auto& folder : folders) {
    for (const auto& desktop : lookup.desktops) lists.push_back(folder / (desktop + "-mimeapps.list"));
    lists.push_back(folder / "mimeapps.list");
  }
  return lists;
}

// The default the desktop finds for `type`: the first installed entry named under "Default
// Applications" in its lists, and the list that names it.
struct FoundDefault {
  std::string id;
  // Registration uses this to decide which file to change.
  fs::path list;
};
std::optional<FoundDefault> current_default(const DefaultsLookup& lookup, const std::string& type) {
  // A list that is missing, unreadable or malformed is passed over rather than ending the search.
  // So is an id without a file: "gone.desktop;b.desktop;" yields b.desktop when just that one is
  // installed, and a list with no installed id leaves the choice to the next.
  for (const auto& list : default_lists(lookup)) {
    std::error_code ec;
    if (!fs::is_regular_file(list, ec)) continue;
    const auto text = read_regular_file(list, kMaxMimeappsBytes);
    if (!text) continue;
    KeyFile file(g_key_file_new());
    if (!g_key_file_load_from_data(file.get(), text->data(), text->size(), G_KEY_FILE_NONE, nullptr)) continue;
    std::unique_ptr<gchar, GFree> value(g_key_file_get_string(file.get(), kDefaultsGroup, type.c_str(), nullptr));
    if (!value) continue;
    for (const auto& id : split_list(value.get())) {
      if (installed_entry(lookup, id)) return FoundDefault{id, list};
    }
  }
  return std::nullopt;
}

// Whether the installed entry `id` was written by this program (an earlier build's, say).
bool entry_is_ours(const DefaultsLookup& lookup, const std::string& id) {
  const auto file = installed_entry(lookup, id);
  if (!file) return false;
  const auto text = read_regular_file(*file, kMaxEntryBytes);
  // The newline put in front lets the marker match on the first line too, and the two newlines
  // around it make it match as a whole line, not as part of a longer one.
  return text && ("\n" + *text).find("\n" + std::string(kOwnEntryMarker) + "\n") != std::string::npos;
}

}  // namespace

// Writes one argument of an Exec line, escaped twice: first for the quotes, then for the string
// value that holds them. /opt/a$b becomes "/opt/a\$b" and then "/opt/a\\$b", quotes included. A
// path without reserved characters passes unchanged, and control characters give none.
std::optional<std::string> exec_argument(std::string_view argument) {
  // A '%' would be written "%%", which the format allows but GIO does not undo before it checks
  // that the program exists, so that it drops the whole entry.
  if (std::any_of(argument.begin(), argument.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '%'; })) {
    return std::nullopt;
  }
  std::string quoted;
  const bool quote = argument.empty() || std::any_of(argument.begin(), argument.end(), reserved);
  if (quote) quoted += '"';
  for (const char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (quote) quoted += '"';
  // The value is itself an escaped string, in which a backslash stands for the next character.
  std::string value;
  for (const char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

// Copies the template line by line, replacing the command and adding the marker. None when the
// executable's path cannot be written as an Exec argument.
std::optional<std::string> handler_entry_text(const SchemeHandler& handler) {
  const auto exec = exec_argument(handler.executable.string());
  if (!exec) return std::nullopt;
  std::string out;
  std::string_view rest = handler.entry_template;
  bool in_entry = false;
  bool marked = false;
  // Runs when a new group header is met and once after the last line, so the marker ends the
  // [Desktop Entry] group, whichever group follows. A template without that group gets no marker.
  const auto mark = [&] {
    if (in_entry && !marked) {
      out += kOwnEntryMarker;
      out += '\n';
      marked = true;
    }
  };
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.starts_with('[')) {
      mark();
      in_entry = line == kEntryGroup;
    }
    // Markers already in the template are dropped, so the text carries at most the one added by
    // `mark`.
    if (line == kOwnEntryMarker) continue;
    // Exec lines in other groups, such as those of desktop actions, are copied as they stand. The
    // %u is where the desktop puts the opened link.
    if (in_entry && line.starts_with("Exec=")) {
      out += "Exec=" + *exec + " %u\n";
      continue;
    }
    out += line;
    out += '\n';
  }
  mark();
  return out;
}

// Rebuilds mimeinfo.cache from the entries in the folder and returns whether it was rewritten. The
// sorted map and sets make the text independent of the order in which the folder is read, which
// the comparison before the write relies on.
tl::expected<bool, std::string> update_handler_cache(const fs::path& applications_dir) {
  std::map<std::string, std::set<std::string>> handlers;
  std::error_code ec;
  std::size_t entries = 0;
  fs::recursive_directory_iterator it(applications_dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Must come before the increment, which would otherwise step into the folder.
    if (it.depth() >= kMaxFolderDepth) it.disable_recursion_pending();
    const auto& path = it->path();
    if (path.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
    if (++entries > kMaxEntries) break;
    const auto text = read_regular_file(path, kMaxEntryBytes);
    if (!text) continue;
    // An entry's id is its path below the folder with dashes for slashes: kde/viewer.desktop
    // becomes kde-viewer.desktop.
    std::string id = path.lexically_relative(applications_dir).generic_string();
    std::replace(id.begin(), id.end(), '/', '-');
    for (auto& type : entry_mime_types(*text)) handlers[std::move(type)].insert(id);
  }
  // A folder that does not exist counts as one without entries.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return tl::make_unexpected(std::string("The desktop's list of programs could not be read."));
  }
  std::string cache = std::string("[") + kCacheGroup + "]\n";
  for (const auto& [type, ids] : handlers) {
    cache += type + "=";
    for (const auto& id : ids) cache += id + ";";
    cache += '\n';
  }
  const fs::path file = applications_dir / "mimeinfo.cache";
  if (read_regular_file(file, kMaxEntryBytes * 16) == cache) return false;
  if (!write_file_atomically(file, cache)) {
    return tl::make_unexpected(std::string("The desktop's list of programs could not be updated."));
  }
  return true;
}

tl::expected<SchemeRegistration, std::string> register_scheme_handler(const SchemeHandler& handler,
                                                                      const fs::path& applications_dir,
                                                                      const DefaultsLookup& lookup) {
  // A relative path is refused along with one that cannot be written, before the disk is touched.
  const auto text = handler.executable.is_absolute() ? handler_entry_text(handler) : std::nullopt;
  if (!text) return tl::make_unexpected(std::string("The program's path cannot be named in a desktop entry."));
  std::error_code ec;
  fs::create_directories(applications_dir, ec);
  if (ec) return tl::make_unexpected(std::string("The desktop's folder of programs could not be created."));

  SchemeRegistration done;
  const fs::path entry = applications_dir / handler.desktop_id;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // present and is not replaced.
  if (fs::exists(fs::symlink_status(entry, ec))) {
    const auto current = read_regular_file(entry, kMaxEntryBytes);
    const bool ours = current && ("\n" + *current).find("\n" + std::string(kOwnEntryMarker) + "\n") != std::string::npos;
    // An entry that is unreadable, lacks the marker or is a link belongs to someone else and is
    // kept. The cache and the defaults are still handled afterwards.
    if (!ours || fs::is_symlink(fs::symlink_status(entry, ec))) {
      done.entry = EntryOutcome::Foreign;
    } else if (*current != *text) {
      done.entry = EntryOutcome::Written;
    }
  } else {
    done.entry = EntryOutcome::Written;
  }
  if (done.entry == EntryOutcome::Written && !write_file_atomically(entry, *text)) {
    return tl::make_unexpected(std::string("Olvarn could not be made the handler of its links on this desktop."));
  }
  auto cache = update_handler_cache(applications_dir);
  if (!cache) return tl::make_unexpected(cache.error());
  done.cache_written = *cache;
  // The default is set only where the desktop finds none, one naming an entry that is not
  // installed, or an entry of this program; another program the user chose stays the default.
  // It goes into the user's list that names the default being replaced, else the common one.
  std::map<fs::path, std::vector<std::string>> to_set;
  for (const auto& scheme : handler.schemes) {
    const auto found = current_default(lookup, "x-scheme-handler/" + scheme);
    if (found && found->id == handler.desktop_id) continue;
    if (found && !entry_is_ours(lookup, found->id)) continue;
    // A desktop's own list is read before the common one, so a default found in
    // gnome-mimeapps.list has to be replaced there; a new one in mimeapps.list would lose to it. A
    // default from a system folder is overridden from the user's common list instead.
    const bool users_own = found && found->list.parent_path() == lookup.config_home;
    to_set[users_own ? found->list : lookup.config_home / "mimeapps.list"].push_back(scheme);
  }
  // Schemes are grouped by list, so each file is written at most once. An error here leaves the
  // entry and the cache in place, and a later run goes on from there.
  for (const auto& [list, schemes] : to_set) {
    auto defaults = set_defaults(list, handler.desktop_id, schemes);
    if (!defaults) return tl::make_unexpected(defaults.error());
    done.default_written = done.default_written || *defaults;
  }
  return done;
}

tl::expected<SchemeRegistration, std::string> register_scheme_handler(const SchemeHandler& handler,
                                                                      const fs::path& applications_dir,
                                                                      const fs::path& mimeapps_list) {
  // With no desktops or system folders set, just the user's two folders are searched. Lookups
  // append "applications" to data_home, so `applications_dir` needs that name for its entries to
  // be found. Of `mimeapps_list` only the folder is used.
  DefaultsLookup lookup;
  lookup.config_home = mimeapps_list.parent_path();
  lookup.data_home = applications_dir.parent_path();
  return register_scheme_handler(handler, applications_dir, lookup);
}

DefaultsLookup defaults_lookup_from_environment(const fs::path& config_home, const fs::path& data_home) {
  DefaultsLookup lookup;
  lookup.config_home = config_home;
  lookup.data_home = data_home;
  const auto folders = [](const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    std::vector<fs::path> out;
    // An empty variable counts as unset and takes the fallback. Relative folders are dropped, and
    // a variable holding nothing else gives no folders at all.
    for (const auto& item : split_list(value && *value ? value : fallback, ':')) {
      if (fs::path(item).is_absolute()) out.emplace_back(item);
    }
    return out;
  };
  lookup.config_dirs = folders("XDG_CONFIG_DIRS", "/etc/xdg");
  lookup.data_dirs = folders("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  if (const char* desktops = std::getenv("XDG_CURRENT_DESKTOP")) {
    // The names of the desktops' lists are in lower case, so "ubuntu:GNOME" gives "ubuntu" and
    // "gnome", in that order of precedence.
    for (auto name : split_list(desktops, ':')) {
      std::transform(name.begin(), name.end(), name.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
      lookup.desktops.push_back(std::move(name));
    }
  }
  return lookup;
}

tl::expected<SchemeRegistration, std::string> register_scheme_handler(const SchemeHandler& handler) {
  auto data = local_data_dir();
  if (!data) return tl::make_unexpected(data.error());
  auto config = config_dir();
  if (!config) return tl::make_unexpected(config.error());
  return register_scheme_handler(handler, *data / "applications", defaults_lookup_from_environment(*config, *data));
}

}  // namespace olvarn::platform
