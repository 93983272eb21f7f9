// The upload tunnel: a document from the page, its bytes forwarded unchanged to one knowledge base.
//
//   auto reply = co_await api_upload(tunnel, std::move(bytes), headers);   // bytes: none if not raw
//
// The call carries the file as its raw body and three request headers, matched without regard to
// letter case and each allowed once: "x-vyr-kb" (the knowledge base, a lower-case UUID version 4),
// "x-vyr-file-name" (1 to 1024 bytes, sent on as it came) and optionally "x-vyr-kind", which must
// be "note". Every header value must be visible ASCII or tabs. Files of 1 to 26,214,400 bytes are
// posted to "/api/knowledge-bases/{kb}/documents" as "application/octet-stream" with 300 s for the
// whole exchange; the reply (at most 1 MiB of JSON) is answered as {"status":N,"body":V}.
// Failures: "This request is not allowed.", "This file is empty.",
// "This file is too large. Files can be up to 25 MB.", "Sign in to continue." and the API
// tunnel's two reply sentences. Every call logs one "api.upload" line under "vyr_lib::server_api".
//
// Thread safety: any number of uploads at once, sharing only the HTTP client. The bytes are moved
// into the request, never copied.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <optional>
#include <string>

#include "http/http.hpp"
#include "server_api/api_tunnel.hpp"

namespace olvarn::server_api {

inline constexpr std::size_t kUploadLimitBytes = 26'214'400;
inline constexpr std::size_t kFileNameLimitBytes = 1024;
inline constexpr std::string_view kFileEmpty = "This file is empty.";
inline constexpr std::string_view kFileTooLarge = "This file is too large. Files can be up to 25 MB.";

// The call: the reply as {"status":N,"body":V} text, or one of the sentences above.
boost::asio::awaitable<tl::expected<std::string, std::string>> api_upload(ApiTunnel tunnel,
                                                                         std::optional<http::Bytes> body,
                                                                         http::Headers headers);

}  // namespace olvarn::server_api
