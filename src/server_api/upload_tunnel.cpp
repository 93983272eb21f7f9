/*
 * Checks an upload's headers and size, then posts its bytes as one request to the documents of the
 * knowledge base named in the headers. check runs first and yields either a rejection or copies of
 * the values the request needs, so a refused call reads no token and sends nothing. After that
 * come the session read shared with the JSON tunnel, the send, and the reply read up to a limit; a
 * failure in these ends the call with a fixed sentence and a log line.
 */
#include "server_api/upload_tunnel.hpp"

#include <chrono>
#include <vector>

#include "logging/log.hpp"
#include "platform/encoding.hpp"
#include "runtime/clock.hpp"
#include "server_api/api_reply.hpp"

namespace olvarn::server_api {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kUploadTarget = "vyr_lib::server_api";
constexpr std::size_t kReplyLimit = 1'048'576;

// Empty text passes, so a caller that needs content must test for it, as check does for the file
// name. Bytes above 0x7E fail, so a name in raw non-ASCII UTF-8 is refused.
bool is_header_text(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

// The header's one value: none when absent; `twice` when it came more than once.
struct Lookup {
  const std::string* value = nullptr;
  bool twice = false;
};

// With duplicates, value ends up at the last match, so callers must look at twice before using it.
// The pointer refers into headers, which must outlive the result.
Lookup find_once(const http::Headers& headers, std::string_view name) {
  Lookup out;
  for (const auto& header : headers) {
    if (!platform::ascii_iequals(header.name, name)) continue;
    if (out.value) out.twice = true;
    out.value = &header.value;
  }
  return out;
}

enum class Rejection : std::uint8_t { none, not_allowed, empty, too_large };

struct Checked {
  Rejection rejection = Rejection::none;
  std::string kb;
  std::string file_name;
  bool note = false;
};

Checked check(const std::optional<http::Bytes>& body, const http::Headers& headers) {
  Checked out;
  // Refusal is the starting state, so a plain early return below refuses; the text fields are
  // filled in after the last test has passed.
  out.rejection = Rejection::not_allowed;
  if (!body) return out;
  const Lookup kb = find_once(headers, "x-vyr-kb");
  if (!kb.value || kb.twice || !is_header_text(*kb.value) || !is_uuid_v4(*kb.value)) return out;
  const Lookup name = find_once(headers, "x-vyr-file-name");
  if (!name.value || name.twice || name.value->empty() || !is_header_text(*name.value) ||
      name.value->size() > kFileNameLimitBytes) {
    return out;
  }
  const Lookup kind = find_once(headers, "x-vyr-kind");
  if (kind.twice) return out;
  // An absent header is accepted and leaves note false; a present one must be exactly "note",
  // letter case included.
  if (kind.value && (!is_header_text(*kind.value) || *kind.value != "note")) return out;
  // Size is judged last: an empty file with a bad header is reported as not allowed, not as empty.
  if (body->empty()) {
    out.rejection = Rejection::empty;
    return out;
  }
  if (body->size() > kUploadLimitBytes) {
    out.rejection = Rejection::too_large;
    return out;
  }
  out.rejection = Rejection::none;
  out.kb = *kb.value;
  out.file_name = *name.value;
  out.note = kind.value != nullptr;
  return out;
}

tl::unexpected<std::string> upload_failed(std::string_view text) { return tl::unexpected(std::string(text)); }

}  // namespace

boost::asio::awaitable<tl::expected<std::string, std::string>> api_upload(ApiTunnel tunnel,
                                                                         std::optional<http::Bytes> body,
                                                                         http::Headers headers) {
  const std::size_t bytes = body ? body->size() : 0;
  const Checked checked = check(body, headers);
  switch (checked.rejection) {
    case Rejection::none:
      break;
    case Rejection::not_allowed:
      OLVARN_WARN(kUploadTarget, "api.upload status=not-allowed bytes={}", bytes);
      co_return upload_failed(kNotAllowed);
    case Rejection::empty:
      OLVARN_WARN(kUploadTarget, "api.upload status=empty bytes={}", bytes);
      co_return upload_failed(kFileEmpty);
    case Rejection::too_large:
      OLVARN_WARN(kUploadTarget, "api.upload status=too-large bytes={}", bytes);
      co_return upload_failed(kFileTooLarge);
  }
  auto session = read_session(tunnel, false);
  auto auth = co_await std::move(session);
  if (!auth) {
    OLVARN_INFO(kUploadTarget, "api.upload status=signed-out bytes={}", bytes);
    co_return upload_failed(kSignIn);
  }

  const auto start = std::chrono::steady_clock::now();
  // checked.kb has passed is_uuid_v4, so it joins the path without escaping.
  auto request = server_stream::build_server_request(tunnel.client, *auth, "POST",
                                                     "/api/knowledge-bases/" + checked.kb + "/documents");
  request.header("Accept", "application/json")
      .header("Content-Type", "application/octet-stream")
      .header("X-Vyr-File-Name", checked.file_name);
  if (checked.note) request.header("X-Vyr-Kind", "note");
  // Rejection::none implies that body has a value, so the dereference holds. The bytes are moved
  // out here, hence the log lines below use the count saved at the start.
  request.set_body(std::move(*body)).total_limit(300s);
  auto sent = co_await std::move(request).send();
  if (!sent) {
    OLVARN_WARN(kUploadTarget, "api.upload status=unreachable bytes={} ms={}", bytes, runtime::ms_since(start));
    co_return upload_failed(kUnreachable);
  }
  auto read = server_stream::read_server_reply(std::move(*sent), kReplyLimit);
  auto reply = co_await std::move(read);
  if (reply) {
    OLVARN_INFO(kUploadTarget, "api.upload status={} bytes={} ms={}", reply->status, bytes, runtime::ms_since(start));
    co_return write_api_reply(reply->status, reply->body);
  }
  if (reply.error().kind == server_stream::ServerReplyError::Kind::badBody) {
    OLVARN_WARN(kUploadTarget, "api.upload status={} body=unexpected bytes={} ms={}", reply.error().status, bytes,
                runtime::ms_since(start));
    co_return upload_failed(kUnexpected);
  }
  OLVARN_WARN(kUploadTarget, "api.upload status=unreachable bytes={} ms={}", bytes, runtime::ms_since(start));
  co_return upload_failed(kUnreachable);
}

}  // namespace olvarn::server_api
