/*
 * Maps executable names to display names by parsing desktop entries. `load` walks the folders in
 * order and passes each file's text to `add_entry`, which drops ids already seen, parses the main
 * group and offers the name under up to two keys. `offer` keeps the best-ranked name per key, and
 * `name_for` looks keys up in the same lower-cased form. Because ties keep the first offer, the
 * order of folders and files affects the result.
 */
#include "listening/sources/desktop_entries.hpp"

#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <system_error>

namespace olvarn::listening::sources {

namespace {

// Bounds on what one listing reads, so that a huge or looping folder tree cannot stall it.
constexpr std::size_t kMaxEntryBytes = 256 * 1024;
// Counts the desktop files collected from one folder tree, not the other directory entries walked
// past.
constexpr std::size_t kMaxFilesPerFolder = 4000;
// Direct children have depth 0, so files up to four subfolders down are still found, and a folder
// at depth 4 is not entered.
constexpr int kMaxDepth = 4;

// A carriage return is cut at the end only, which lets files with CRLF line ends parse like the
// rest.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The string escapes of desktop-entry values: \s \n \t \r \\.
std::string unescape_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash that is the last character has nothing to escape and is kept as it stands.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      // Unknown escapes keep their backslash. An Exec value needs this: its \" must reach
      // exec_arguments intact to be undone there as quoting.
      default:
        out += '\\';
        out += value[i];
    }
  }
  return out;
}

std::string file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> read_entry(const std::filesystem::path& file) {
  auto text = platform::read_regular_file(file, kMaxEntryBytes);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

// Splits at blanks outside quotes: "/opt/My App/run" %U, with the first part quoted, gives the two
// arguments /opt/My App/run and %U. A quote opens a quoted argument only at its start; later in a
// word it is an ordinary character. Field codes such as %U are returned unchanged.
std::vector<std::string> exec_arguments(std::string_view exec) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < exec.size()) {
    while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t')) ++i;
    if (i == exec.size()) break;
    std::string arg;
    if (exec[i] == '"') {
      bool closed = false;
      for (++i; i < exec.size(); ++i) {
        if (exec[i] == '"') {
          closed = true;
          ++i;
          break;
        }
        // Inside quotes a backslash makes the next character literal, so an escaped quote does not
        // close the argument.
        if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
        arg += exec[i];
      }
      // The half-read argument is dropped, while those completed before it are still returned.
      if (!closed) break;
    } else {
      while (i < exec.size() && exec[i] != ' ' && exec[i] != '\t') arg += exec[i++];
    }
    args.push_back(std::move(arg));
  }
  return args;
}

void DesktopEntryNames::offer(std::string key, int rank, const std::string& name) {
  if (key.empty()) return;
  const auto [it, added] = by_executable_.try_emplace(std::move(key), Match{rank, name});
  // The strict comparison keeps the earlier name when ranks are equal.
  if (!added && rank < it->second.rank) it->second = Match{rank, name};
}

