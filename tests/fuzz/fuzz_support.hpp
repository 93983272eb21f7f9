// What the fuzz targets share: the check that ends the run when a reader breaks one of its own
// rules, the shape of a user-facing sentence, and the split of one fuzz input into several
// messages.
//
//   extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
//     for (std::string_view message : fuzz::split_messages(data, size)) {
//       auto read = read_something(message);
//       FUZZ_CHECK(read || fuzz::is_sentence(read.error()));
//     }
//     return 0;
//   }
//
// A failed check prints the rule and aborts, which libFuzzer (and the corpus replay) report as a
// crash with the input kept.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/encoding.hpp"

namespace olvarn::fuzz {

[[noreturn]] inline void check_failed(const char* file, int line, const char* rule) {
  std::fprintf(stderr, "%s:%d: broken rule: %s\n", file, line, rule);
  std::abort();
}

#define FUZZ_CHECK(rule) ((rule) ? static_cast<void>(0) : ::olvarn::fuzz::check_failed(__FILE__, __LINE__, #rule))

// One finished sentence (or several): begins with an upper-case ASCII letter, ends with '.', '!'
// or '?', holds no line break or other control character.
[[nodiscard]] inline bool is_sentence(std::string_view text) {
  if (text.size() < 2 || text.front() < 'A' || text.front() > 'Z') return false;
  const char last = text.back();
  if (last != '.' && last != '!' && last != '?') return false;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Whether the bytes are well-formed UTF-8.
[[nodiscard]] inline bool is_utf8_text(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    if (!platform::decode_utf8_at(text, at, length) || length == 0) return false;
    at += length;
  }
  return true;
}

// Where scratch folders go: the shared-memory folder when there is a writable one (a target that
// writes a file per input spends most of its time in the file system otherwise), else the
// temporary folder.
[[nodiscard]] inline std::filesystem::path scratch_parent() {
  const std::filesystem::path memory("/dev/shm");
  std::error_code ec;
  if (std::filesystem::is_directory(memory, ec) && ::access(memory.c_str(), W_OK | X_OK) == 0) return memory;
  return std::filesystem::temp_directory_path();
}

// A fresh folder under scratch_parent(), removed with everything in it when the process ends.
class ScratchFolder {
 public:
  explicit ScratchFolder(std::string_view name) {
    std::string pattern = (scratch_parent() / (std::string(name) + "-XXXXXX")).string();
    const char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    path_ = std::filesystem::canonical(made);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The record separator that splits one input into several messages.
inline constexpr char kMessageSeparator = '\x1e';

// The input cut at every record separator (0x1E), which valid JSON text never holds raw.
[[nodiscard]] inline std::vector<std::string_view> split_messages(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> out;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = all.find(kMessageSeparator, start);
    if (end == std::string_view::npos) {
      out.push_back(all.substr(start));
      return out;
    }
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace olvarn::fuzz
