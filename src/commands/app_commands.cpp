#include "commands/app_commands.hpp"

#include <array>
#include <filesystem>
#include <string>
#include <system_error>

#include "commands/path_text.hpp"

namespace olvarn::commands {

namespace {

// The log folder's path as text. The folder is not created: the page may ask before
// anything has been logged.
struct GetLogDir {
  static constexpr std::string_view name = "get_log_dir";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::AppArg>;

  static tl::expected<std::string, std::string> run(shell::AppHandle& app) {
    auto dir = app.log_dir();
    if (!dir) return tl::unexpected(std::move(dir.error()));
    return path_text(*dir);
  }
};

// Creates the log folder when missing and shows it in the system's file manager.
struct OpenLogFolder {
  static constexpr std::string_view name = "open_log_folder";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::AppArg>;

  static tl::expected<void, std::string> run(shell::AppHandle& app) {
    auto dir = app.log_dir();
    if (!dir) return tl::unexpected(std::move(dir.error()));
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return tl::unexpected(std::string("Could not create the log folder."));
    if (!app.open_path(*dir)) return tl::unexpected(std::string("Could not open the log folder."));
    return {};
  }
};

constexpr std::array kAppRows{make_row<GetLogDir>(), make_row<OpenLogFolder>()};

}  // namespace

std::span<const CommandRow> app_command_rows() { return kAppRows; }

}  // namespace olvarn::commands
