#include "platform/scheme_handler.hpp"

#include <gio/gio.h>

#include <algorithm>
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
constexpr std::size_t kMaxEntries = 4096;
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

struct GFree {
  void operator()(void* p) const { g_free(p); }
};

// Characters that make an Exec argument need quotes.
bool reserved(char c) {
  constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#()`";
  return kReserved.find(c) != std::string_view::npos;
}

std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> items;
  while (!value.empty()) {
    const auto end = value.find(';');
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
  if (g_key_file_get_boolean(file.get(), "Desktop Entry", "Hidden", nullptr)) return {};
  std::unique_ptr<gchar, GFree> value(g_key_file_get_string(file.get(), "Desktop Entry", "MimeType", nullptr));
  if (!value) return {};
  return split_list(value.get());
}

// `id` first in the list `value`, once; none when it already is first.
std::optional<std::string> with_first(std::string_view value, const std::string& id) {
  auto items = split_list(value);
  if (!items.empty() && items.front() == id) return std::nullopt;
  std::erase(items, id);
  std::string out = id + ";";
  for (const auto& item : items) out += item + ";";
  return out;
}

tl::expected<bool, std::string> set_defaults(const fs::path& mimeapps_list, const std::string& desktop_id,
                                             const std::vector<std::string>& schemes) {
  KeyFile file(g_key_file_new());
  std::error_code ec;
  if (fs::exists(mimeapps_list, ec)) {
    const auto text = read_regular_file(mimeapps_list, kMaxMimeappsBytes);
    if (!text) return tl::make_unexpected(std::string("The desktop's list of default programs could not be read."));
    constexpr auto kKeep = static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
    if (!text->empty() && !g_key_file_load_from_data(file.get(), text->data(), text->size(), kKeep, nullptr)) {
      return tl::make_unexpected(std::string("The desktop's list of default programs is not in a form Olvarn can change."));
    }
  }
  bool changed = false;
  for (const auto& scheme : schemes) {
    const std::string type = "x-scheme-handler/" + scheme;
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

}  // namespace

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

std::optional<std::string> handler_entry_text(const SchemeHandler& handler) {
  const auto exec = exec_argument(handler.executable.string());
  if (!exec) return std::nullopt;
  std::string out;
  std::string_view rest = handler.entry_template;
  bool in_entry = false;
  bool marked = false;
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
    if (line == kOwnEntryMarker) continue;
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

tl::expected<bool, std::string> update_handler_cache(const fs::path& applications_dir) {
  std::map<std::string, std::set<std::string>> handlers;
  std::error_code ec;
  std::size_t entries = 0;
  fs::recursive_directory_iterator it(applications_dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it.depth() >= kMaxFolderDepth) it.disable_recursion_pending();
    const auto& path = it->path();
    if (path.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
    if (++entries > kMaxEntries) break;
    const auto text = read_regular_file(path, kMaxEntryBytes);
    if (!text) continue;
    std::string id = path.lexically_relative(applications_dir).generic_string();
    std::replace(id.begin(), id.end(), '/', '-');
    for (auto& type : entry_mime_types(*text)) handlers[std::move(type)].insert(id);
  }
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
                                                                      const fs::path& mimeapps_list) {
  const auto text = handler.executable.is_absolute() ? handler_entry_text(handler) : std::nullopt;
  if (!text) return tl::make_unexpected(std::string("The program's path cannot be named in a desktop entry."));
  std::error_code ec;
  fs::create_directories(applications_dir, ec);
  if (ec) return tl::make_unexpected(std::string("The desktop's folder of programs could not be created."));

  SchemeRegistration done;
  const fs::path entry = applications_dir / handler.desktop_id;
  if (fs::exists(fs::symlink_status(entry, ec))) {
    const auto current = read_regular_file(entry, kMaxEntryBytes);
    const bool ours = current && ("\n" + *current).find("\n" + std::string(kOwnEntryMarker) + "\n") != std::string::npos;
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
  auto defaults = set_defaults(mimeapps_list, handler.desktop_id, handler.schemes);
  if (!defaults) return tl::make_unexpected(defaults.error());
  done.default_written = *defaults;
  return done;
}

tl::expected<SchemeRegistration, std::string> register_scheme_handler(const SchemeHandler& handler) {
  auto data = local_data_dir();
  if (!data) return tl::make_unexpected(data.error());
  auto config = config_dir();
  if (!config) return tl::make_unexpected(config.error());
  return register_scheme_handler(handler, *data / "applications", *config / "mimeapps.list");
}

}  // namespace olvarn::platform
