/*
 * Builds the JSON text of strings and entries by hand, which fixes the order of the keys.
 */
#include "library/library_json.hpp"

#include <nlohmann/json.hpp>

namespace olvarn::library {

std::string json_quote(std::string_view text) {
  // Without the replace handler, `dump` throws on text that is not UTF-8.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string entry_json(std::string_view path, const struct ::stat& st) {
  const bool folder = S_ISDIR(st.st_mode);
  // A folder's own `st_size` says nothing about its contents, so it is given as 0.
  const auto size = folder ? 0U : static_cast<std::uint64_t>(st.st_size);
  return "{\"path\":" + json_quote(path) + ",\"kind\":\"" + (folder ? "folder" : "file") +
         "\",\"size\":" + std::to_string(size) + ",\"modifiedMs\":" + std::to_string(modified_ms(st.st_mtim)) + "}";
}

}  // namespace olvarn::library
