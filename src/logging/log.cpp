/*
 * Filters messages by target and level and hands the accepted ones straight to spdlog sinks, with
 * no spdlog logger in between. `init` builds a complete Outputs and swaps it in under g_mutex; it
 * is not modified afterwards, so `enabled` and `write` need the lock only to copy the pointer. A
 * line being written during a swap or `shutdown` finishes on the outputs it took, which live until
 * the last such copy is gone.
 */
#include "logging/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>

namespace olvarn::log {
namespace {

// "[%L]" would give one letter and "%l" lower-case words; lines carry "INFO", "WARN" and so on.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  // Critical shares the name ERROR, and a level without a case of its own comes out as TRACE.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = "TRACE";
    switch (msg.level) {
      case spdlog::level::critical:
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::warn: name = "WARN"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      default: break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  [[nodiscard]] std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
  // The flag is added before set_pattern because that call compiles the pattern and must already
  // know `*`. `%n` prints the logger name, which `write` fills with the target.
  formatter->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%d][%H:%M:%S][%*][%n] %v");
  return formatter;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

struct Outputs {
  Level default_level = Level::Off;
  std::vector<LevelRule> rules;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
};

// Guards the pointer below, not the sinks, which are the `_mt` kind and lock for themselves.
std::shared_mutex g_mutex;
std::shared_ptr<const Outputs> g_outputs;

std::shared_ptr<const Outputs> current() {
  std::shared_lock lock(g_mutex);
  return g_outputs;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

// Picks the longest rule that equals the target or is followed in it by "::". A rule "a::b" covers
// "a::b::c", but not "a::bc", where the next characters are not "::". Between rules of equal
// length the later one wins, because the comparison is `>=`.
Level level_for(std::string_view target, Level default_level, const std::vector<LevelRule>& rules) {
  Level level = default_level;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& rule : rules) {
    const std::string_view prefix = rule.target;
    const bool covers = target == prefix ||
                        (target.size() > prefix.size() + 1 && target.substr(0, prefix.size()) == prefix &&
                         target.substr(prefix.size(), 2) == "::");
    if (covers && (!matched || prefix.size() >= best)) {
      level = rule.level;
      best = prefix.size();
      matched = true;
    }
  }
  return level;
}

tl::expected<void, std::string> init(const Settings& settings) {
  auto outputs = std::make_shared<Outputs>();
  outputs->default_level = settings.default_level;
  outputs->rules = settings.rules;
  std::string failure;
  if (settings.to_stderr) {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_formatter(make_formatter());
    outputs->sinks.push_back(std::move(sink));
  }
  if (settings.file) {
    std::error_code ec;
    // The error code is not examined: if the folder is missing, opening the file below throws and
    // that becomes the reported failure.
    std::filesystem::create_directories(settings.file->parent_path(), ec);
    try {
      // With no kept copies the sink truncates the file in place when the next line would
      // take it past the limit, and a first line longer than the limit is still written whole.
      auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(settings.file->string(),
                                                                          settings.max_file_bytes, 0);
      sink->set_formatter(make_formatter());
      outputs->sinks.push_back(std::move(sink));
    } catch (const std::exception& e) {
      failure = fmt::format("Could not open the log file {}: {}.", settings.file->string(), e.what());
    }
  }
  {
    // Installed even after a file failure, so standard error keeps working, and any earlier
    // outputs are replaced as a whole.
    std::unique_lock lock(g_mutex);
    g_outputs = std::move(outputs);
  }
  if (!failure.empty()) return tl::make_unexpected(failure);
  return {};
}

void shutdown() {
  std::unique_lock lock(g_mutex);
  g_outputs.reset();
}

bool enabled(std::string_view target, Level level) {
  if (level == Level::Off) return false;
  auto outputs = current();
  if (!outputs) return false;
  const Level allowed = level_for(target, outputs->default_level, outputs->rules);
  // Levels grow with detail, from Error = 1 to Trace = 5, so a line passes when its number is not
  // above the allowed one: with Warn (2) allowed, Error (1) passes and Info (3) does not.
  return allowed != Level::Off && level <= allowed;
}

void write(std::string_view target, Level level, std::string_view message) {
  if (level == Level::Off) return;
  auto outputs = current();
  if (!outputs) return;
  const Level allowed = level_for(target, outputs->default_level, outputs->rules);
  if (allowed == Level::Off || level > allowed) return;
  // A line is one line: a message that carries line breaks would forge further lines.
  std::string flat;
  if (message.find_first_of("\r\n") != std::string_view::npos) {
    flat.assign(message);
    for (auto& c : flat) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    // The view now points into `flat`, which is declared outside this block because the log_msg
    // below keeps only views of the text.
    message = flat;
  }
  spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                               spdlog::string_view_t(message.data(), message.size()));
  for (const auto& sink : outputs->sinks) {
    // Each sink has its own try block, so one that fails does not keep the line from the next.
    try {
      sink->log(msg);
      // Flushed after every line, so a line does not wait in the stream's buffer, where a crash
      // would lose it.
      sink->flush();
    } catch (...) {
      // A full disk or a closed stream must not take the program down with it.
    }
  }
}

}  // namespace olvarn::log
