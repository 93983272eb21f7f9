#include "platform/paths.hpp"

#include "platform/files.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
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

tl::expected<std::filesystem::path, std::string> documents_dir() {
  auto h = home();
  if (!h) return h;
  auto config = config_dir();
  if (config) {
    // Lines look like: XDG_DOCUMENTS_DIR="$HOME/Documents"
    std::istringstream in(read_regular_file(*config / "user-dirs.dirs").value_or(std::string()));
    std::string line;
    while (std::getline(in, line)) {
      constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
      if (line.rfind(key, 0) != 0) continue;
      std::string value = line.substr(key.size());
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (value.rfind("$HOME", 0) == 0) value = h->string() + value.substr(5);
      std::filesystem::path path = value;
      // "$HOME/" alone means the feature is switched off; fall back to the usual folder.
      if (path.is_absolute() && path.lexically_normal() != h->lexically_normal()) return path;
      break;
    }
  }
  return *h / "Documents";
}

std::filesystem::path runtime_dir() {
  std::filesystem::path path = env("XDG_RUNTIME_DIR");
  if (!path.empty() && path.is_absolute()) return path;
  return std::filesystem::temp_directory_path() / ("olvarn-" + std::to_string(getuid()));
}

}  // namespace olvarn::platform
