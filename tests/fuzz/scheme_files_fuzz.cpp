// The program as the desktop's handler of its links, against the files other programs keep: a
// `mimeapps.list` of any bytes, a file of any bytes where the program's desktop entry goes, and
// another program's entry in the same folder. The registration either succeeds or refuses with
// one finished sentence; a file at the entry's name without the program's marker is left byte for
// byte; after a success that wrote the default the list names the program first for its scheme in
// both groups, a list given no default is left byte for byte, and a second registration finds
// nothing to change.
//
// Input: messages split at 0x1E: the list's text, the text at the entry's name (none when the
// message is absent), the other program's entry.
#include "platform/scheme_handler.hpp"

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz/fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace olvarn;

constexpr std::string_view kScheme = "com.vyr.app";
constexpr std::string_view kId = "com.vyr.app.desktop";

const fs::path& scratch() {
  static const fuzz::ScratchFolder folder("olvarn-fuzz-scheme");
  return folder.path();
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The list's value for the scheme in `group` begins with the program's entry.
bool named_first(const std::string& text, const char* group) {
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), &g_key_file_free);
  if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) return false;
  const std::string key = "x-scheme-handler/" + std::string(kScheme);
  std::unique_ptr<gchar, decltype(&g_free)> value(g_key_file_get_string(file.get(), group, key.c_str(), nullptr), &g_free);
  return value && std::string_view(value.get()).starts_with(std::string(kId) + ";");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  const auto messages = fuzz::split_messages(data, size);
  const fs::path apps = scratch() / "applications";
  const fs::path list = scratch() / "mimeapps.list";
  std::error_code ec;
  fs::remove_all(apps, ec);
  fs::create_directories(apps);
  write_bytes(list, messages[0]);
  const bool present = messages.size() > 1;
  if (present) write_bytes(apps / kId, messages[1]);
  if (messages.size() > 2) write_bytes(apps / "other.desktop", messages[2]);
  const std::string before = present ? file_bytes(apps / kId) : std::string();

  platform::SchemeHandler handler;
  handler.desktop_id = std::string(kId);
  handler.entry_template = "[Desktop Entry]\nType=Application\nName=Olvarn\nExec=olvarn %u\nMimeType=x-scheme-handler/com.vyr.app;\n";
  handler.executable = "/opt/olvarn/olvarn";
  handler.schemes = {std::string(kScheme)};

  const auto first = platform::register_scheme_handler(handler, apps, list);
  if (!first) {
    FUZZ_CHECK(fuzz::is_sentence(first.error()));
  } else {
    if (first->entry == platform::EntryOutcome::Foreign) FUZZ_CHECK(present && file_bytes(apps / kId) == before);
    if (first->entry != platform::EntryOutcome::Foreign) {
      FUZZ_CHECK(file_bytes(apps / kId).find(platform::kOwnEntryMarker) != std::string::npos);
    }
    const std::string written = file_bytes(list);
    if (first->default_written) {
      FUZZ_CHECK(named_first(written, "Default Applications") && named_first(written, "Added Associations"));
    } else {
      // A default already there (the user's choice of another program, or ours) stays as it was.
      FUZZ_CHECK(written == messages[0]);
    }
    const auto again = platform::register_scheme_handler(handler, apps, list);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(!again->default_written && !again->cache_written && again->entry != platform::EntryOutcome::Written);
  }
  // Whatever happened, what another program keeps at the entry's name without the marker stays.
  if (present && before.find(platform::kOwnEntryMarker) == std::string::npos) FUZZ_CHECK(file_bytes(apps / kId) == before);
  return 0;
}
