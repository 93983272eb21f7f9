/*
 * Builds the JSON envelope handed back to the page and checks identifiers before they enter a
 * server path, both without shared state.
 */
#include "server_api/api_reply.hpp"

namespace olvarn::server_api {

std::string write_api_reply(std::uint16_t status, const nlohmann::json& body) {
  std::string out;
  out.reserve(128);
  out += "{\"status\":";
  out += std::to_string(status);
  out += ",\"body\":";
  // The replace handler turns invalid UTF-8 into U+FFFD; the library's default strict handler
  // would throw on it instead.
  out += body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += '}';
  return out;
}

bool is_uuid_v4(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (i == 14) {
      if (c != '4') return false;
    } else if (i == 19) {
      if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace olvarn::server_api
