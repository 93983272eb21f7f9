// The server link of the speech-to-text client on the program's HTTP client: the sign-in state
// supplies its client (20 s per request, no redirects), origin, saved-token reader and device
// identifier; this turns them into the `SttServerLink` the token source and the settle notice use.
//
//   auto link = make_http_server_link(auth.client, auth.origin,
//                                     [&auth] { return load_session_token(auth); },   // on the pool
//                                     [] { return device_id(); });
//   auto tokens = std::make_shared<SttTokenSource>(link, session_id, token_issued);
//
// Thread safety: as `SttServerLink`; the functions given must be safe to call from any task.
#pragma once

#include "asr/server_link.hpp"
#include "http/http.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace olvarn::asr {

using SessionTokenLoader = std::function<asio::awaitable<tl::expected<std::optional<std::string>, std::string>>()>;
using DeviceIdSource = std::function<std::optional<std::string>()>;

[[nodiscard]] std::shared_ptr<SttServerLink> make_http_server_link(http::Client client, std::string origin,
                                                                   SessionTokenLoader load_token,
                                                                   DeviceIdSource device_id);

}  // namespace olvarn::asr