void DesktopEntryNames::add_entry(const std::string& desktop_id, std::string_view text) {
  // The first entry with an id hides the later ones, also when it is hidden itself.
  if (!seen_ids_.insert(desktop_id).second) return;
  bool in_main_group = false;
  std::string type, name, exec, wm_class;
  bool hidden = false;
  bool no_display = false;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    // Without a newline `eol` is npos and substr takes the rest, so a last line lacking its line
    // end is still read.
    const std::string_view line = trim_blanks(text.substr(0, eol));
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Further groups, such as those for menu actions, may have their own Name and Exec; leaving
      // the main group keeps them from overwriting the application's values.
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim_blanks(line.substr(0, eq));
    // Localized keys such as Name[de] match none of the names below and are ignored. When a key is
    // repeated, the last value wins.
    const std::string value = unescape_value(trim_blanks(line.substr(eq + 1)));
    if (key == "Type") {
      type = value;
    } else if (key == "Name") {
      name = value;
    } else if (key == "Exec") {
      exec = value;
    } else if (key == "StartupWMClass") {
      wm_class = value;
    } else if (key == "Hidden") {
      hidden = value == "true";
    } else if (key == "NoDisplay") {
      no_display = value == "true";
    }
  }
  if (type != "Application" || hidden || name.empty()) return;

  // Ranks come out as 0 for Exec and shown, 1 for Exec with NoDisplay, 2 for StartupWMClass and
  // shown, 3 for StartupWMClass with NoDisplay. A hidden-from-menus Exec match (1) thus still
  // beats a visible class match (2).
  const int shown = no_display ? 1 : 0;
  const auto args = exec_arguments(exec);
  auto program = args.begin();
  // "env VAR=value program ..." runs `program`.
  if (program != args.end() && file_name_of(*program) == "env") {
    // For "env A=1 B=2 /usr/bin/foo %u" this passes env and both assignments and stops at
    // /usr/bin/foo, giving the key "foo". If nothing follows, no Exec key is offered.
    ++program;
    while (program != args.end() && program->find('=') != std::string::npos) ++program;
  }
  if (program != args.end()) offer(platform::ascii_lower(file_name_of(*program)), shown, name);
  // An entry without a class gives an empty key, which `offer` ignores.
  offer(platform::ascii_lower(wm_class), 2 + shown, name);
}

DesktopEntryNames DesktopEntryNames::load(const std::vector<std::filesystem::path>& folders) {
  DesktopEntryNames names;
  for (const auto& folder : folders) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    // A folder that cannot be opened sets `ec`, so the loop is skipped and the next folder is
    // tried. An error during the walk ends it but keeps the files found so far.
    auto it = std::filesystem::recursive_directory_iterator(
        folder, std::filesystem::directory_options::skip_permission_denied, ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it.depth() >= kMaxDepth) it.disable_recursion_pending();
      std::error_code kind_ec;
      if (it->path().extension() != ".desktop" || !it->is_regular_file(kind_ec)) continue;
      files.push_back(it->path());
      if (files.size() >= kMaxFilesPerFolder) break;
    }
    // Directory order is unspecified; sorting makes ties between equal ranks come out the same on
    // each run.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      // The desktop file id: the path below the folder with "/" turned into "-".
      std::string id = file.lexically_relative(folder).generic_string();
      // A file at kde/foo.desktop below the folder gets the id "kde-foo.desktop".
      std::replace(id.begin(), id.end(), '/', '-');
      if (const auto text = read_entry(file)) names.add_entry(id, *text);
    }
  }
  return names;
}

std::vector<std::filesystem::path> DesktopEntryNames::default_folders() {
  std::vector<std::filesystem::path> folders;
  const auto add = [&](const std::filesystem::path& data) {
    // Relative folders are skipped, as they would depend on the current directory.
    if (!data.is_absolute()) return;
    auto folder = (data / "applications").lexically_normal();
    // A folder reachable through several settings is listed once, at its earliest and so strongest
    // place.
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
  };
  if (const auto home = platform::local_data_dir()) add(*home);
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  // A variable that is set but empty counts as unset.
  std::string_view list = dirs != nullptr && *dirs != '\0' ? dirs : "/usr/local/share/:/usr/share/";
  while (!list.empty()) {
    const auto colon = list.find(':');
    const std::string_view one = list.substr(0, colon);
    if (!one.empty()) add(std::filesystem::path(std::string(one)));
    list.remove_prefix(colon == std::string_view::npos ? list.size() : colon + 1);
  }
  return folders;
}

std::optional<std::string> DesktopEntryNames::name_for(std::string_view executable_name) const {
  const auto it = by_executable_.find(platform::ascii_lower(executable_name));
  if (it == by_executable_.end()) return std::nullopt;
  return it->second.name;
}

}  // namespace olvarn::listening::sources
