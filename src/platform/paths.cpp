/*
 * Works out the user's folders from environment variables, with fallbacks below HOME. The four
 * base-directory functions share one helper, which asks for HOME only when the XDG variable is
 * unset or relative, so a missing HOME need not make them fail. documents_dir needs HOME first in
 * any case, then looks in the config folder for user-dirs.dirs and hands its text to
 * user_dirs_documents, which touches no files itself. adopt_old_folder stands apart and works only
 * on the two paths it is given.
 */
#include "platform/paths.hpp"

#include "platform/files.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace olvarn::platform {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

tl::expected<std::filesystem::path, std::string> home() {
  std::filesystem::path path = env("HOME");
  if (path.empty() || !path.is_absolute()) {
    return tl::make_unexpected(std::string("The home folder is not set."));
  }
  return path;
}

// An XDG variable counts only when it holds an absolute path.
tl::expected<std::filesystem::path, std::string> xdg_or_home(const char* name, std::string_view below_home) {
  std::filesystem::path path = env(name);
  if (!path.empty() && path.is_absolute()) return path;
  return home().map([&](const std::filesystem::path& h) { return h / below_home; });
}

}  // namespace

tl::expected<std::filesystem::path, std::string> local_data_dir() { return xdg_or_home("XDG_DATA_HOME", ".local/share"); }

tl::expected<std::filesystem::path, std::string> config_dir() { return xdg_or_home("XDG_CONFIG_HOME", ".config"); }

tl::expected<std::filesystem::path, std::string> state_dir() { return xdg_or_home("XDG_STATE_HOME", ".local/state"); }

tl::expected<std::filesystem::path, std::string> cache_dir() { return xdg_or_home("XDG_CACHE_HOME", ".cache"); }

bool adopt_old_folder(const std::filesystem::path& old_place, const std::filesystem::path& new_place) {
  std::error_code ec;
  // symlink_status does not follow links, so a link at the new place counts as existing even when
  // its target is gone, and nothing is moved over it.
  if (std::filesystem::exists(std::filesystem::symlink_status(new_place, ec))) return false;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(old_place, ec))) return false;
  std::filesystem::create_directories(new_place.parent_path(), ec);
  if (ec) return false;
  std::filesystem::rename(old_place, new_place, ec);
  return !ec;
}

std::optional<std::filesystem::path> user_dirs_documents(std::string_view user_dirs,
                                                        const std::filesystem::path& home) {
  constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=";
  constexpr std::string_view kHome = "$HOME";
  // Lines look like: XDG_DOCUMENTS_DIR="$HOME/Documents"
  while (!user_dirs.empty()) {
    const auto eol = user_dirs.find('\n');
    const std::string_view line = user_dirs.substr(0, eol);
    // The line is cut off before it is examined, so that `continue` moves on to the next one; a
    // last line without a line feed uses up the text.
    user_dirs.remove_prefix(eol == std::string_view::npos ? user_dirs.size() : eol + 1);
    if (!line.starts_with(kKey)) continue;
    std::string_view value = line.substr(kKey.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.find('\0') != std::string_view::npos) return std::nullopt;
    std::filesystem::path path;
    // With home /home/u, "$HOME/Docs" becomes /home/u/Docs. "$HOMES/Docs" has no slash right after
    // $HOME, so it stays relative and is refused below.
    if (value.starts_with(kHome) && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
      path = home.string() + std::string(value.substr(kHome.size()));
    } else {
      path = std::string(value);
    }
    // "$HOME/" alone means the feature is switched off; the usual folder is used.
    const auto normal = path.lexically_normal();
    // Normalizing keeps a trailing slash, so the home folder is compared in both forms: /home/u/
    // here and /home/u below.
    const auto home_normal = (home / "").lexically_normal();
    if (!path.is_absolute() || normal == home_normal || normal == home.lexically_normal()) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

tl::expected<std::filesystem::path, std::string> documents_dir() {
  auto h = home();
  if (!h) return h;
  if (auto config = config_dir()) {
    // An absent or oversized file becomes empty text, which names no folder, so the default below
    // is used.
    const auto text = read_regular_file(*config / "user-dirs.dirs", kMaxUserDirsBytes);
    if (auto named = user_dirs_documents(text.value_or(std::string()), *h)) return std::move(*named);
  }
  return *h / "Documents";
}

std::filesystem::path runtime_dir() {
  std::filesystem::path path = env("XDG_RUNTIME_DIR");
  if (!path.empty() && path.is_absolute()) return path;
  return std::filesystem::temp_directory_path() / ("olvarn-" + std::to_string(getuid()));
}

}  // namespace olvarn::platform
