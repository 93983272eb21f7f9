// The program's log: one line per message, to standard error and to one file in the log folder.
//
//   olvarn::log::init(settings);                       // once, by the log plugin at start-up
//   OLVARN_INFO("vyr_lib::listening", "Listening: stopped");
//   OLVARN_WARN("vyr_lib::window_recovery", "webview.watch status=unavailable code={}", code);
//
// A line reads "[2026-03-01][09:05:07][INFO][vyr_lib::listening] Listening: stopped\n" (local time).
// Which lines are written is decided per target (the module path): the longest matching rule wins,
// a rule for "a::b" also covering "a::b::c"; targets without a rule get the default level.
// The file is kept below a size limit by deleting it and beginning anew.
//
// Thread safety: every function may be called from any thread; writing a line takes the sinks'
// own short locks. Before `init` (or after `shutdown`) nothing is written.
#pragma once

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace olvarn::log {

enum class Level : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

struct LevelRule {
  std::string target;  // module path; also covers every module below it
  Level level = Level::Info;
};

struct Settings {
  bool to_stderr = true;
  std::optional<std::filesystem::path> file;  // created with its folder when missing; appended to
  Level default_level = Level::Warn;
  std::vector<LevelRule> rules;
  std::uint64_t max_file_bytes = 5'242'880;  // the file is deleted and begun anew past this size
};

// Installs the outputs. Fails with a sentence when the log file cannot be opened; the
// standard-error output is installed even then.
[[nodiscard]] tl::expected<void, std::string> init(const Settings& settings);

// Removes the outputs (tests; the program keeps its log until the process ends).
void shutdown();

// Whether a line of this level for this target would be written.
[[nodiscard]] bool enabled(std::string_view target, Level level);

// Writes one line (when enabled). Never throws.
void write(std::string_view target, Level level, std::string_view message);

// The level name as it appears in a line: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
[[nodiscard]] std::string_view level_name(Level level);

// The level that applies to a target under a rule set (exposed for tests).
[[nodiscard]] Level level_for(std::string_view target, Level default_level, const std::vector<LevelRule>& rules);

template <class... Args>
void writef(std::string_view target, Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(target, level)) return;
  write(target, level, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace olvarn::log

#define OLVARN_LOG_AT(level, target, ...) ::olvarn::log::writef(target, level, __VA_ARGS__)
#define OLVARN_ERROR(target, ...) OLVARN_LOG_AT(::olvarn::log::Level::Error, target, __VA_ARGS__)
#define OLVARN_WARN(target, ...) OLVARN_LOG_AT(::olvarn::log::Level::Warn, target, __VA_ARGS__)
#define OLVARN_INFO(target, ...) OLVARN_LOG_AT(::olvarn::log::Level::Info, target, __VA_ARGS__)
#define OLVARN_DEBUG(target, ...) OLVARN_LOG_AT(::olvarn::log::Level::Debug, target, __VA_ARGS__)
