// The child of the kill test: saves one file over and over through one of the program's writers,
// each time with the next generation's content, until it is killed. Writes its first generation's
// number to standard output once the file holds it.
//
//   settings_writer_child settings <file> <first generation>   the settings writer
//   settings_writer_child library <folder> <first generation>  the library's note save of <folder>/note.md
//   settings_writer_child program <file> <first generation>    the update install's program replacement
//   settings_writer_child image <folder> <first generation>    the image save for <folder>/note.md (a
//                                                              new image each time)
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "library/library.hpp"
#include "library/text_check.hpp"
#include "platform/encoding.hpp"
#include "settings/atomic_write.hpp"
#include "settings_generation.hpp"
#include "updater/updater.hpp"
#include "updater/package.hpp"

namespace {

bool save(std::string_view writer, const std::filesystem::path& target, const std::string& text) {
  if (writer == "settings") return olvarn::settings::write_settings_file(target, text).has_value();
  if (writer == "program") {
    const std::string program = olvarn::settings::testing::program_head() + text;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(program.data()), program.size());
    return olvarn::updater::replace_program(target, bytes).has_value();
  }
  if (writer == "image") {
    // The head's length is a multiple of 3, so its base64 text (made once) joins the text's own.
    static const std::string head = [] {
      const std::string bytes = olvarn::settings::testing::image_head();
      return olvarn::platform::base64_encode(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }();
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return olvarn::library::save_note_image(target, true, "note.md", head + olvarn::platform::base64_encode(bytes),
                                            static_cast<std::uint64_t>(now_ms))
        .has_value();
  }
  if (writer == "library") {
    struct ::stat st {};
    if (::stat((target / "note.md").c_str(), &st) != 0) return false;
    const auto version = olvarn::library::file_version(st.st_mtim, static_cast<std::uint64_t>(st.st_size));
    auto saved = olvarn::library::write_library_file(target, true, "note.md", text, version);
    return saved && saved->json.starts_with("{\"status\":\"saved\"");
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string_view writer = argv[1];
  const std::filesystem::path target = argv[2];
  std::uint64_t generation = std::strtoull(argv[3], nullptr, 10);
  bool told = false;
  for (;;) {
    if (!save(writer, target, olvarn::settings::testing::generation_text(generation))) return 1;
    if (!told) {
      std::printf("%llu\n", static_cast<unsigned long long>(generation));
      std::fflush(stdout);
      told = true;
    }
    ++generation;
  }
}
