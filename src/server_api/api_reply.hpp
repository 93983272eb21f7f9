// The answer of the server tunnels to the page, and the identifier form the page may put into a
// server path.
//
//   std::string text = write_api_reply(204, nullptr);     // {"status":204,"body":null}
//   if (!is_uuid_v4(id)) return refuse();
//
// Thread safety: plain functions.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace olvarn::server_api {

// Compact JSON text with exactly "status" then "body": {"status":N,"body":V}. Text that is not
// valid UTF-8 is written with replacement characters.
[[nodiscard]] std::string write_api_reply(std::uint16_t status, const nlohmann::json& body);

// A canonical lower-case UUID version 4: 36 characters, "-" at 8, 13, 18 and 23, "4" at 14, one of
// "89ab" at 19, lower-case hexadecimal digits elsewhere.
[[nodiscard]] bool is_uuid_v4(std::string_view text);

}  // namespace olvarn::server_api
