// What the server's replies become on their way to the page through the API tunnel and the auth
// tunnel (sign-in, session, sign-out): the reply text is exactly {"status":N,"body":V} with the
// server's status and its body as read; through the auth tunnel the body has lost the session
// token (the top-level "token" and the "token" of a "session" object) and nothing else.
//
// Input: two bytes of status, then the server's reply body.
#include "desktop_auth/sign_out.hpp"
#include "server_api/api_reply.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "platform/json_read.hpp"

namespace {

using Json = nlohmann::json;

// The page's reading of a reply text: the status and the body.
void check_reply(const std::string& text, std::uint16_t status, const Json& body) {
  const Json reply = olvarn::platform::parse_json(text);
  FUZZ_CHECK(reply.is_object() && reply.size() == 2);
  FUZZ_CHECK(text.starts_with("{\"status\":"));
  FUZZ_CHECK(reply["status"].is_number_unsigned() && reply["status"].get<std::uint16_t>() == status);
  FUZZ_CHECK(reply["body"] == body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  const Json body = olvarn::platform::parse_json(text);
  if (body.is_discarded()) return 0;  // the tunnels answer an unreadable body with their sentence

  // The API tunnel hands the body on as it came.
  check_reply(olvarn::server_api::write_api_reply(status, body), status, body);

  // The auth tunnel takes the session token out first, and only that.
  Json stripped = body;
  olvarn::desktop_auth::strip_session_tokens(stripped);
  if (stripped.is_object()) {
    FUZZ_CHECK(!stripped.contains("token"));
    if (stripped.contains("session") && stripped["session"].is_object()) FUZZ_CHECK(!stripped["session"].contains("token"));
    Json restored = stripped;
    if (body.is_object() && body.contains("token")) restored["token"] = body["token"];
    if (body.is_object() && body.contains("session") && body["session"].is_object() && body["session"].contains("token")) {
      restored["session"]["token"] = body["session"]["token"];
    }
    FUZZ_CHECK(restored == body);
  } else {
    FUZZ_CHECK(stripped == body);
  }
  check_reply(olvarn::server_api::write_api_reply(status, stripped), status, stripped);
  return 0;
}
