// user-dirs.dirs: the documents folder it names is absolute, is never the home folder itself,
// holds no NUL byte, and when written from "$HOME/" begins with the home folder; any other
// value is taken as written.
#include "platform/paths.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::filesystem::path home : {"/home/ada", "/home/ada/"}) {
    const auto documents = olvarn::platform::user_dirs_documents(text, home);
    if (!documents) continue;
    const std::string path = documents->string();
    FUZZ_CHECK(documents->is_absolute());
    FUZZ_CHECK(path.find('\0') == std::string::npos);
    const auto normal = documents->lexically_normal();
    FUZZ_CHECK(normal != std::filesystem::path("/home/ada").lexically_normal());
    FUZZ_CHECK(normal != std::filesystem::path("/home/ada/").lexically_normal());
    // The value as written on the first XDG_DOCUMENTS_DIR line.
    constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=";
    std::size_t key = 0;
    if (!text.starts_with(kKey)) {
      key = text.find("\nXDG_DOCUMENTS_DIR=");
      FUZZ_CHECK(key != std::string_view::npos);
      ++key;
    }
    std::string_view value = text.substr(key + kKey.size());
    value = value.substr(0, value.find('\n'));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME/")) {
      FUZZ_CHECK(path.starts_with("/home/ada/"));
    } else {
      FUZZ_CHECK(path == value);
    }
  }
  return 0;
}
