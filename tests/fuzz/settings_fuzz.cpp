// The settings readers and the shortcut bindings' reader. A settings file that is not exactly one
// JSON value, starts with a byte-order mark or repeats a top-level member gives the default; a
// chosen library folder is always absolute; loaded bindings are valid and never bind one
// accelerator twice.
//
// The readers take a file, so every reading is a write and three reads in a scratch folder kept in
// memory; the writers' fixed texts (one per mode, per behaviour, and no folder chosen) are checked
// once per process.
#include "settings/settings.hpp"
#include "window/bindings.hpp"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz/fuzz_support.hpp"
#include "platform/json_read.hpp"

namespace {

namespace fs = std::filesystem;
using namespace olvarn::settings;

struct Readings {
  DetectionMode mode;
  FocusBehavior focus;
  FolderChoices folders;
  bool operator==(const Readings&) const = default;
  [[nodiscard]] bool all_defaults() const { return *this == Readings{DetectionMode::Assist, FocusBehavior::Hide, {}}; }
};

const fs::path& settings_file() {
  static const olvarn::fuzz::ScratchFolder folder("olvarn-fuzz-settings");
  static const fs::path file = folder.path() / "settings.json";
  return file;
}

// The file holds exactly the content (plain calls: a stream would allocate its buffer each time).
void write_settings(std::string_view content) {
  const int fd = ::open(settings_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

Readings read_all(std::string_view content) {
  write_settings(content);
  const Readings r{read_detection_mode(settings_file()), read_focus_behavior(settings_file()),
                   read_library_folders(settings_file())};
  if (r.folders.notes) FUZZ_CHECK(r.folders.notes->is_absolute());
  if (r.folders.scripts) FUZZ_CHECK(r.folders.scripts->is_absolute());
  return r;
}

// The same object with its first member given once more in front.
std::optional<std::string> with_repeated_member(std::string_view content) {
  if (content.empty() || content.front() != '{') return std::nullopt;
  // Bounded, as the readers are: the member is written out again below.
  const auto value = olvarn::platform::parse_json(content);
  if (!value.is_object() || value.empty()) return std::nullopt;
  const auto first = value.begin();
  return "{" + nlohmann::json(first.key()).dump() + ":" + first.value().dump() + "," + std::string(content.substr(1));
}

bool accept_all(std::string_view /*accelerator*/) { return true; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);

  const Readings plain = read_all(content);
  if (!nlohmann::json::accept(content)) FUZZ_CHECK(plain.all_defaults());
  FUZZ_CHECK(read_all("\xEF\xBB\xBF" + std::string(content)).all_defaults());
  if (const auto repeated = with_repeated_member(content)) FUZZ_CHECK(read_all(*repeated).all_defaults());
  // What the writers save reads back as the same value.
  static std::array<bool, 3> mode_checked{};
  if (!std::exchange(mode_checked.at(static_cast<std::size_t>(plain.mode)), true)) {
    FUZZ_CHECK(read_all(settings_text(plain.mode)).mode == plain.mode);
  }
  static std::array<bool, 2> focus_checked{};
  if (!std::exchange(focus_checked.at(static_cast<std::size_t>(plain.focus)), true)) {
    FUZZ_CHECK(read_all(settings_text(plain.focus)).focus == plain.focus);
  }
  static bool no_choice_checked = false;
  if (plain.folders != FolderChoices{} || !std::exchange(no_choice_checked, true)) {
    FUZZ_CHECK(read_all(settings_text(plain.folders)).folders == plain.folders);
  }

  const auto bindings = olvarn::window::load_bindings_text(content, accept_all);
  if (bindings) {
    FUZZ_CHECK(olvarn::window::bindings_distinct(*bindings));
    for (std::size_t i = 0; i < olvarn::window::kBindingCount; ++i) {
      FUZZ_CHECK(olvarn::window::is_valid_shortcut(olvarn::window::binding_at(*bindings, i), accept_all));
    }
    FUZZ_CHECK(olvarn::window::load_bindings_text(olvarn::window::serialize_bindings(*bindings), accept_all) ==
               bindings);
  }
  if (const auto repeated = with_repeated_member(content)) {
    FUZZ_CHECK(!olvarn::window::load_bindings_text(*repeated, accept_all));
  }
  return 0;
}
