// What makes a library file text, and the version that identifies a file's state on disk.
//
//   auto text = check_text(bytes);                  // byte-order mark off, CR LF to LF; or none
//   std::string v = file_version(st.st_mtim, st.st_size);   // "1000000000-12"
//
// Thread safety: pure functions.
#pragma once

#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace olvarn::library {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
[[nodiscard]] bool is_utf8(std::string_view bytes);
// The editor's text of a file: a leading UTF-8 byte-order mark removed, CR LF turned into LF.
// None when a NUL byte remains or the rest is not UTF-8.
[[nodiscard]] std::optional<std::string> check_text(std::string_view bytes);
// "{nanoseconds since 1970, a multiple of 100}-{size}"; a time before 1970 counts as 0.
[[nodiscard]] std::string file_version(const struct ::timespec& modified, std::uint64_t size);

}  // namespace olvarn::library
