/*
 * Builds requests from a session's credentials, sends them, and turns the replies into parsed JSON
 * or a typed error. A caller first turns its session into credentials, then either lets one
 * coroutine build, send and read, or builds the request itself and keeps the streamed reply. Both
 * ways go through the same builder, so the common headers are set in one place. Failures come back
 * as values: a sentence from the credential step, an error kind with a cause from the JSON
 * exchange.
 */
#include "server_stream/server_client.hpp"

#include "app_config/app_context.hpp"
#include "platform/json_read.hpp"

namespace olvarn::server_stream {

tl::expected<ServerAuth, std::string> require_server_session(const ServerSession& session, bool want_device) {
  // Calling an empty std::function throws, so a session without a token source counts as signed
  // out.
  if (!session.load_token) return tl::unexpected(std::string(kSignInRequired));
  auto token = session.load_token();
  if (!token) return tl::unexpected(std::move(token.error()));
  // The outer layer tells whether the read worked, the inner one whether a token exists; both must
  // be checked before the double dereference below.
  if (!*token) return tl::unexpected(std::string(kSignInRequired));
  ServerAuth auth{session.origin, std::move(**token), std::nullopt};
  if (want_device && session.device) auth.device = session.device();
  return auth;
}

ServerReplyError ServerReplyError::read_failed(std::string cause) {
  // The status stays 0 even when the reply had begun and only its body broke off.
  return ServerReplyError{Kind::readFailed, 0, std::move(cause)};
}

ServerReplyError ServerReplyError::bad_body(std::uint16_t status, std::string cause) {
  return ServerReplyError{Kind::badBody, status, std::move(cause)};
}

ServerRequest& ServerRequest::header(std::string name, std::string value) {
  request_.headers.push_back(http::Header{std::move(name), std::move(value)});
  return *this;
}

ServerRequest& ServerRequest::set_json_body(const nlohmann::json& body) {
  // Text that is not valid UTF-8 is written with replacement characters rather than failing.
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request_.body.assign(text.begin(), text.end());
  // Order matters: a Content-Type set earlier is kept, but one added through header() afterwards
  // is appended as a second.
  if (http::find_header(request_.headers, "Content-Type") == nullptr) header("Content-Type", "application/json");
  return *this;
}

ServerRequest& ServerRequest::set_body(http::Bytes body) {
  request_.body = std::move(body);
  return *this;
}

ServerRequest& ServerRequest::total_limit(std::chrono::milliseconds limit) {
  request_.total_limit = limit;
  return *this;
}

asio::awaitable<tl::expected<http::ReplyStream, http::Error>> ServerRequest::send() && {
  return client_.send(std::move(request_));
}

ServerRequest build_server_request(const http::Client& client, const ServerAuth& auth, std::string method,
                                   std::string_view path) {
  http::Request request;
  request.method = std::move(method);
  request.url = auth.origin;
  // Plain concatenation: "host:8080" and "/api/me" give "host:8080/api/me", while "api/me" would
  // run into the port.
  request.url.append(path);
  request.headers.push_back({"Origin", auth.origin});
  request.headers.push_back({"X-Vyr-Client", std::string(app_config::app_version())});
  if (auth.token) request.headers.push_back({"Authorization", "Bearer " + *auth.token});
  if (auth.device) request.headers.push_back({"X-Vyr-Device", *auth.device});
  return ServerRequest(client, std::move(request));
}

// The parameters are taken by value so that the coroutine owns them while it is suspended.
asio::awaitable<tl::expected<ServerReply, ServerReplyError>> request_server_json(http::Client client, ServerAuth auth,
                                                                                 std::string method, std::string path,
                                                                                 std::optional<nlohmann::json> body,
                                                                                 std::size_t limit) {
  ServerRequest request = build_server_request(client, auth, std::move(method), path);
  request.header("Accept", "application/json");
  // No value sends no body, whereas a JSON null sends the four bytes "null".
  if (body) request.set_json_body(*body);
  auto reply = co_await std::move(request).send();
  if (!reply)
    co_return tl::unexpected(ServerReplyError::read_failed(reply.error().message + " " + reply.error().detail));
  co_return co_await read_server_reply(std::move(*reply), limit);
}

asio::awaitable<tl::expected<ServerReply, ServerReplyError>> read_server_reply(http::ReplyStream reply,
                                                                               std::size_t limit) {
  const std::uint16_t status = reply.status();
  auto body = co_await reply.read_body(limit);
  if (!body) {
    if (body.error().kind == http::ErrorKind::TooLarge) {
      co_return tl::unexpected(
          ServerReplyError::bad_body(status, "the body is longer than " + std::to_string(limit) + " bytes"));
    }
    co_return tl::unexpected(ServerReplyError::read_failed(body.error().message + " " + body.error().detail));
  }
  // Empty text is not valid JSON, so without this a bodiless 204 would end as badBody.
  if (body->empty()) co_return ServerReply{status, nullptr};
  auto value = platform::parse_json(*body);
  if (value.is_discarded()) {
    co_return tl::unexpected(ServerReplyError::bad_body(status, "the body is not JSON or nests too deep"));
  }
  // An error status is not a failure here: a 500 with a JSON body arrives as a ServerReply, and
  // the caller must check it.
  co_return ServerReply{status, std::move(value)};
}

}  // namespace olvarn::server_stream
