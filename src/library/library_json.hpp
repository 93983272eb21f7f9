// JSON text of the library's replies, keys in the order the front end reads them.
//
// Thread safety: pure functions.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "library/library_paths.hpp"

namespace olvarn::library {

// A JSON string; bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string json_quote(std::string_view text);
// {"path","kind":"folder"|"file","size","modifiedMs"} of an entry from its metadata.
[[nodiscard]] std::string entry_json(std::string_view path, const struct ::stat& st);

}  // namespace olvarn::library
