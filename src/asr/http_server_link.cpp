/*
 * Adapts the program's HTTP client to the `SttServerLink` interface. The origin is a fixed text,
 * while the session token and device identifier come from the given functions on each call, so a
 * changed sign-in shows up without building a new link. An exchange moves the request into the
 * client's form, sends it, then reads the body up to the caller's limit. Only a send without a
 * reply head is an error; later trouble is reported inside the reply.
 */
#include "asr/http_server_link.hpp"

#include "http/retry_after.hpp"

#include <utility>

namespace olvarn::asr {

namespace {

class HttpServerLink final : public SttServerLink {
 public:
  HttpServerLink(http::Client client, std::string origin, SessionTokenLoader load_token, DeviceIdSource device_id)
      : client_(std::move(client)),
        origin_(std::move(origin)),
        load_token_(std::move(load_token)),
        device_id_(std::move(device_id)) {}

  [[nodiscard]] std::string origin() const override { return origin_; }

  asio::awaitable<tl::expected<std::optional<std::string>, std::string>> load_session_token() override {
    auto load = load_token_();
    co_return co_await std::move(load);
  }

  [[nodiscard]] std::optional<std::string> device_id() const override {
    // An empty function means no identifier; `load_token_` has no such check and must hold a
    // function.
    return device_id_ ? device_id_() : std::nullopt;
  }

  asio::awaitable<tl::expected<ServerExchangeReply, std::string>> exchange(ServerExchange request) override {
    http::Request out;
    out.method = std::move(request.method);
    out.url = std::move(request.url);
    for (auto& [name, value] : request.headers) out.headers.push_back(http::Header{std::move(name), std::move(value)});
    out.body.assign(request.body.begin(), request.body.end());
    // This copy lives in the coroutine frame, so each exchange keeps its own client object until
    // its body is read.
    http::Client client = client_;
    auto send = client.send(std::move(out));
    auto reply = co_await std::move(send);
    if (!reply) co_return tl::unexpected(reply.error().detail.empty() ? reply.error().message : reply.error().detail);
    ServerExchangeReply result;
    result.status = reply->status();
    result.retry_after_secs = http::retry_after_secs(reply->headers());
    auto read = reply->read_body(request.reply_limit);
    auto body = co_await std::move(read);
    // A body failure keeps the status and Retry-After: a 503 whose body breaks off still returns
    // 503, with an empty body and ReadFailed. Callers must check `body_state` before parsing.
    if (body) {
      result.body.assign(body->begin(), body->end());
    } else {
      result.body_state = body.error().kind == http::ErrorKind::TooLarge ? ReplyBody::OverLimit : ReplyBody::ReadFailed;
    }
    co_return result;
  }

 private:
  http::Client client_;
  std::string origin_;
  SessionTokenLoader load_token_;
  DeviceIdSource device_id_;
};

}  // namespace

std::shared_ptr<SttServerLink> make_http_server_link(http::Client client, std::string origin,
                                                     SessionTokenLoader load_token, DeviceIdSource device_id) {
  return std::make_shared<HttpServerLink>(std::move(client), std::move(origin), std::move(load_token),
                                          std::move(device_id));
}

}  // namespace olvarn::asr
